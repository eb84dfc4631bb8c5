// Palettes, styles and fonts: the scrim's stored bytes, what a theme switch
// changes (every colour) and what it does not (fonts), the spacing the
// toolkit's style carries, and the font families' fallback order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "app/assets/assets.h"
#include "app/platform/system_theme.h"
#include "app/testing/gui_harness.h"
#include "app/theme/style.h"
#include "app/theme/text_layout.h"
#include "app/widgets/buttons.h"

using namespace brindlemark;
using Harness = brindlemark::testing::GuiHarness;
using theme::Family;

// Holds the theme code to exact numbers: palette bytes, style spacing, font sizes, row breaks and
// the light or dark choice. Tests that draw, measure text or look up a font open a Harness first,
// while the atlas tests fill a local ImFontAtlas and the style test reads freshly built styles.
// Fonts are asked for by size and family and come back as a shared pointer plus the size to draw
// at, so pointer equality shows whether two requests share a font. The last test changes GTK_THEME
// for the whole process and puts it back at its end.
TEST(Palette, ScrimIsStoredPremultiplied) {
  // Each channel is already multiplied by the alpha, so none can exceed it: 172 at alpha 179
  // stands for a plain value of about 245 (172 * 255 / 179).
  EXPECT_EQ(theme::premultiplied(Palette::LIGHT.scrim), IM_COL32(172, 172, 170, 179));
  EXPECT_EQ(theme::premultiplied(Palette::DARK.scrim), IM_COL32(13, 14, 16, 191));
  // Addresses are compared, so palette() has to hand out the two shared objects and not copies.
  EXPECT_EQ(&theme::palette(true), &Palette::DARK);
  EXPECT_EQ(&theme::palette(false), &Palette::LIGHT);
  // Every other role is opaque.
  const ImU32* light = &Palette::LIGHT.page;
  // Reads the palette as a run of 23 colours starting at page, so the scrim, which is translucent,
  // has to lie outside that run. The index printed on failure counts from page.
  for (int i = 0; i < 23; ++i) EXPECT_EQ(light[i] >> IM_COL32_A_SHIFT, 255u) << i;
}

TEST(Styles, EachThemeIsRecognisedFromItsOwnStyle) {
  theme::Styles s = theme::build_styles();
  EXPECT_FALSE(theme::is_dark(s.light));
  EXPECT_TRUE(theme::is_dark(s.dark));
  // Both styles carry the same spacing and rounding, so a theme switch cannot move the layout.
  for (const ImGuiStyle* st : {&s.light, &s.dark}) {
    EXPECT_EQ(st->ItemSpacing.x, 8);
    EXPECT_EQ(st->ItemSpacing.y, 8);
    EXPECT_EQ(st->FramePadding.x, 14);
    EXPECT_EQ(st->FramePadding.y, 6);
    EXPECT_EQ(st->WindowPadding.x, 24);
    EXPECT_EQ(st->IndentSpacing, 16);
    EXPECT_EQ(st->WindowRounding, 8);
    EXPECT_EQ(st->PopupRounding, 6);
    EXPECT_EQ(st->FrameRounding, 4);
    EXPECT_FLOAT_EQ(st->DisabledAlpha, 0.4f);
    EXPECT_EQ(st->GrabMinSize, 12);
  }
  // The toolkit keeps colours as floats, and converting back must give the palette's exact bytes.
  // The dim colour is compared with the plain scrim, not with its premultiplied form.
  EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(s.dark.Colors[ImGuiCol_WindowBg]), Palette::DARK.surface);
  EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(s.light.Colors[ImGuiCol_TextDisabled]), Palette::LIGHT.text_weak);
  EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(s.light.Colors[ImGuiCol_ModalWindowDimBg]), Palette::LIGHT.scrim);
}

TEST(Styles, SwitchingThemeChangesColoursButNotFonts) {
  Harness ui;
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  // The font count, texture width and body font pointer are taken before the switch. If the atlas
  // were rebuilt for the dark theme, the pointer held here could dangle.
  const int fonts = atlas->Fonts.Size;
  const int tex_w = atlas->TexWidth;
  ImFont* body = theme::font({14, Family::Proportional}).font;
  auto draw = [] { theme::app_button({"Save", 0, false, false, theme::ButtonKind::Primary}); };
  ui.frame(draw);
  EXPECT_TRUE(ui.has_fill(ui.rect_of("Save"), Palette::LIGHT.accent));
  ui.set_dark(true);
  ui.frame(draw);
  EXPECT_TRUE(ui.has_fill(ui.rect_of("Save"), Palette::DARK.accent));
  // The old accent must be gone from the new frame, not merely painted over.
  EXPECT_FALSE(ui.has_fill(ui.rect_of("Save"), Palette::LIGHT.accent));
  EXPECT_EQ(atlas->Fonts.Size, fonts);
  EXPECT_EQ(atlas->TexWidth, tex_w);
  EXPECT_EQ(theme::font({14, Family::Proportional}).font, body);
}

