// The top of the meeting page: the editable title, the header row (what is
// happening to the meeting now, when it took place, the "Archived" chip and
// the kind-of-meeting menu), the tabs row and, while a live recording of it
// has gone quiet, the silence banner.
//
// Edits go into the App's copy of the meeting at once; what must follow
// them (save, new summary, rename of the library source, settings save) is
// asked for in the frame's MeetingPageRequests, which the page host carries
// out after the page is drawn.
//
//   MeetingPageRequests req;
//   views::meeting_page_top(app, inputs, req);
//   views::meeting_when(meeting);   // "Tuesday 3 March 2026 · 09:05–09:47 UTC+1 · 42 min"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/hosts/reports.h"
#include "audio/level_meters.h"
#include "core/meeting_kind.h"
#include "store/meeting.h"

namespace brindlemark {

class App;

namespace views {

// The offset a meeting's times are shown in: its own when it has one within
// ±93599 s, else the PC's offset of this run.
int32_t meeting_offset_seconds(const Meeting& meeting);
std::string meeting_when(const Meeting& meeting);

// The kind's button text and menu entry, and its entry's hover text.
std::string_view kind_label(MeetingKind kind);
std::string_view kind_description(MeetingKind kind);
// The entries of the kind popup; sets the kind when one is chosen.
void meeting_kind_menu(MeetingKind& kind);

struct MeetingTopInputs {
  Uuid meeting;
  std::optional<std::string> file_name;  // a file is transcribed into it
  bool being_recorded = false;
  std::optional<SilenceWarning> warning;
  // What the transcript lacks (a file that ends early, or was stopped).
  std::optional<std::string> note;
};

void meeting_header_row(Meeting& meeting, const std::optional<std::string>& file_name, bool being_recorded,
                        MeetingPageRequests& requests);
void meeting_page_top(App& app, const MeetingTopInputs& in, MeetingPageRequests& requests);

}  // namespace views
}  // namespace brindlemark
