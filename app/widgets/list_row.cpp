/*
 * Reports and paints one list row per call, then hosts the popup of its menu button. list_row
 * registers both hit areas and their records before it decides whether anything needs painting, so
 * a row scrolled out of view still answers. The button's id ties the parts together: list_row asks
 * whether a popup with that id is open, and begin_row_menu opens and begins it under the same id.
 * It therefore needs the menu response that list_row returned in the same frame.
 */
#include "app/widgets/list_row.h"

#include <algorithm>

#include "app/theme/style.h"
#include "app/widgets/registry.h"
#include "base/unicode.h"

namespace brindlemark::theme {

Galley elided_galley(std::string_view text, const FontSpec& font, ImU32 color, float max_width) {
  LayoutOptions opt;
  opt.wrap_width = max_width;
  opt.max_rows = 1;
  opt.break_anywhere = true;
  opt.newline_breaks = false;
  opt.elide = true;
  // One row is all that shows: a long text (a document pasted as a title)
  // is laid out only as far as that row reaches, and a few characters on,
  // so that the layout sees it goes on and ends it with "…".
  const ResolvedFont f = theme::font(font);
  // Glyph advances are kept at the font's own size, so they are scaled to the size asked for: an
  // advance of 16 in a 28-px font counts as 8 at size 14.
  const float scale = f.size / f.font->FontSize;
  float x = 0;
  size_t end = 0;
  // The character that passes the limit is still kept, so a text with more to come always measures
  // wider than the row. Moving by code points keeps the cut out of the middle of a UTF-8 sequence.
  while (end < text.size() && x <= max_width) {
    const char32_t c = unicode::next_code_point(text, end);
    x += (c == '\t' ? 4 * f.font->GetCharAdvance(' ') : f.font->GetCharAdvance(ImWchar(c))) * scale;
  }
  for (int more = 0; more < 8 && end < text.size(); ++more) unicode::next_code_point(text, end);
  return layout_text({{std::string(text.substr(0, end)), font, color}}, opt);
}

ImGuiID row_menu_id(const Response& menu_button) { return menu_button.id; }

ListRowResponse list_row(ImGuiID id, bool selected, std::string_view title, std::string_view meta, bool recording) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  ListRowResponse out;
  if (window->SkipItems) return out;
  const Palette& p = current_palette();
  ImRect R = allocate(ImVec2(ImGui::GetContentRegionAvail().x, 52));

  // The menu button goes in first so that it, not the row under it, takes
  // the pointer where both lie.
  const ImGuiID menu_id = ImHashStr("more-actions", 0, id);
  // The button is a 28-px square ending 6 px inside the row: in a row whose right edge is x = 300
  // it spans 266 to 294.
  ImVec2 mc(R.Max.x - 20, R.GetCenter().y);
  ImRect M(ImVec2(mc.x - 14, mc.y - 14), ImVec2(mc.x + 14, mc.y + 14));
  // Tab still reads the row before its button.
  note_focus_stop(id, R);
  out.menu = interact(menu_id, M);
  out.row = interact(id, R);
  widgets::note(widgets::Role::ListItem, title, R, id, selected);
  widgets::note(widgets::Role::Button, "More actions", M, menu_id);

  const bool menu_open = ImGui::IsPopupOpen(menu_id, ImGuiPopupFlags_None);
  // A plain geometry test, because the pointer over the menu button does not count as hovering the
  // row's item. The window check keeps a popup lying over the row from lighting it.
  const bool over_row = GImGui->HoveredWindow == window && ImGui::IsMouseHoveringRect(R.Min, R.Max, true);
  const bool shows = selected || menu_open || over_row || out.menu.focused;
  // The row's own hover excludes the menu button's area; the row reports
  // itself hovered whenever the pointer is over it.
  out.row.hovered = out.row.hovered || (over_row && !menu_open);
  // Only painting is skipped from here on; clicks, focus and the two records above are already
  // settled.
  if (!ImGui::IsRectVisible(R.Min, R.Max)) return out;

