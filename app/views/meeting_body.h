// The body of the meeting page below its header: on the Notes tab the
// user's notes card and, when there is or will be one, the summary card
// (side by side or stacked as the settings say); on the Transcript tab the
// transcript card.
//
// Edited notes are saved in the same frame (App::save_meeting) and, for the
// meeting being recorded, the time of the edit is noted so that the live
// summary waits for a pause in typing. Nothing else is reported.
//
//   views::meeting_body(app, meeting_id, being_recorded);
//   BodyLayout l = views::body_layout(W, H, true, NotesLayout::Stacked);
//   views::summary_shown_text(meeting, streamed);   // summary, else enhanced, else the stream
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/config/config.h"
#include "base/uuid.h"
#include "store/meeting.h"

namespace brindlemark {

class App;

namespace views {

// Where the cards go in the available width and height, relative to the
// body's top-left corner; no summary rectangle when it is left out.
struct BodyLayout {
  ImRect notes;
  std::optional<ImRect> summary;
};
BodyLayout body_layout(float width, float height, bool show_summary, NotesLayout layout);
// The least height the body is given: a shorter page (a small screen's)
// scrolls rather than squeeze the notes to a line.
float body_least_height(float width, NotesLayout layout);

// The text the summary card shows, the first that exists: the summary, the
// enhanced notes, the streamed text of a pending summary when not blank.
std::optional<std::string_view> summary_shown_text(const Meeting& meeting, const std::string* streamed);

// Where the notes card's status ("Saved on this PC") goes in its header:
// at the right end of the title's row when both fit, else under the title.
enum class NotesHeaderPlace { BesideTitle, UnderTitle };
NotesHeaderPlace notes_header_place(float width, float title_width, float status_width);

// The notes card; true when the notes changed.
// `saved` says where the notes are kept ("Saved on this PC").
bool notes_card(const Uuid& meeting, std::string& notes, float height, std::string_view saved);
// What stands in the summary card besides its text.
struct SummaryCardState {
  bool pending = false;  // being written
  bool live = false;     // the meeting is being recorded
  uint64_t live_enhance_every = 0;
  bool no_writer = false;  // no writing model: the card says so instead
  bool sample = false;     // written by the demo's sample model
  // Being written with nothing streamed yet: the seconds since it was asked.
  std::optional<uint64_t> waited_s;
};
void summary_card(std::optional<std::string_view> text, const SummaryCardState& state, float height);

void meeting_body(App& app, const Uuid& meeting, bool being_recorded);

}  // namespace views
}  // namespace brindlemark
