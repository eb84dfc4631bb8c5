// The desktop's light or dark preference, for the "System" theme setting.
//
// Read from GTK_THEME (a name ending in ":dark" is dark, as GTK itself reads
// it); nothing else is consulted, so an unset variable means the desktop
// reports no preference.
//
//   bool dark = theme::effective_dark(pref, platform::system_prefers_dark());
#pragma once

#include <optional>

namespace brindlemark::platform {

std::optional<bool> system_prefers_dark();

}  // namespace brindlemark::platform
