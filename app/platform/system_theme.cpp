/*
 * Tests the end of GTK_THEME, case-sensitively: "Adwaita:dark" gives true, "Adwaita" false, and an
 * unset or empty variable no answer.
 */
#include "app/platform/system_theme.h"

#include <cstdlib>
#include <string_view>

namespace brindlemark::platform {

std::optional<bool> system_prefers_dark() {
  const char* v = std::getenv("GTK_THEME");
  if (!v || !*v) return std::nullopt;
  std::string_view name(v);
  constexpr std::string_view dark = ":dark";
  return name.size() >= dark.size() && name.substr(name.size() - dark.size()) == dark;
}

}  // namespace brindlemark::platform
