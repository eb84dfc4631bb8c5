#include "app/theme/text_layout.h"

#include <algorithm>
#include <cmath>

#include "base/unicode.h"

namespace brindlemark::theme {

namespace {

constexpr char32_t kEllipsis = 0x2026;

ImWchar drawable(char32_t c) { return c <= 0xFFFF ? ImWchar(c) : ImWchar(0xFFFD); }

struct SectionFont {
  ResolvedFont f;
  float scale = 1;
  float ascent = 0;   // below the row top to the baseline, scaled
  float descent = 0;  // positive, below the baseline
};

std::vector<SectionFont> resolve_all(const std::vector<TextSection>& sections) {
  std::vector<SectionFont> out;
  out.reserve(sections.size());
  for (const auto& s : sections) {
    SectionFont sf;
    sf.f = font(s.font);
    sf.scale = sf.f.size / sf.f.font->FontSize;
    sf.ascent = sf.f.font->Ascent * sf.scale;
    sf.descent = -sf.f.font->Descent * sf.scale;
    out.push_back(sf);
  }
  return out;
}

float advance_of(const SectionFont& f, char32_t c, float spacing) {
  if (c == '\t') return f.f.font->GetCharAdvance(' ') * f.scale * 4 + spacing;
  if (c == '\r') return 0;
  return f.f.font->GetCharAdvance(drawable(c)) * f.scale + spacing;
}

bool breakable_space(char32_t c) { return c == ' ' || c == '\t' || c == 0x3000; }

}  // namespace

std::string Galley::visible_text() const {
  std::string out;
  for (size_t r = 0; r < rows.size(); ++r) {
    if (r) out += '\n';
    for (const auto& g : rows[r].glyphs) {
      if (g.c == '\n') continue;
      char buf[5] = {};
      ImTextCharToUtf8(buf, unsigned(g.c));
      out += buf;
    }
  }
  return out;
}

Galley layout_text(std::vector<TextSection> sections, const LayoutOptions& opt) {
  Galley g;
  g.sections = std::move(sections);
  if (g.sections.empty()) return g;
  auto fonts = resolve_all(g.sections);

  // Every character with its advance, in text order.
  std::vector<PlacedGlyph> all;
  uint32_t offset = 0;
  for (size_t s = 0; s < g.sections.size(); ++s) {
    std::string_view t = g.sections[s].text;
    size_t pos = 0;
    while (pos < t.size()) {
      char32_t c = unicode::next_code_point(t, pos);
      if (c == '\n' && !opt.newline_breaks) c = ' ';
      PlacedGlyph pg;
      pg.c = c;
      pg.section = uint16_t(s);
      pg.offset = offset++;
      pg.advance = c == '\n' ? 0 : advance_of(fonts[s], c, g.sections[s].letter_spacing);
      all.push_back(pg);
    }
  }
  g.char_count = offset;

  // Rows: a hard break ends a row; a glyph that would pass the wrap width
  // moves to a new row together with the rest of its word.
  std::vector<std::vector<PlacedGlyph>> rows(1);
  float x = 0;
  int last_space = -1;  // index in the current row after which it may break
  for (const auto& pg : all) {
    auto& row = rows.back();
    if (pg.c == '\n') {
      row.push_back(pg);
      rows.emplace_back();
      x = 0;
      last_space = -1;
      continue;
    }
    if (!row.empty() && x + pg.advance > opt.wrap_width && !breakable_space(pg.c)) {
      std::vector<PlacedGlyph> carry;
      if (!opt.break_anywhere && last_space >= 0 && last_space + 1 < int(row.size())) {
        carry.assign(row.begin() + last_space + 1, row.end());
        row.erase(row.begin() + last_space + 1, row.end());
      } else if (!opt.break_anywhere && last_space >= 0 && last_space + 1 == int(row.size())) {
        // the row ends in a space: break right here
      }
      rows.emplace_back(std::move(carry));
      x = 0;
      for (const auto& c : rows.back()) x += c.advance;
      last_space = -1;
    }
    rows.back().push_back(pg);
    x += pg.advance;
    if (breakable_space(pg.c)) last_space = int(rows.back().size()) - 1;
  }

  if (opt.max_rows > 0 && int(rows.size()) > opt.max_rows) {
    bool more = false;
    for (size_t r = size_t(opt.max_rows); r < rows.size(); ++r) more |= !rows[r].empty();
    rows.resize(size_t(opt.max_rows));
    auto& last = rows.back();
    if (!last.empty() && last.back().c == '\n') {
      last.pop_back();
      more = true;
    }
    if (more && opt.elide && !last.empty()) {
      uint16_t sec = last.back().section;
      float ell = advance_of(fonts[sec], kEllipsis, g.sections[sec].letter_spacing);
      float w = 0;
      for (const auto& c : last) w += c.advance;
      while (!last.empty() && w + ell > opt.wrap_width) {
        w -= last.back().advance;
        last.pop_back();
      }
      PlacedGlyph e;
      e.c = kEllipsis;
      e.section = last.empty() ? sec : last.back().section;
      e.offset = last.empty() ? 0 : last.back().offset + 1;
      e.advance = ell;
      last.push_back(e);
      g.elided = true;
    }
  }

  float top = 0;
  uint16_t last_section = 0;
  uint32_t next_offset = 0;  // the offset after the last character placed so far
  for (auto& glyphs : rows) {
    GalleyRow row;
    row.top = top;
    float asc = 0, desc = 0, tallest = 0;
    auto take = [&](uint16_t s) {
      asc = std::max(asc, fonts[s].ascent);
      desc = std::max(desc, fonts[s].descent);
      tallest = std::max(tallest, fonts[s].f.size);
    };
    if (glyphs.empty()) take(last_section);
    for (const auto& pg : glyphs) take(pg.section);
    row.height = opt.line_height > 0 ? opt.line_height : tallest;
    row.baseline = top + std::round((row.height - (asc + desc)) * 0.5f + asc);
    float gx = 0;
    if (opt.halign > 0 && std::isfinite(opt.wrap_width)) {
      float w = 0;
      for (const auto& pg : glyphs) w += pg.advance;
      gx = std::max(0.0f, (opt.wrap_width - w) * opt.halign);
    }
    const float row_left = gx;
    for (auto& pg : glyphs) {
      pg.x = gx;
      gx += pg.advance;
    }
    row.width = gx - row_left;
    row.glyphs = std::move(glyphs);
    if (!row.glyphs.empty()) {
      const PlacedGlyph& back = row.glyphs.back();
      last_section = back.section;
      bool ellipsis = g.elided && back.c == kEllipsis && &glyphs == &rows.back();
      if (back.c == '\n') {
        row.end_offset = back.offset;
        next_offset = back.offset + 1;
      } else {
        row.end_offset = ellipsis ? back.offset : back.offset + 1;
        next_offset = row.end_offset;
      }
    } else {
      row.end_offset = next_offset;
    }
    top += row.height;
    g.size.x = std::max(g.size.x, row_left + row.width);
    g.rows.push_back(std::move(row));
  }
  // An empty last row after a final line break still takes a row; an
  // entirely empty text keeps one row so that its height is known.
  g.size.y = top;
  return g;
}

void paint_galley(ImDrawList* dl, ImVec2 pos, const Galley& g, ImU32 fallback) {
  if (g.sections.empty()) return;
  auto fonts = resolve_all(g.sections);
  pos = ImVec2(IM_FLOOR(pos.x), IM_FLOOR(pos.y));
  // Rows wholly outside the clip rectangle would only add vertices that are
  // thrown away: a long text costs only what is on screen.
  const float clip_top = dl->GetClipRectMin().y - pos.y, clip_bottom = dl->GetClipRectMax().y - pos.y;
  auto first = std::partition_point(g.rows.begin(), g.rows.end(),
                                    [&](const GalleyRow& r) { return r.top + r.height < clip_top; });
  for (auto it = first; it != g.rows.end() && it->top <= clip_bottom; ++it) {
    const GalleyRow& row = *it;
    // Backgrounds first, one rectangle per stretch of one section.
    for (size_t i = 0; i < row.glyphs.size();) {
      const auto& first = row.glyphs[i];
      const TextSection& s = g.sections[first.section];
      size_t j = i + 1;
      while (j < row.glyphs.size() && row.glyphs[j].section == first.section) ++j;
      if (s.background != 0) {
        const auto& f = fonts[first.section];
        float x0 = first.x, x1 = row.glyphs[j - 1].x + row.glyphs[j - 1].advance;
        ImVec2 a(pos.x + x0 - 1, pos.y + row.baseline - f.ascent);
        ImVec2 b(pos.x + x1 + 1, pos.y + row.baseline + f.descent);
        dl->AddRectFilled(a, b, ImGui::GetColorU32(s.background), 2.0f);
      }
      i = j;
    }
    for (const auto& pg : row.glyphs) {
      if (pg.c == '\n' || pg.c == ' ' || pg.c == '\t' || pg.c == '\r') continue;
      const auto& f = fonts[pg.section];
      ImU32 c = g.sections[pg.section].color ? g.sections[pg.section].color : fallback;
      ImVec2 at(pos.x + pg.x, pos.y + row.baseline - f.ascent);
      f.f.font->RenderChar(dl, f.f.size, at, ImGui::GetColorU32(c), drawable(pg.c));
    }
  }
}

uint32_t cursor_at(const Galley& g, ImVec2 p) {
  if (g.rows.empty()) return 0;
  const GalleyRow* row = &g.rows.back();
  for (const auto& r : g.rows)
    if (p.y < r.top + r.height) {
      row = &r;
      break;
    }
  for (const auto& pg : row->glyphs) {
    if (pg.c == '\n') break;
    if (p.x < pg.x + pg.advance * 0.5f) return pg.offset;
  }
  return row->end_offset;
}

std::vector<ImRect> char_range_rects(const Galley& g, uint32_t begin, uint32_t end) {
  std::vector<ImRect> out;
  for (const auto& row : g.rows) {
    float x0 = INFINITY, x1 = -INFINITY;
    for (const auto& pg : row.glyphs)
      if (pg.offset >= begin && pg.offset < end && pg.c != '\n') {
        x0 = std::min(x0, pg.x);
        x1 = std::max(x1, pg.x + pg.advance);
      }
    if (x0 <= x1) out.emplace_back(x0, row.top, x1, row.top + row.height);
  }
  return out;
}

float text_width(std::string_view text, const FontSpec& wanted, float letter_spacing) {
  ResolvedFont f = font(wanted);
  float scale = f.size / f.font->FontSize;
  float w = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = unicode::next_code_point(text, pos);
    if (c == '\n') c = ' ';
    w += (c == '\t' ? f.font->GetCharAdvance(' ') * 4 : f.font->GetCharAdvance(drawable(c))) * scale + letter_spacing;
  }
  return w;
}

}  // namespace brindlemark::theme
