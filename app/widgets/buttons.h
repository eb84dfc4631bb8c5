// The program's action button in four colour schemes and two sizes. Every
// action of the window (record, download, dialog answers, page actions) is
// one of these; popup menu entries use theme::menu_item instead.
//
//   if (theme::app_button({"Save", 0, false, false, theme::ButtonKind::Primary}).clicked) save();
//   float w = theme::app_button_width(b);   // to place it from the right
#pragma once

#include <cstdint>
#include <string>

#include "app/theme/palette.h"
#include "app/widgets/interaction.h"

namespace brindlemark::theme {

enum class ButtonKind : uint8_t { Primary = 0, Secondary = 1, Quiet = 2, Danger = 3 };

struct AppButton {
  std::string label;
  float min_width = 0;
  bool small = false;
  bool dot = false;  // a dot in the label colour before the label
  ButtonKind kind = ButtonKind::Secondary;
  // A disabled button is drawn faded, takes no click and still shows its
  // hover text.
  bool enabled = true;
};

struct ButtonColors {
  ImU32 fill = 0;  // 0: no fill
  ImU32 label = 0;
  ImU32 outline = 0;  // 0: no outline
};

// The colours of a kind in a state; pressed wins over hovered.
ButtonColors button_colors(ButtonKind kind, bool hovered, bool pressed, const Palette& p);

// The width app_button gives the button (label, dot, padding, minimum).
float app_button_width(const AppButton& button);

// The button's id is its label within the current id scope.
Response app_button(AppButton button);

}  // namespace brindlemark::theme
