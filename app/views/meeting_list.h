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

// The rows a search keeps, worked out again only when the query, the view
// or a meeting's texts change: each meeting's texts are kept folded, beside
// the texts they were folded from. A frame looks at where each text is held
// and its length, and compares the texts of a slice of the list, so it
// costs no Unicode work and a bounded compare however long the list.
class MeetingFilter {
 public:
  // The meetings of the view (archived or not) that match `search`, in
  // list order; `in_view` counts the view's meetings, matching or not.
  const std::vector<const Meeting*>& rows(const std::vector<Meeting>& meetings, bool show_archived,
                                          std::string_view search, size_t& in_view);

 private:
  struct Entry {
    Uuid id;
    bool archived = false;
    std::string texts[4];        // title, notes, enhanced, summary as folded from
    const char* places[4] = {};  // where the meeting held them
    std::string folded;          // the four folded, NUL between them
  };
  bool refresh(const std::vector<Meeting>& meetings);

  std::vector<Entry> entries_;
  std::string query_;  // folded
  bool show_archived_ = false;
  const Meeting* first_ = nullptr;  // where the list's storage was
  size_t in_view_ = 0;
  size_t check_from_ = 0;  // the slice whose texts the next frame compares
  bool valid_ = false;
  std::vector<const Meeting*> rows_;
};

// `reading`: a damaged file is still being read, so the count is not given.
void meeting_list_header(bool show_archived, const std::vector<Meeting>& meetings, size_t archived_count, bool reading,
                         RailReport& report);
void meeting_rows(App& app, bool show_archived, std::string_view search, RailReport& report);

}  // namespace views
}  // namespace brindlemark
