// The one-line question field with its "Ask" button, shared by the
// Conversations page and the chat side panel (both edit App.ask_text), and
// the window's status bar: the App's status message at the left, the
// writing model and a "Working" spinner at the right.
//
//   if (auto q = views::ask_box(app)) app.ask_question(*q, false);
//   auto bar = views::status_bar(app);      // inside the "status" panel
//   views::model_line(app);                 // {"Sample models", Success}
#pragma once

#include <optional>
#include <string>

#include "app/widgets/widgets.h"

namespace brindlemark {

class App;

namespace views {

// The submitted question, exactly as typed; the field is then empty and
// keeps the keyboard focus.
std::optional<std::string> ask_box(App& app);

struct ModelLine {
  std::string text;
  theme::DotTone tone = theme::DotTone::Info;
};
ModelLine model_line(const App& app);
// The model line's hover text: the three models and the loading problems.
std::string model_line_hover(const App& app);
// What the status bar's controls asked for in one frame.
struct StatusBarReport {
  bool show_refused = false;      // the chip of files the library refused
  bool stop_library_add = false;  // the Cancel beside a library addition
};
// "10 files couldn't be read", the chip while the library keeps refusals.
std::string refused_files_label(size_t count);
StatusBarReport status_bar(const App& app);

}  // namespace views
}  // namespace brindlemark
