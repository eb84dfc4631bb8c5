// The views the frame update and the hosts lay out besides the meeting
// views (app/views/top_bar.h, meeting_list.h, meeting_header.h,
// meeting_body.h): the status bar, the assistant panel and the dialogs.
// Each draws one frame from the App and reports what the user asked for;
// the host applies it.
//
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

}  // namespace views

}  // namespace brindlemark
