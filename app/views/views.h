// What the hosts use of the views that have no header of their own: the
// button description helper and the Settings and setup pages. The other
// views have a file each in app/views/ and app/pages/.
//
//   theme::app_button(views::button("Save", theme::ButtonKind::Primary));
//   pages::settings_page(app, report);
//   pages::setup_wizard_page(app, installed, gpu, report);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "app/hosts/reports.h"
#include "app/widgets/buttons.h"

namespace brindlemark {

class App;

namespace views {

// A button of the given kind with the other options at their defaults.
theme::AppButton button(std::string label, theme::ButtonKind kind = theme::ButtonKind::Secondary);

}  // namespace views

namespace pages {

void settings_page(App& app, SettingsPageReport& report);
void setup_wizard_page(App& app, const std::vector<std::string_view>& installed,
                       const std::optional<std::string>& gpu_name, SetupPageReport& report);

}  // namespace pages

}  // namespace brindlemark