TEST(Fonts, TextStylesAndResolvedSizes) {
  Harness ui;
  struct Case {
    theme::TextStyle style;
    float size;
    Family family;
  };
  const Case cases[] = {{theme::TextStyle::Small, 12, Family::Proportional},
                        {theme::TextStyle::Body, 14, Family::Proportional},
                        {theme::TextStyle::Monospace, 13, Family::Monospace},
                        {theme::TextStyle::Button, 14, Family::Medium},
                        {theme::TextStyle::Heading, 22, Family::SemiBold}};
  for (const auto& c : cases) {
    theme::FontSpec f = theme::text_style(c.style);
    EXPECT_EQ(f.size, c.size);
    EXPECT_EQ(f.family, c.family);
    theme::ResolvedFont r = theme::font(f);
    EXPECT_EQ(r.font->FontSize, c.size);  // rasterised at that size, not scaled
  }
  // Weights and italics are distinct fonts of the same size.
  std::set<ImFont*> distinct;
  // Four families, upright and italic, make eight requests. The set keeps seven pointers because
  // both monospace requests return the same font.
  for (Family fam : {Family::Proportional, Family::Medium, Family::SemiBold, Family::Monospace})
    for (bool italic : {false, true}) distinct.insert(theme::font({14, fam, italic}).font);
  EXPECT_EQ(distinct.size(), 7u);  // monospace has no italic
  // An unlisted size scales the nearest font.
  theme::ResolvedFont odd = theme::font({15, Family::Proportional});
  // The size asked for comes back beside the font, so text at 15 has to be drawn with this value
  // and not with the font's own FontSize.
  EXPECT_EQ(odd.size, 15);
}

TEST(Fonts, FamiliesWithoutFallbacksHoldOnlyPlex) {
  ImFontAtlas atlas;
  std::vector<theme::FallbackFace> missing{{"segoe-ui", "/nonexistent/NotoSans.ttf", 0},
                                           {"yahei", "/nonexistent/cjk.ttc", 2}};
  // A face whose file does not exist is skipped without failing the install, and the atlas is
  // still built from the Plex faces.
  theme::InstalledFonts f = theme::install_fonts(atlas, missing);
  EXPECT_TRUE(f.fallbacks.empty());
  EXPECT_EQ(f.family_keys(Family::Proportional), (std::vector<std::string>{"plex-sans"}));
  // Monospace has plex-sans behind plex-mono even without system fallbacks, which is where the 2
  // in the next test's count comes from.
  EXPECT_EQ(f.family_keys(Family::Monospace), (std::vector<std::string>{"plex-mono", "plex-sans"}));
  EXPECT_EQ(f.family_keys(Family::Medium), (std::vector<std::string>{"plex-sans-500"}));
  EXPECT_EQ(f.family_keys(Family::SemiBold), (std::vector<std::string>{"plex-sans-600"}));
  EXPECT_TRUE(atlas.IsBuilt());
}

TEST(Fonts, SystemFallbacksFollowPlexInRoleOrder) {
  ImFontAtlas atlas;
  const theme::InstalledFonts installed = theme::install_fonts(atlas, theme::find_fallback_faces());
  const auto& roles = theme::fallback_keys();
  ASSERT_EQ(roles.size(), 11u);
  // Whatever the system offers, loaded fallbacks keep the roles' order
  // (faces found for characters no role has come after them).
  size_t last = 0;
  // Roles may be missing, so positions just have to keep from falling: 0, 2, 5 passes and 2, 0
  // fails.
  for (const auto& key : installed.fallbacks) {
    if (key.rfind("found:", 0) == 0) continue;
    size_t at = size_t(std::find(roles.begin(), roles.end(), key) - roles.begin());
    ASSERT_LT(at, roles.size());
    EXPECT_GE(at, last);
    last = at;
  }
  auto mono = installed.family_keys(Family::Monospace);
  EXPECT_EQ(mono.size(), 2 + installed.fallbacks.size());
  // A glyph only a fallback has (Cyrillic, from Noto Sans or DejaVu Sans)
  // is in the body font when such a face is installed.
  if (!installed.fallbacks.empty()) {
    // The position of 14 in atlas_sizes() is used directly as an index into Fonts, so the upright
    // body fonts must be added first, in that order of sizes.
    const int body =
        int(std::find(theme::atlas_sizes().begin(), theme::atlas_sizes().end(), 14.0f) - theme::atlas_sizes().begin());
    // This lookup returns null for a missing glyph, where FindGlyph would return the replacement
    // glyph and hide the gap.
    EXPECT_NE(atlas.Fonts[body]->FindGlyphNoFallback(0x0416), nullptr);
  }
}

