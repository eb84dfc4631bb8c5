/*
 * Draws the entries that apply to the row and turns the clicked one into a RowAction; with no
 * click the result keeps the kind None.
 */
#include "app/widgets/row_menu.h"

#include <imgui.h>
#include <imgui_internal.h>

#include "app/widgets/window_chrome.h"

namespace brindlemark::views {

RowAction row_context_menu(bool archived, bool offer_archive_delete, bool is_meeting) {
  // The menu is at least 200 px wide.
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  w->DC.CursorMaxPos.x = ImMax(w->DC.CursorMaxPos.x, w->DC.CursorPos.x + 200);
  // Results are collected in flags and judged only after the last entry, since returning at a
  // click would leave the rest of the menu undrawn for that frame.
  bool open = theme::menu_item("Open");
  bool markdown = false, word = false, archive = false, remove = false;
  if (is_meeting) {
    markdown = theme::menu_item("Export as Markdown…");
    word = theme::menu_item("Export as Word (DOCX)…");
  }
  if (offer_archive_delete) {
    archive = theme::menu_item(archived ? "Restore from archive" : "Archive");
    ImGui::Separator();
    remove = theme::menu_item("Delete…", true);
  }
  if (remove) return {RowAction::Delete, 0};
  // The payload is the state to change to, so an archived row yields 0.
  if (archive) return {RowAction::ToggleArchive, uint8_t(archived ? 0 : 1)};
  if (word) return {RowAction::Export, 1};
  if (markdown) return {RowAction::Export, 0};
  if (open) return {RowAction::Open, 0};
  return {};
}

}  // namespace brindlemark::views
