#include <gtest/gtest.h>
#include <imgui.h>

#include <cmath>
#include <string>

#include "app/theme/fonts.h"
#include "base/unicode.h"

namespace brindlemark {
namespace {

std::string hex(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", unsigned(c));
  return buf;
}

// Text in the scripts people write meetings in: once drawn, every
// character of it is in every font of the next atlas (titles at 22 px,
// headings, rows and notes alike), from the installed faces; a character
// no face has is drawn as a box, never as a question mark.
TEST(FontCoverage, CharactersTheTextNeedsAreInTheNextAtlas) {
  const std::string texts[] = {
      "\u0412\u0441\u0442\u0440\u0435\u0447\u0430 \u03A9 \u00E9 \u0928\u092E\u0938\u094D\u0924\u0947 "
      "\u65E5\u672C caf\u00E9",
      "\u4F1A\u8B70\u306E\u8B70\u4E8B\u9332\u2026\u91D1\u66DC\u65E5",
      "\u0645\u0631\u062D\u0628\u0627 \u05E9\u05DC\u05D5\u05DD",
      "\U0001F600 \u2713 \u2605 \u266A \U0002000B",
  };
  ImFontAtlas first;
  theme::install_fonts(first, theme::find_fallback_faces());
  for (ImFont* f : first.Fonts)
    for (const std::string& t : texts) theme::need_glyphs(f, t);
  ASSERT_TRUE(theme::glyphs_wanted());

  ImFontAtlas grown;
  theme::install_fonts(grown, theme::find_fallback_faces());
  EXPECT_FALSE(theme::glyphs_wanted()) << "the build took what was noted";
  for (const std::string& t : texts) {
    for (char32_t c : unicode::to_u32(t)) {
      if (c == ' ') continue;
      for (ImFont* f : grown.Fonts)
        EXPECT_NE(f->FindGlyphNoFallback(ImWchar(c)), nullptr) << hex(c) << " in " << f->GetDebugName();
    }
  }

  // A private-use character no face has: a box.
  theme::need_glyphs(grown.Fonts[0], "\U0010FFFD");
  ImFontAtlas again;
  theme::install_fonts(again, theme::find_fallback_faces());
  for (ImFont* f : again.Fonts) {
    EXPECT_EQ(f->FindGlyphNoFallback(0x10FFFD), nullptr);
    ASSERT_NE(f->FallbackGlyph, nullptr);
    EXPECT_EQ(f->FallbackGlyph->Codepoint, theme::kMissingGlyph) << f->GetDebugName();
  }
}

// A document's worth of distinct ideographs is more than one texture holds
// in every font: the set is still built, in a texture graphics drivers
// take, with the characters the text uses most (of those used as often,
// the ones drawn last, as a Korean preview opened after the paste); the
// others are the box. The next build, with the same characters noted, ends
// the same way.
TEST(FontCoverage, MoreCharactersThanATextureHoldsKeepTheMostUsed) {
  std::string text;
  for (char32_t c = 0x4E00; c <= 0x9FFF; ++c) unicode::append_utf8(text, c);
  for (char32_t c = 0x3400; c < 0x3400 + 3008; ++c) unicode::append_utf8(text, c);
  // Used again and again: the last ideographs of the block.
  const std::u32string often = U"\u9FA0\u9FA1\u9FA2\u9FA3";
  std::string repeated;
  for (int i = 0; i < 50; ++i)
    for (char32_t c : often) unicode::append_utf8(repeated, c);
  ImFontAtlas first;
  theme::install_fonts(first, theme::find_fallback_faces());
  for (ImFont* f : first.Fonts) theme::need_glyphs(f, text + repeated);
  ASSERT_GE(theme::wanted_glyphs().size(), 24000u);
  const std::u32string later = U"\uD68C\uC758\uB0B4\uC6A9";
  std::string later_text;
  for (char32_t c : later) unicode::append_utf8(later_text, c);
  for (ImFont* f : first.Fonts) theme::need_glyphs(f, later_text);

  for (int build = 0; build < 2; ++build) {
    SCOPED_TRACE(build);
    ImFontAtlas grown;
    theme::install_fonts(grown, theme::find_fallback_faces());
    EXPECT_LE(grown.TexWidth, 4096);
    EXPECT_LE(grown.TexHeight, 16384);
    for (ImFont* f : grown.Fonts) {
      SCOPED_TRACE(f->GetDebugName());
      for (char32_t c : often + later) EXPECT_NE(f->FindGlyphNoFallback(ImWchar(c)), nullptr) << hex(c);
      // A character used once, late in the text: boxed, as no face had it.
      EXPECT_EQ(f->FindGlyphNoFallback(0x9F00), nullptr);
      const ImFontGlyph* g = f->FindGlyph(0x9F00);
      ASSERT_NE(g, nullptr);
      EXPECT_EQ(g->Codepoint, theme::kMissingGlyph);
    }
    // The first ideographs of the text are drawn.
    EXPECT_NE(grown.Fonts[0]->FindGlyphNoFallback(0x4E01), nullptr);
  }
}

// The set of the first frames has no face with a box of its own (Plex has
// none): a character it lacks is still drawn as a box, an outline with an
// empty middle, in every font, never as a question mark.
TEST(FontCoverage, TheQuickSetDrawsMissingCharactersAsABox) {
  ImFontAtlas atlas;
  theme::install_fonts(atlas, {}, theme::GlyphSet::Quick);
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  atlas.GetTexDataAsAlpha8(&pixels, &width, &height);
  ASSERT_NE(pixels, nullptr);
  for (ImFont* f : atlas.Fonts) {
    SCOPED_TRACE(f->GetDebugName());
    const ImFontGlyph* g = f->FindGlyph(0x0416);  // Cyrillic, not in the quick set
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->Codepoint, theme::kMissingGlyph);
    EXPECT_NE(g, f->FindGlyph('?'));
    const int x0 = int(std::lround(g->U0 * float(width))), x1 = int(std::lround(g->U1 * float(width)));
    const int y0 = int(std::lround(g->V0 * float(height))), y1 = int(std::lround(g->V1 * float(height)));
    ASSERT_GT(x1 - x0, 2);
    ASSERT_GT(y1 - y0, 2);
    const auto at = [&](int x, int y) { return pixels[size_t(y) * size_t(width) + size_t(x)]; };
    EXPECT_EQ(at(x0, y0), 0xFF);
    EXPECT_EQ(at(x1 - 1, y1 - 1), 0xFF);
    EXPECT_EQ(at(x0, (y0 + y1) / 2), 0xFF);
    EXPECT_EQ(at((x0 + x1) / 2, (y0 + y1) / 2), 0x00);
    // It stands in the line like a letter does.
    EXPECT_GT(g->Y1, f->FontSize * 0.7f);
    EXPECT_LT(g->Y0, f->FontSize * 0.6f);
  }
}

}  // namespace
}  // namespace brindlemark
