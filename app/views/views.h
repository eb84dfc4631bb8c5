// The views the frame update and the hosts lay out: the top bar, the status
// bar, the assistant panel, the dialogs, the meeting page and the meeting
// list. Each draws one frame from the App and reports what the user asked
// for; the host applies it.
//
//   views::status_bar(app);                 // inside the "status" panel
//   AssistReport r = views::assist_panel(app);
//   views::dialog_host(app);                // after the central panel
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/hosts/reports.h"
#include "app/widgets/buttons.h"

namespace brindlemark {

class App;
class Viewport;

namespace views {

// A button of the given kind with the other options at their defaults.
theme::AppButton button(std::string label, theme::ButtonKind kind = theme::ButtonKind::Secondary);
// Contents of the top bar: title, record button (normal window only) and
// the window's own buttons.
void top_panel(App& app, Viewport& viewport, bool normal_window);
void status_bar(const App& app);
// The line about the models and jobs at the right of the status bar.
std::string engine_status_line(const App& app);
AssistReport assist_panel(App& app);
void dialog_host(App& app);

struct MeetingHeadInputs {
  Uuid meeting;
  std::optional<std::string> file_name;
  bool recorded_here = false;
  bool summary_pending = false;
  bool has_transcript = false;
  std::optional<SilenceWarning> warning;
};
std::string_view silence_warning_text(SilenceWarning w);
void meeting_head(App& app, const MeetingHeadInputs& in, MeetingPageReport& report);
void meeting_panes(App& app, const Uuid& meeting, bool recorded_here);

void meeting_list_header(App& app, bool show_archived, size_t archived_count);
void meeting_rows(App& app, bool show_archived, const std::string& query, RailReport& report);

}  // namespace views

namespace pages {

void stats_page(const App& app);
void library_page(App& app, const std::vector<LibrarySource>& sources, LibraryPageReport& report);
void chat_list(App& app, size_t archived_count, ChatPageReport& report);
void chat_open(App& app, ChatPageReport& report);

}  // namespace pages

}  // namespace brindlemark
