// The row between the meeting header and its panes: the Notes | Transcript
// tabs, the notes layout toggle (side by side or stacked, when there is or
// will be a summary), and at the right end the summary toolbar: "More"
// (export, archive, delete), and on the Notes tab the summary button and
// the Concise | Standard length.
//
// The row fills the frame's MeetingPageRequests (save_settings,
// update_summary, style_changed, export_format, archive) and sets the App's
// pending delete request; the page host and the dialog host act on them.
//
//   views::meeting_tabs_row(app, meeting, being_recorded, requests);
//   views::summary_button_state(false, "  ", false);   // disabled, "Record or type some notes first"
//   if (views::notes_layout_toggle(app.config.notes_layout)) requests.save_settings = true;
#pragma once

#include <optional>
#include <string_view>

#include "app/config/config.h"
#include "app/hosts/reports.h"
#include "base/uuid.h"
#include "store/meeting.h"

namespace brindlemark {

class App;

namespace views {

struct SummaryButtonState {
  std::string_view label;
  bool enabled = false;
  std::string_view hover;
};
// `no_writer`: no writing model is installed, and the hover text says so.
SummaryButtonState summary_button_state(bool has_transcript, std::string_view notes, bool pending,
                                        bool no_writer = false);

// The 64 x 28 two-cell toggle; true when the layout changed.
bool notes_layout_toggle(NotesLayout& layout);

// The entries of the More menu.
void meeting_more_menu(std::optional<uint8_t>& export_format, bool being_recorded, bool archived,
                       std::optional<bool>& archive, std::optional<Uuid>& delete_request, const Uuid& meeting);

void meeting_tabs_row(App& app, Meeting& meeting, bool being_recorded, MeetingPageRequests& requests);

}  // namespace views
}  // namespace brindlemark
