// The window's own caption buttons, the frame of every modal dialog and the
// entries of popup menus.
//
//   if (theme::window_button(theme::WindowButton::Close).clicked) viewport.close();
//   if (theme::begin_dialog_modal("delete-meeting")) {
//     ...contents...; if (done) theme::close_dialog_modal();
//     theme::end_dialog_modal();
//   }
//   if (theme::menu_item("Delete…", true)) ask_delete();
#pragma once

#include <cstdint>
#include <string_view>

#include "app/widgets/interaction.h"

namespace brindlemark::theme {

enum class WindowButton : uint8_t { Minimise = 0, Maximise = 1, Restore = 2, Close = 3 };

// "Minimise", "Maximise", "Restore down", "Close".
const char* window_button_text(WindowButton button);

Response window_button(WindowButton button);

// Shows the dialog while the caller's open flag is set (call it every frame
// then). The backdrop is the scrim and the frame follows the theme in use.
bool begin_dialog_modal(std::string_view name);
void end_dialog_modal();
// Closes the dialog drawn between begin and end (before the caller clears
// its own flag), so that no backdrop outlives it.
void close_dialog_modal();

// A menu entry in 14 pt medium; closes the enclosing menu when clicked. A
// disabled entry is drawn faded and takes no click.
bool menu_item(std::string_view label, bool danger = false, bool enabled = true);

}  // namespace brindlemark::theme
