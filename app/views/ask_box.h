// The question field with its "Ask" button, shared by the Conversations
// page and the chat side panel (both edit App.ask_text).
//
//   if (auto q = views::ask_box(app)) app.ask_question(*q, false);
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
// How much taller than one line the box is now: the question's lines past
// the first, which the place kept for it must make room for.
float ask_box_extra_height(const App& app);

}  // namespace views
}  // namespace brindlemark
