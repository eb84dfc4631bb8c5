/*
 * Draws the caption buttons, modal frames and menu entries with Dear ImGui, taking colours from
 * current_palette(). Nothing is kept here between calls: window_button and menu_item lay out, test
 * input, draw and return the result for the current frame. Both also report their box and id
 * through widgets::note. The dialog calls form a bracket in which end_dialog_modal may follow only
 * a begin_dialog_modal that returned true, with close_dialog_modal called between them.
 */
#include "app/widgets/window_chrome.h"

#include <string>

#include "app/theme/style.h"
#include "app/widgets/focus_walk.h"
#include "app/widgets/registry.h"

namespace brindlemark::theme {

const char* window_button_text(WindowButton button) {
  switch (button) {
    case WindowButton::Minimise:
      return "Minimise";
    case WindowButton::Maximise:
      return "Maximise";
    case WindowButton::Restore:
      return "Restore down";
    case WindowButton::Close:
      return "Close";
  }
  // Reached only by a value outside the four enumerators; callers still get a valid C string.
  return "";
}

Response window_button(WindowButton button) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return {};
  const char* text = window_button_text(button);
  // The id is hashed from the text, so Maximise and Restore count as different widgets, while two
  // buttons of one kind under the same id stack would collide.
  const ImGuiID id = window->GetID(text);
  ImRect bb = allocate(ImVec2(46, ImGui::GetContentRegionAvail().y));
  Response r;
  {
    LastFocusStops last;
    r = interact(id, bb);
  }
  widgets::note(widgets::Role::Button, text, bb, id);
  // Only the drawing is skipped for a clipped button; its input has already been handled.
  if (ImGui::IsRectVisible(bb.Min, bb.Max)) {
    const Palette& p = current_palette();
    const bool close = button == WindowButton::Close;
    // Zero means no fill, so an idle button shows the caption behind it. Pressed is tested first
    // because a pressed button is usually hovered too.
    ImU32 fill = 0;
    if (r.pressed)
      fill = close ? p.danger_hover : p.pressed;
    else if (r.hovered)
      fill = close ? p.danger : p.hover;
    ImDrawList* dl = window->DrawList;
    if (fill) dl->AddRectFilled(bb.Min, bb.Max, col(fill));
    const bool lit = r.hovered || r.pressed;
    const ImU32 glyph = col(lit ? (close ? p.on_danger : p.text) : p.text_muted);
    // Strokes sit on pixel centres so that 1-px lines stay sharp.
    ImVec2 c(ImFloor(bb.GetCenter().x) + 0.5f, ImFloor(bb.GetCenter().y) + 0.5f);
    // For a box from x 100 to 146 the centre is 123 and c.x is 123.5, so a glyph of 5 either side
    // runs from 118.5 to 128.5.
    switch (button) {
      case WindowButton::Minimise:
        dl->AddLine(ImVec2(c.x - 5, c.y), ImVec2(c.x + 5, c.y), glyph, 1.0f);
        break;
      case WindowButton::Maximise:
        dl->AddRect(ImVec2(c.x - 5, c.y - 5), ImVec2(c.x + 5, c.y + 5), glyph, 1.0f, 0, 1.0f);
        break;
      case WindowButton::Restore:
        // The front square is drawn whole. The one behind it, shifted 3 right and 3 up, gets only
        // its top and right edges.
        dl->AddRect(ImVec2(c.x - 5, c.y - 3), ImVec2(c.x + 3, c.y + 5), glyph, 1.0f, 0, 1.0f);
        dl->AddLine(ImVec2(c.x - 2, c.y - 6), ImVec2(c.x + 6, c.y - 6), glyph, 1.0f);
        dl->AddLine(ImVec2(c.x + 6, c.y - 6), ImVec2(c.x + 6, c.y + 2), glyph, 1.0f);
        break;
      case WindowButton::Close:
        dl->AddLine(ImVec2(c.x - 5, c.y - 5), ImVec2(c.x + 5, c.y + 5), glyph, 1.0f);
        dl->AddLine(ImVec2(c.x - 5, c.y + 5), ImVec2(c.x + 5, c.y - 5), glyph, 1.0f);
        break;
    }
    if (r.focused) {
      ImRect inner(bb.Min.x + 1, bb.Min.y + 1, bb.Max.x - 1, bb.Max.y - 1);
      focus_ring(dl, inner, 0, 6);
    }
  }
  item_tooltip(text);
  return r;
}

bool begin_dialog_modal(std::string_view name) {
  // The id comes from the dialog's name so that each keeps its own state.
  const std::string window_name = "##dialog-" + std::string(name);
  const ImGuiID id = ImGui::GetID(window_name.c_str());
  // A popup that ImGui has closed is opened again by the next call, so the caller's flag has the
  // last word.
  if (!ImGui::IsPopupOpen(id, ImGuiPopupFlags_None)) ImGui::OpenPopupEx(id);
  const Palette& p = current_palette();  // the theme in use is the window's effective theme
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  // The pivot of one half, applied every frame, keeps the dialog centred while its contents resize
  // it.
  ImGui::SetNextWindowPos(vp->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(24, 24));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 8);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1);
  ImGui::PushStyleColor(ImGuiCol_PopupBg, p.surface);
  ImGui::PushStyleColor(ImGuiCol_Border, p.border);
  ImGui::PushStyleColor(ImGuiCol_ModalWindowDimBg, p.scrim);
  bool open = ImGui::BeginPopupModal(window_name.c_str(), nullptr,
                                     ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_AlwaysAutoResize |
                                         ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
  // Begin has already read the frame's style, so popping here, whether open or not, leaves the
  // contents with the ordinary one.
  ImGui::PopStyleColor(3);
  ImGui::PopStyleVar(3);
  return open;
}

void end_dialog_modal() { ImGui::EndPopup(); }

void close_dialog_modal() { ImGui::CloseCurrentPopup(); }

bool menu_item(std::string_view label, bool danger, bool enabled) {
  const Palette& p = current_palette();
  // Selectable needs a terminated string, which a string_view does not promise.
  const std::string text(label);
  ImGui::PushFont(font({14, Family::Medium}).font);
  ImGui::PushStyleColor(ImGuiCol_Text, danger ? p.danger : p.text);
  ImGui::PushStyleVar(ImGuiStyleVar_SelectableTextAlign, ImVec2(0, 0.5f));
  ImGui::BeginDisabled(!enabled);
  need_glyphs(ImGui::GetFont(), text);
  // Selectable closes the enclosing popup when clicked.
  bool clicked = ImGui::Selectable(text.c_str(), false, ImGuiSelectableFlags_None, ImVec2(0, 28));
  // This and the note below read the last item, so no other widget may come between them and the
  // Selectable.
  ring_last_item(-1, 4);
  widgets::note(widgets::Role::MenuItem, label, ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()),
                ImGui::GetItemID());
  ImGui::EndDisabled();
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();
  ImGui::PopFont();
  return clicked && enabled;
}

}  // namespace brindlemark::theme
