// The meeting list of the left rail: a header with the title, the switch
// between current and archived meetings and the count, then one row per
// meeting of the view that matches the search (title, notes, enhanced text,
// summary), with its row menu, or one closing line when none shows.
//
// Both pieces fill the rail's RailReport (view change, open request, row
// action, start request); the rail applies it after drawing.
//
//   views::meeting_list_header(app.show_archived_meetings, app.meetings, archived, app.damage.reading, report);
//   views::meeting_rows(app, app.show_archived_meetings, app.meeting_search, report);
//   views::meeting_meta_line(meeting, false);   // "7 Mar · 09:05 · 42 min"
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/hosts/reports.h"
#include "store/meeting.h"

namespace brindlemark {

class App;

namespace views {

// The row's second line: the start in the meeting's own offset (or the
// PC's), and the length once it has ended; "Transcribing a recording…"
// while a file is transcribed into it.
std::string meeting_meta_line(const Meeting& meeting, bool file_transcribing);
// Whether the meeting is in the view and matches the query (already trimmed
// and lower-cased; empty matches all).
bool meeting_matches(const Meeting& meeting, std::string_view query);

// `reading`: a damaged file is still being read, so the count is not given.
void meeting_list_header(bool show_archived, const std::vector<Meeting>& meetings, size_t archived_count, bool reading,
                         RailReport& report);
void meeting_rows(const App& app, bool show_archived, std::string_view search, RailReport& report);

}  // namespace views
}  // namespace brindlemark