TEST(Fonts, SourceFilesAreReleasedOnceTheAtlasIsBuilt) {
  ImFontAtlas atlas;
  theme::install_fonts(atlas, theme::find_fallback_faces());
  EXPECT_TRUE(atlas.ConfigData.empty());
  // Seven faces for each size: three sans weights, upright and italic, plus one monospace.
  EXPECT_EQ(size_t(atlas.Fonts.Size), 7 * theme::atlas_sizes().size());
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  atlas.GetTexDataAsRGBA32(&pixels, &w, &h);  // the renderer's upload still works
  EXPECT_NE(pixels, nullptr);
  EXPECT_GT(w * h, 0);
}

TEST(TextLayout, WrapsAtWordsAndBreaksLongWords) {
  Harness ui;
  const theme::FontSpec f{14, Family::Proportional};
  theme::LayoutOptions opt;
  // One unit of slack lets "alpha beta" fit while "gamma" does not. The space before the break
  // stays at the end of the first row.
  opt.wrap_width = theme::text_width("alpha beta", f) + 1;
  theme::Galley g = theme::layout_text({{"alpha beta gamma", f}}, opt);
  EXPECT_EQ(g.visible_text(), "alpha beta \ngamma");
  // Room for three letters and a half unit more, so eight letters split 3, 3 and 2.
  opt.wrap_width = theme::text_width("abc", f) + 0.5f;
  g = theme::layout_text({{"abcdefgh", f}}, opt);
  EXPECT_EQ(g.visible_text(), "abc\ndef\ngh");
  // Cursor positions: nearest boundary, and the end of a row before its break.
  g = theme::layout_text({{"ab\ncd", f}}, theme::LayoutOptions{});
  EXPECT_EQ(g.rows.size(), 2u);
  // Positions count the line break as a character: the first row covers 0 to 2, and the second 3
  // to 5.
  EXPECT_EQ(theme::cursor_at(g, ImVec2(-5, 2)), 0u);
  EXPECT_EQ(theme::cursor_at(g, ImVec2(500, 2)), 2u);
  EXPECT_EQ(theme::cursor_at(g, ImVec2(500, g.rows[1].top + 2)), 5u);
  EXPECT_EQ(theme::cursor_at(g, ImVec2(-5, g.rows[1].top + 2)), 3u);
  // Letter spacing widens every character.
  EXPECT_FLOAT_EQ(theme::text_width("ABCD", f, 0.8f), theme::text_width("ABCD", f) + 3.2f);
}

TEST(Styles, EffectiveThemeOfAPreference) {
  using theme::ThemePreference;
  struct Case {
    ThemePreference pref;
    std::optional<bool> system;
    bool dark;
  };
  // An explicit preference wins over the system's answer, and an unknown system setting gives
  // light unless the third argument says otherwise.
  const Case cases[] = {{ThemePreference::Light, true, false},
                        {ThemePreference::Dark, false, true},
                        {ThemePreference::System, true, true},
                        {ThemePreference::System, false, false},
                        {ThemePreference::System, std::nullopt, false}};
  for (const auto& c : cases) EXPECT_EQ(theme::effective_dark(c.pref, c.system), c.dark);
  EXPECT_TRUE(theme::effective_dark(ThemePreference::System, std::nullopt, true));  // the fallback theme

  const char* saved = std::getenv("GTK_THEME");
  // Copied before the first setenv, which may invalidate the pointer getenv returned.
  std::string keep = saved ? saved : "";
  setenv("GTK_THEME", "Adwaita:dark", 1);
  EXPECT_EQ(platform::system_prefers_dark(), std::optional<bool>(true));
  setenv("GTK_THEME", "Adwaita", 1);
  // A theme name without ":dark" is a definite light answer, while an unset variable gives no
  // answer at all.
  EXPECT_EQ(platform::system_prefers_dark(), std::optional<bool>(false));
  unsetenv("GTK_THEME");
  EXPECT_EQ(platform::system_prefers_dark(), std::nullopt);
  if (saved) setenv("GTK_THEME", keep.c_str(), 1);
}
