// Text laid out from several sections, each with its own font, size,
// colour and optional background: the toolkit draws one font per call, so
// mixed runs (bold words, italics, inline code, citation marks) and
// per-glyph letter spacing are laid out here.
//
// Positions are character offsets counted in Unicode scalar values over the
// whole text; a row break inserted by wrapping adds no character.
//
//   std::vector<TextSection> s{{"see ", body, text}, {"[3]", medium, accent}};
//   Galley g = layout_text(s, {.wrap_width = 400});
//   paint_galley(ImGui::GetWindowDrawList(), pos, g);
//   size_t at = cursor_at(g, mouse - pos);
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/theme/fonts.h"

namespace brindlemark::theme {

struct TextSection {
  std::string text;
  FontSpec font;
  ImU32 color = 0;       // 0: the painter's fallback colour
  ImU32 background = 0;  // 0: none
  float letter_spacing = 0;
};

struct LayoutOptions {
  float wrap_width = INFINITY;  // INFINITY: one row per line of text
  float line_height = 0;        // 0: the tallest font of the row
  int max_rows = 0;             // 0: no limit
  bool break_anywhere = false;  // otherwise at white space, words only when too long
  bool newline_breaks = true;   // false: a line break shows as a space
  bool elide = false;           // a cut text ends with "…"
  float halign = 0;             // 0.5: rows centred within a finite wrap width
  // The band of the galley (from its top) the caller can see: rows wholly
  // outside it get their size and offsets but no glyphs.
  float clip_top = -INFINITY;
  float clip_bottom = INFINITY;
};

struct PlacedGlyph {
  float x = 0;
  float advance = 0;
  uint32_t offset = 0;  // character offset in the whole text
  uint16_t section = 0;
  char32_t c = 0;
};

struct GalleyRow {
  float top = 0;
  float height = 0;
  float baseline = 0;
  float width = 0;
  std::vector<PlacedGlyph> glyphs;
  uint32_t end_offset = 0;  // the offset just after the row's last character
};

struct Galley {
  std::vector<TextSection> sections;
  std::vector<GalleyRow> rows;
  ImVec2 size{0, 0};
  bool elided = false;
  uint32_t char_count = 0;
  std::string visible_text() const;  // the characters drawn, rows joined by "\n"
};

Galley layout_text(std::vector<TextSection> sections, const LayoutOptions& options);
// Paints the galley with its top-left corner at pos.
void paint_galley(ImDrawList* draw_list, ImVec2 pos, const Galley& galley, ImU32 fallback_color);
// The cursor position nearest to a point given relative to the top-left corner.
uint32_t cursor_at(const Galley& galley, ImVec2 point);
// The rectangles (relative to the top-left corner) covering characters
// [begin, end), one per row they touch.
std::vector<ImRect> char_range_rects(const Galley& galley, uint32_t begin, uint32_t end);

// Width of a text on one line in a font.
float text_width(std::string_view text, const FontSpec& font, float letter_spacing = 0);

}  // namespace brindlemark::theme
