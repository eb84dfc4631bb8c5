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

}  // namespace views
}  // namespace brindlemark
