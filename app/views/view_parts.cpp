/*
 * Draws single lines of text at a point, centred on a height or as a layout item, and switches the
 * toolkit's font for a scope. The three text functions lay the text out without a wrap width,
 * paint it and note it as a label under the rectangle they return.
 */
#include "app/views/view_parts.h"

#include <cmath>
#include <string>

#include "app/theme/text_layout.h"
#include "app/widgets/interaction.h"
#include "app/widgets/registry.h"

namespace brindlemark::views {

// The size is set through the font object's own scale: a font built at 16 and wanted at 14 gets
// 0.875. It is set before the push, which takes the current size from it.
ScopedFont::ScopedFont(const theme::FontSpec& wanted) {
  theme::ResolvedFont f = theme::font(wanted);
  font_ = f.font;
  if (!font_) return;
  scale_ = font_->Scale;
  font_->Scale = f.size / font_->FontSize;
  ImGui::PushFont(font_);
}

// Scopes must end in the reverse order of their start, since each one pops the top font.
ScopedFont::~ScopedFont() {
  if (!font_) return;
  // Restored first: the font below may be the same one at its own size.
  font_->Scale = scale_;
  ImGui::PopFont();
}

float line_width(std::string_view text, const theme::FontSpec& font) { return theme::text_width(text, font); }

ImRect text_at(ImVec2 pos, std::string_view text, const theme::FontSpec& font, ImU32 color) {
  theme::Galley g = theme::layout_text({{std::string(text), font, color}}, theme::LayoutOptions{});
  ImRect r(pos, ImVec2(pos.x + g.size.x, pos.y + g.size.y));
  theme::paint_galley(ImGui::GetWindowDrawList(), pos, g, color);
  widgets::note(widgets::Role::Label, text, r);
  return r;
}

ImRect text_mid(float x, float cy, std::string_view text, const theme::FontSpec& font, ImU32 color) {
  theme::Galley g = theme::layout_text({{std::string(text), font, color}}, theme::LayoutOptions{});
  // Rounded to a whole pixel, so the line does not start between two rows.
  const ImVec2 pos(x, std::round(cy - g.size.y * 0.5f));
  ImRect r(pos, ImVec2(pos.x + g.size.x, pos.y + g.size.y));
  theme::paint_galley(ImGui::GetWindowDrawList(), pos, g, color);
  widgets::note(widgets::Role::Label, text, r);
  return r;
}

ImRect text_item(std::string_view text, const theme::FontSpec& font, ImU32 color, float box_height) {
  theme::Galley g = theme::layout_text({{std::string(text), font, color}}, theme::LayoutOptions{});
  const float h = box_height > 0 ? box_height : g.size.y;
  ImRect bb = theme::allocate(ImVec2(g.size.x, h));
  // A clipped item is neither painted nor noted, but has already taken its space.
  if (!ImGui::ItemAdd(bb, 0)) return bb;
  const ImVec2 pos(bb.Min.x, std::round(bb.GetCenter().y - g.size.y * 0.5f));
  theme::paint_galley(ImGui::GetWindowDrawList(), pos, g, color);
  widgets::note(widgets::Role::Label, text, bb);
  return bb;
}

}  // namespace brindlemark::views
