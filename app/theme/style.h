// The look of the window: one toolkit style per theme built from its
// palette, the five text styles and the styled-text helpers.
//
// Both styles are built once at start-up; switching the theme copies one of
// them into the context and rebuilds nothing else (fonts stay as they are).
// Widgets learn which palette to use from the style they draw with.
//
//   theme::Styles styles = theme::build_styles();
//   theme::use_style(styles, /*dark=*/true);        // when the setting changes
//   const Palette& p = theme::current_palette();    // Palette::DARK now
//   theme::label(theme::heading_text("Library"));
#pragma once

#include <imgui.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/theme/fonts.h"
#include "app/theme/palette.h"

namespace brindlemark::theme {

struct Styles {
  ImGuiStyle light;
  ImGuiStyle dark;
};

// The toolkit's stock light or dark style with the program's spacing,
// interaction settings and visuals filled from the palette.
ImGuiStyle make_style(bool dark);
Styles build_styles();
void use_style(const Styles& styles, bool dark);

// The theme setting: follow the desktop, or force one theme.
enum class ThemePreference : uint8_t { System, Light, Dark };

// Whether the dark style is in use for a preference. With System, the
// desktop's report decides, and without one the fallback theme.
constexpr bool effective_dark(ThemePreference pref, std::optional<bool> system_dark, bool fallback_dark = false) {
  switch (pref) {
    case ThemePreference::Light: return false;
    case ThemePreference::Dark: return true;
    case ThemePreference::System: return system_dark.value_or(fallback_dark);
  }
  return fallback_dark;
}

// A style is dark when its window fill is dark; every style this program
// makes has the palette's surface there, so the test is exact for them.
bool is_dark(const ImGuiStyle& style);
inline const Palette& current_palette() { return palette(is_dark(ImGui::GetStyle())); }

// A palette colour with the current disabled/transparency factor applied.
inline ImU32 col(ImU32 c) { return ImGui::GetColorU32(c); }

// Sizes the toolkit's style has no field for; widgets that need them read
// them here.
struct Metrics {
  static constexpr float kMinInteractiveWidth = 40;
  static constexpr float kMinInteractiveHeight = 32;
  static constexpr float kMenuMargin = 6;
  static constexpr float kSliderWidth = 220;
  static constexpr float kComboWidth = 220;
  static constexpr float kTextFieldWidth = 280;
  static constexpr float kTooltipWidth = 320;
  // A tooltip's margin around its text, the windows' own.
  static constexpr float kTooltipPadding = 24;
  static constexpr float kMenuWidth = 220;
  static constexpr float kTooltipDelay = 0.4f;
  static constexpr float kDisabledOpacity = 0.4f;
};

enum class TextStyle : uint8_t { Small, Body, Monospace, Button, Heading };
FontSpec text_style(TextStyle style);

// A text with an optional look of its own; unset fields follow the style.
struct StyledText {
  std::string text;
  std::optional<float> size;
  std::optional<Family> family;
  std::optional<ImU32> color;
  float letter_spacing = 0;
  bool strong = false;  // drawn in `text`
  bool weak = false;    // drawn in `text_weak`
};

StyledText styled_text(std::string text, float size, Family family, bool strong = false, bool weak = false,
                       float letter_spacing = 0);
StyledText item_title(std::string text);
StyledText card_title(std::string text);
StyledText heading_text(std::string text);
StyledText overline_label(std::string text);

// The font and colour a styled text is drawn with under the current style.
FontSpec styled_font(const StyledText& t);
ImU32 styled_color(const StyledText& t);

// A non-interactive label item; wraps at the available width when asked.
void label(const StyledText& t, bool wrap = false);

// Space between items that adds to the item spacing, as a layout gap would
// (a negative amount pulls the next item closer).
void add_space(float amount);

// A tooltip for the last item, shown after the tooltip delay and wrapped at
// the tooltip width.
void item_tooltip(const char* text);
// The same, put above the item rather than under the pointer: for a wide
// field whose hover text would cover the controls below it.
void item_tooltip_above(const char* text);
// A tooltip of this text this frame, at the pointer, wrapped at the tooltip
// width, in the tooltips' own margin and face whatever is pushed around it.
void tooltip_now(std::string_view text);

}  // namespace brindlemark::theme
