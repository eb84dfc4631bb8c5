#include "app/theme/text_layout.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "base/unicode.h"

namespace brindlemark::theme {

namespace {

constexpr char32_t kEllipsis = 0x2026;

// The toolkit is built with 32-bit characters: every code point has its
// own glyph, the planes above the first too.
ImWchar drawable(char32_t c) { return c <= IM_UNICODE_CODEPOINT_MAX ? ImWchar(c) : ImWchar(0xFFFD); }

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
    need_glyphs(sf.f.font, s.text);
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

// The start of the grapheme cluster holding code point `at` of `text` (at
// itself when a cluster starts there).
size_t cluster_start(const std::u32string& text, size_t at) {
  if (at == 0 || at >= text.size()) return at;
  icu::UnicodeString s;
  for (char32_t c : text) s.append(UChar32(c));
  UErrorCode status = U_ZERO_ERROR;
  static std::unique_ptr<icu::BreakIterator> clusters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (!clusters || U_FAILURE(status)) return at;
  clusters->setText(s);
  const int32_t unit = s.moveIndex32(0, int32_t(at));
  if (clusters->isBoundary(unit)) return at;
  const int32_t before = clusters->preceding(unit);
  return before == icu::BreakIterator::DONE ? 0 : size_t(s.countChar32(0, before));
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
  size_t bytes = 0;
  for (const auto& s : g.sections) bytes += s.text.size();
  all.reserve(bytes);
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

  // Rows as ranges of `all`: a hard break ends a row; a glyph that would
  // pass the wrap width moves to a new row together with the rest of its
  // word.
  struct Span {
    size_t begin = 0, end = 0;
  };
  std::vector<Span> spans(1);
  float x = 0;
  ptrdiff_t last_space = -1;  // index in `all` after which the current row may break
  for (size_t i = 0; i < all.size(); ++i) {
    const PlacedGlyph& pg = all[i];
    if (pg.c == '\n') {
      spans.back().end = i + 1;
      spans.push_back({i + 1, i + 1});
      x = 0;
      last_space = -1;
      continue;
    }
    Span& row = spans.back();
    if (row.end > row.begin && x + pg.advance > opt.wrap_width && !breakable_space(pg.c)) {
      size_t carry = i;  // the row ends in a space, or no word fits: break right here
      if (!opt.break_anywhere && last_space >= ptrdiff_t(row.begin) && size_t(last_space) + 1 < i)
        carry = size_t(last_space) + 1;
      row.end = carry;
      spans.push_back({carry, i});
      x = 0;
      for (size_t k = carry; k < i; ++k) x += all[k].advance;
      last_space = -1;
    }
    spans.back().end = i + 1;
    x += pg.advance;
    if (breakable_space(pg.c)) last_space = ptrdiff_t(i);
  }

  bool more = false;
  if (opt.max_rows > 0 && int(spans.size()) > opt.max_rows) {
    for (size_t r = size_t(opt.max_rows); r < spans.size(); ++r) more |= spans[r].end > spans[r].begin;
    spans.resize(size_t(opt.max_rows));
    Span& last = spans.back();
    if (last.end > last.begin && all[last.end - 1].c == '\n') {
      --last.end;
      more = true;
    }
  }
  const bool elide_last = more && opt.elide && spans.back().end > spans.back().begin;

  float top = 0;
  uint16_t last_section = 0;
  uint32_t next_offset = 0;  // the offset after the last character placed so far
  g.rows.reserve(spans.size());
  for (size_t r = 0; r < spans.size(); ++r) {
    const Span span = spans[r];
    const bool is_last = r + 1 == spans.size();
    GalleyRow row;
    row.top = top;
    float asc = 0, desc = 0, tallest = 0, width = 0;
    auto take = [&](uint16_t sec) {
      asc = std::max(asc, fonts[sec].ascent);
      desc = std::max(desc, fonts[sec].descent);
      tallest = std::max(tallest, fonts[sec].f.size);
    };
    if (span.end == span.begin) take(last_section);
    for (size_t k = span.begin; k < span.end; ++k) {
      take(all[k].section);
      width += all[k].advance;
    }
    row.height = opt.line_height > 0 ? opt.line_height : tallest;
    row.baseline = top + std::round((row.height - (asc + desc)) * 0.5f + asc);
    // Rows outside the band the caller can see keep their metrics only: a
    // long text costs its visible rows, not every glyph, once laid out.
    const bool in_band = (is_last && elide_last) || (top + row.height >= opt.clip_top && top <= opt.clip_bottom);
    if (in_band) {
      std::vector<PlacedGlyph> glyphs(all.begin() + ptrdiff_t(span.begin), all.begin() + ptrdiff_t(span.end));
      if (is_last && elide_last) {
        uint16_t sec = glyphs.back().section;
        float ell = advance_of(fonts[sec], kEllipsis, g.sections[sec].letter_spacing);
        const size_t whole = glyphs.size();
        while (!glyphs.empty() && width + ell > opt.wrap_width) {
          width -= glyphs.back().advance;
          glyphs.pop_back();
        }
        // The cut falls between characters as a person sees them, never
        // inside an emoji sequence or between a letter and its accent.
        if (glyphs.size() < whole) {
          std::u32string kept;
          for (size_t i = 0; i < whole; ++i) kept += all[span.begin + i].c;
          const size_t at = cluster_start(kept, glyphs.size());
          while (glyphs.size() > at) {
            width -= glyphs.back().advance;
            glyphs.pop_back();
          }
        }
        PlacedGlyph e;
        e.c = kEllipsis;
        e.section = glyphs.empty() ? sec : glyphs.back().section;
        e.offset = glyphs.empty() ? 0 : glyphs.back().offset + 1;
        e.advance = ell;
        glyphs.push_back(e);
        width += ell;
        g.elided = true;
      }
      float gx = 0;
      if (opt.halign > 0 && std::isfinite(opt.wrap_width)) gx = std::max(0.0f, (opt.wrap_width - width) * opt.halign);
      const float row_left = gx;
      for (auto& pg : glyphs) {
        pg.x = gx;
        gx += pg.advance;
      }
      row.width = gx - row_left;
      g.size.x = std::max(g.size.x, row_left + row.width);
      row.glyphs = std::move(glyphs);
    } else {
      row.width = width;
      float left = 0;
      if (opt.halign > 0 && std::isfinite(opt.wrap_width)) left = std::max(0.0f, (opt.wrap_width - width) * opt.halign);
      g.size.x = std::max(g.size.x, left + width);
    }
    if (span.end > span.begin) {
      const PlacedGlyph& back = all[span.end - 1];
      last_section = back.section;
      if (back.c == '\n') {
        row.end_offset = back.offset;
        next_offset = back.offset + 1;
      } else if (g.elided && is_last) {
        row.end_offset = row.glyphs.size() > 1 ? row.glyphs[row.glyphs.size() - 2].offset + 1 : 0;
        next_offset = row.end_offset;
      } else {
        row.end_offset = back.offset + 1;
        next_offset = row.end_offset;
      }
    } else {
      row.end_offset = next_offset;
    }
    top += row.height;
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
