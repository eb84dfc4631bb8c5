// The fonts of the window: IBM Plex Sans (400, 500, 600 and italic) and
// IBM Plex Mono kept in the executable, plus fallback faces found on the
// system for scripts Plex lacks.
//
// Fonts are named by family and size, never by file. Every (family, size)
// pair resolves to one of the atlas's fonts, scaled when the size was not
// rasterised. The atlas is built at start-up and again, off the window's
// thread, when the user's text holds characters it lacks: the text drawn
// notes them (need_glyphs), and the next atlas holds them in every font,
// from the installed faces that have them. A character no face has is
// drawn as a box (U+25A1), never as a question mark.
//
//   auto faces = theme::find_fallback_faces();
//   theme::install_fonts(*ImGui::GetIO().Fonts, faces);
//   theme::ResolvedFont f = theme::font({14, theme::Family::SemiBold});
//   draw_list->AddText(f.font, f.size, pos, colour, "Title");
#pragma once

#include <imgui.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brindlemark::theme {

// The proportional family is "plex-sans" at weight 400; Medium and SemiBold
// are the named families "plex-sans-500" and "plex-sans-600".
enum class Family : uint8_t { Proportional, Monospace, Medium, SemiBold };

struct FontSpec {
  float size = 14;
  Family family = Family::Proportional;
  bool italic = false;
};

struct ResolvedFont {
  ImFont* font = nullptr;
  float size = 14;
};

// One fallback face: its key, the file and the face inside a collection.
struct FallbackFace {
  std::string key;
  std::filesystem::path file;
  int index = 0;
};

// Keys of the fallback roles, in the order they are consulted.
const std::vector<std::string>& fallback_keys();

// The system faces that fill the fallback roles, in role order, found with
// fontconfig. A role whose face is not installed is left out.
std::vector<FallbackFace> find_fallback_faces();

struct InstalledFonts {
  std::vector<std::string> fallbacks;  // keys whose file could be read
  // The ordered key list of a family (first font with a glyph draws it).
  std::vector<std::string> family_keys(Family family) const;
};

// Which characters an atlas rasterises: all the program draws, or only the
// few a first frame needs (ASCII and common punctuation, no fallback
// faces), which builds in a fraction of the time while the full atlas is
// made on another thread.
enum class GlyphSet { Full, Quick };

// Adds every font to the atlas and builds it. A fallback file that cannot
// be read is skipped silently. Must run before any other font is added.
// Every family and size has its font in both sets, in the same order.
// The glyphs are rasterised at `scale` pixels a logical pixel, and each
// font is scaled back, so that its size in the layout stays logical.
InstalledFonts install_fonts(ImFontAtlas& atlas, const std::vector<FallbackFace>& fallbacks,
                             GlyphSet set = GlyphSet::Full, float scale = 1.0f);

// The scale an atlas made by install_fonts was rasterised at.
float atlas_scale(const ImFontAtlas& atlas);

// Starts building a quick-set atlas on a thread of its own, so that it is
// made while the window and its OpenGL context are being created (which
// needs no fonts), at the scale `scale` gives there (1 without it). Call at
// most once, before take_quick_atlas().
void begin_quick_atlas(float (*scale)() = nullptr);

// The atlas begun by begin_quick_atlas(), once built (this waits for it),
// made with IM_NEW for the caller to own; nullptr when none was begun or
// its thread could not start.
ImFontAtlas* take_quick_atlas();

// Notes the characters of `text` that `font` has no glyph for, so that the
// next atlas holds them. Cheap for text the font covers; window thread only.
void need_glyphs(const ImFont* font, std::string_view text);
// True when characters were noted since the last atlas began building.
bool glyphs_wanted();
// Every character noted so far (for tests and logs).
std::vector<char32_t> wanted_glyphs();

// The glyph drawn for a character no installed face has.
inline constexpr ImWchar kMissingGlyph = 0x25A1;

// The font for a family and size in the current context's atlas. Sizes that
// were not rasterised use the nearest rasterised one, scaled.
ResolvedFont font(const FontSpec& spec);

// The sizes rasterised for each family.
const std::vector<float>& atlas_sizes();

}  // namespace brindlemark::theme
