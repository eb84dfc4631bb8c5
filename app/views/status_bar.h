// The window's status bar: the App's status message at the left (with the
// chip of files the library refused and the Cancel of a library addition),
// the writing model and a "Working" spinner at the right.
//
//   auto bar = views::status_bar(app);      // inside the "status" panel
//   if (bar.show_refused) app.page = Page::Library;
//   views::model_line(app);                 // {"Sample models", Success}
#pragma once

#include <cstddef>
#include <string>

#include "app/widgets/widgets.h"

namespace brindlemark {

class App;

namespace views {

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
