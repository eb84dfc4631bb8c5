// The rows of the meeting list and the conversation lists: a 52-px row with
// a title, a second line (meta text, or the red recording marker) and a
// three-dot menu button that shows when the row is selected, hovered,
// focused or has its menu open. The row only draws and reports; the caller
// opens the item and the menu.
//
//   auto [row, menu] = theme::list_row(ImGui::GetID("meeting-row") ^ id, selected, title, meta, false);
//   if (row.clicked) open(id);
//   if (menu.clicked) ImGui::OpenPopupEx(theme::row_menu_id(menu));
//   if (theme::begin_row_menu(menu)) { action = views::row_context_menu(...); ImGui::EndPopup(); }
#pragma once

#include <string_view>
#include <utility>

#include "app/theme/fonts.h"
#include "app/theme/text_layout.h"
#include "app/widgets/interaction.h"

namespace brindlemark::theme {

// One row of text cut to max_width with "…" (a break may fall inside a
// word); a line break shows as a space.
Galley elided_galley(std::string_view text, const FontSpec& font, ImU32 color, float max_width);

struct ListRowResponse {
  Response row;
  Response menu;
};

ListRowResponse list_row(ImGuiID id, bool selected, std::string_view title, std::string_view meta, bool recording);

// The popup attached to a row's menu button.
ImGuiID row_menu_id(const Response& menu_button);
// Opens the popup below the menu button when it was clicked (closing it when
// it was open); true while it is open, then the caller ends it with EndPopup.
bool begin_row_menu(const Response& menu_button);

}  // namespace brindlemark::theme