  ImDrawList* dl = window->DrawList;
  ImU32 bg = 0;
  // The first match wins: selection hides the hover tints, and hovering the button outranks a
  // press on the row.
  if (selected)
    bg = p.accent_soft;
  else if (out.menu.hovered || menu_open)
    bg = p.hover;
  else if (out.row.pressed)
    bg = p.pressed;
  else if (out.row.hovered)
    bg = p.hover;
  if (bg) dl->AddRectFilled(R.Min, R.Max, col(bg), 4.0f);

  // 12 px of padding on each side, and 28 more while the button shows. A 300-px row allows 276 px
  // of text, or 248 with the button, which then ends at 260, short of the button's left edge at
  // 266.
  const float limit = R.GetWidth() - 24 - (shows ? 28 : 0);
  FontSpec title_font{14, selected ? Family::SemiBold : Family::Medium};
  ImU32 title_col = selected ? p.accent : p.text;
  Galley t = elided_galley(title, title_font, title_col, limit);
  paint_galley(dl, ImVec2(R.Min.x + 12, R.Min.y + 8), t, title_col);
  widgets::note(widgets::Role::Label, t.visible_text(),
                ImRect(R.Min.x + 12, R.Min.y + 8, R.Min.x + 12 + t.size.x, R.Min.y + 8 + t.size.y));
  if (recording) {
    dl->AddCircleFilled(ImVec2(R.Min.x + 15.5f, R.Min.y + 37.5f), 3.5f, col(p.danger), 16);
    Galley rec = layout_text({{"Recording now", {12, Family::Medium}, p.danger}}, LayoutOptions{});
    paint_galley(dl, ImVec2(R.Min.x + 24, R.Min.y + 30), rec, p.danger);
    widgets::note(widgets::Role::Label, "Recording now",
                  ImRect(R.Min.x + 24, R.Min.y + 30, R.Min.x + 24 + rec.size.x, R.Min.y + 30 + rec.size.y));
  } else {
    Galley m = elided_galley(meta, {12, Family::Proportional}, p.text_weak, limit);
    paint_galley(dl, ImVec2(R.Min.x + 12, R.Min.y + 30), m, p.text_weak);
    widgets::note(widgets::Role::Label, m.visible_text(),
                  ImRect(R.Min.x + 12, R.Min.y + 30, R.Min.x + 12 + m.size.x, R.Min.y + 30 + m.size.y));
  }

  if (shows) {
    const bool lit = out.menu.hovered || menu_open;
    if (lit) dl->AddRectFilled(M.Min, M.Max, col(p.pressed), 4.0f);
    ImU32 dots = col(lit ? p.text : p.text_muted);
    for (float dx : {-5.0f, 0.0f, 5.0f}) dl->AddCircleFilled(ImVec2(mc.x + dx, mc.y), 1.6f, dots, 12);
  }
  if (out.row.focused) focus_ring(dl, R, 2, 6);
  if (out.menu.focused) focus_ring(dl, M, 2, 6);
  return out;
}

bool begin_row_menu(const Response& menu_button) {
  if (menu_button.clicked) ImGui::OpenPopupEx(menu_button.id);
  // This must come before the SetNextWindow calls: their values wait for whichever window begins
  // next, so a closed menu would pass them to an unrelated one.
  if (!ImGui::IsPopupOpen(menu_button.id, ImGuiPopupFlags_None)) return false;
  // The pivot (1, 0) puts the popup's top right corner at this point, so the menu extends
  // leftwards from the button's right edge.
  ImGui::SetNextWindowPos(ImVec2(menu_button.rect.Max.x, menu_button.rect.Max.y + 4), ImGuiCond_Appearing,
                          ImVec2(1, 0));
  ImGui::SetNextWindowSizeConstraints(ImVec2(Metrics::kMenuWidth, 0), ImVec2(FLT_MAX, FLT_MAX));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(Metrics::kMenuMargin, Metrics::kMenuMargin));
  bool open = ImGui::BeginPopupEx(menu_button.id, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar |
                                                      ImGuiWindowFlags_NoSavedSettings);
  ImGui::PopStyleVar();
  return open;
}

}  // namespace brindlemark::theme
