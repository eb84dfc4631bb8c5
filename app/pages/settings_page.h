// The settings page: the title, the demo banner, the Models, Recording,
// Appearance and Keyboard shortcuts cards and the version footer, in one
// centred column. Every control writes straight into App.config; the page
// fills a SettingsPageReport (a download, apply and reload, run setup
// again, cancel the download, open a file dialog) and the page host saves
// the settings in the frame in which any key changed.
//
//   SettingsPageReport r;
//   pages::settings_page(app, r);     // inside the host's scroll area
//   apply_settings_report(app, r);    // app/hosts/page_host.cpp
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/config/config.h"
#include "audio/capture.h"

namespace brindlemark {

class App;
struct SettingsPageReport;

namespace pages {

void settings_page(App& app, SettingsPageReport& report);

// The four sections, each drawn inside its card.
void models_section(App& app, SettingsPageReport& report);
void recording_section(App& app, SettingsPageReport& report);
void appearance_section(Theme& theme);
void shortcuts_section();

// A combo box 260 wide over an optional device name: the default entry
// (none), then every device by its label.
void device_picker(const char* id, std::optional<std::string>& current, std::string_view default_label,
                   const std::vector<capture::AudioDeviceEntry>& devices);
// What a picker shows for a value.
std::string device_picker_text(const std::optional<std::string>& current, std::string_view default_label,
                               const std::vector<capture::AudioDeviceEntry>& devices);

// The 19 languages offered, code and name, in their order.
const std::vector<std::pair<std::string_view, std::string_view>>& offered_languages();
// The combo's text: the name of an exactly matching code, else
// "Detect automatically".
std::string_view language_text(const std::optional<std::string>& language);
// The indent line under the terms field.
std::string terms_count_text(std::string_view terms);
// The language warnings under it, each none when it does not apply.
std::optional<std::string_view> cohere_language_warning(const Config& config);
std::optional<std::string_view> nemotron_language_warning(const Config& config);

// The eight shortcuts of the reference grid.
const std::vector<std::pair<std::string_view, std::string_view>>& shortcut_table();

}  // namespace pages
}  // namespace brindlemark
