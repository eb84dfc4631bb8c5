#include "app/theme/fonts.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <imgui_freetype.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "app/assets/assets.h"
#include "base/log.h"
#include "base/thread.h"
#include "base/unicode.h"

namespace brindlemark::theme {

namespace {

// Every family is rasterised at the sizes the window uses. The order of the
// fonts in the atlas (variant-major, then size) is how font() finds them
// without a table of its own.
const std::vector<float> kSizes{11, 12, 13, 14, 16, 18, 22};

enum Variant { Regular, Italic, Medium, MediumItalic, SemiBold, SemiBoldItalic, Mono, VariantCount };

struct FallbackRole {
  const char* key;
  const char* family;  // the system face that plays the role here
};

const FallbackRole kRoles[] = {
    {"segoe-ui", "Noto Sans"},
    {"nirmala-ui", "Noto Sans Devanagari"},
    {"nirmala-ui-ttf", "DejaVu Sans"},
    {"yahei", "Noto Sans CJK SC"},
    {"yu-gothic", "Noto Sans CJK JP"},
    {"malgun", "Noto Sans CJK KR"},
    {"segoe-ui-symbol", "Noto Sans Symbols"},
    {"arabic", "Noto Sans Arabic"},
    {"hebrew", "Noto Sans Hebrew"},
    {"symbols-2", "Noto Sans Symbols 2"},
    {"math", "Noto Sans Math"},
};

// Faces found for noted characters that no role's face has are keyed so.
constexpr std::string_view kFoundKey = "found:";

// What the Plex faces are asked for: Latin with its extensions and the
// punctuation, currency and arrows the program's texts use.
const ImWchar kPlexRanges[] = {0x0020, 0x024F, 0x02C6, 0x02DD, 0x2000, 0x206F, 0x20A0, 0x20CF,
                               0x2100, 0x2199, 0x2200, 0x2264, 0x25A0, 0x25CF, 0};
// What the fallbacks may add. The CJK faces get kana, punctuation and the
// toolkit's common-ideograph list only, to keep the atlas texture small.
const ImWchar kFallbackRanges[] = {0x0020, 0x052F, 0x0590, 0x05FF, 0x0600, 0x06FF, 0x0900, 0x097F, 0x1E00,
                                   0x1EFF, 0x2000, 0x22FF, 0x25A0, 0x25FF, 0x2600, 0x26FF, 0x2713, 0x2718,
                                   0x3000, 0x30FF, 0xFB50, 0xFDFF, 0xFE70, 0xFEFF, 0xFF00, 0xFFEF, 0};

struct Needs {
  std::mutex mu;
  std::vector<char32_t> wanted;  // sorted, each once
  std::vector<uint32_t> uses;    // of each wanted one, in the text that first had it
  std::vector<uint32_t> noted;   // of each wanted one, the count of noting calls when it came
  uint32_t calls = 0;            // noting calls that brought characters
  bool fresh = false;            // gained one since the last build began
};
Needs& needs() {
  static Needs* n = new Needs();  // outlives every thread that builds
  return *n;
}
// Window thread only: each missing character is noted once, so one that no
// face has does not start a build every frame.
std::unordered_set<char32_t>& noted() {
  static auto* s = new std::unordered_set<char32_t>();
  return *s;
}

struct Wanted {
  std::vector<char32_t> chars;  // sorted
  std::vector<uint32_t> uses, noted;
};

// The noted characters, and marks a build as begun.
Wanted take_wanted() {
  std::lock_guard lock(needs().mu);
  needs().fresh = false;
  return {needs().wanted, needs().uses, needs().noted};
}

ImVector<ImWchar> ranges_of(const std::vector<char32_t>& chars) {
  ImFontGlyphRangesBuilder b;
  b.AddChar(kMissingGlyph);
  for (char32_t c : chars) b.AddChar(ImWchar(c));
  ImVector<ImWchar> out;
  b.BuildRanges(&out);
  return out;
}

// The glyphs the fallback faces add for the noted characters go into every
// font: what they take of the texture is held to this many pixels, reckoned
// at a square of the font's size a glyph (more than a glyph takes), so that
// the texture stays well inside the largest one the builder can pack (4096
// by 32768) and the ones graphics drivers take. Beyond it the characters
// the text uses most are kept; the rest are drawn as the box.
constexpr double kNotedGlyphArea = 4096.0 * 16384.0;

ImVector<ImWchar> joined_ranges(const ImWchar* a, const ImVector<ImWchar>& b) {
  ImFontGlyphRangesBuilder builder;
  builder.AddRanges(a);
  if (!b.empty()) builder.AddRanges(b.Data);
  ImVector<ImWchar> out;
  builder.BuildRanges(&out);
  return out;
}

// Fallback faces are merged into the fonts that show the user's own text
// (titles, notes, answers); small captions and headings keep Plex alone.
bool takes_fallbacks(int variant, float size) {
  if (variant == Italic || variant == MediumItalic || variant == SemiBoldItalic) return false;
  return size == 12 || size == 13 || size == 14;
}

std::vector<uint8_t> read_whole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

bool is_cjk(const std::string& key) { return key == "yahei" || key == "yu-gothic" || key == "malgun"; }

// The box for characters no face has, when no face draws U+25A1 either
// (Plex has none, and the quick set has nothing else): an outline of our
// own, standing on the baseline like a capital letter.
struct DrawnBox {
  int rect = -1;  // the atlas's custom rectangle
  int stroke = 1;
};

DrawnBox add_box(ImFontAtlas& atlas, ImFont* font, float size) {
  const int w = std::max(3, int(std::lround(size * 0.5f)));
  const int h = std::max(4, int(std::lround(size * 0.62f)));
  const float left = std::round(size * 0.1f);
  // Plex's ascent is 1.025 em: the box ends on the baseline.
  const float top = std::round(size * 1.025f) - float(h);
  DrawnBox box;
  box.rect = atlas.AddCustomRectFontGlyph(font, kMissingGlyph, w, h, float(w) + 2 * left, ImVec2(left, top));
  box.stroke = std::max(1, int(std::lround(size / 14)));
  return box;
}

void paint_boxes(ImFontAtlas& atlas, const std::vector<DrawnBox>& boxes) {
  unsigned char* pixels = atlas.TexPixelsAlpha8;
  if (!pixels) return;
  for (const DrawnBox& b : boxes) {
    const ImFontAtlasCustomRect* r = atlas.GetCustomRectByIndex(b.rect);
    if (!r || !r->IsPacked()) continue;
    for (int y = 0; y < r->Height; ++y)
      for (int x = 0; x < r->Width; ++x) {
        const bool edge = x < b.stroke || y < b.stroke || x >= r->Width - b.stroke || y >= r->Height - b.stroke;
        pixels[size_t(r->Y + y) * size_t(atlas.TexWidth) + size_t(r->X + x)] = edge ? 0xFF : 0x00;
      }
  }
}

struct LoadedFallback {
  std::string key;
  std::filesystem::path file;
  std::shared_ptr<const std::vector<uint8_t>> bytes;  // shared by the faces of one collection
  int index = 0;
};

}  // namespace

const std::vector<std::string>& fallback_keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (const auto& r : kRoles) k.emplace_back(r.key);
    return k;
  }();
  return keys;
}

const std::vector<float>& atlas_sizes() { return kSizes; }

std::vector<FallbackFace> find_fallback_faces() {
  std::vector<FallbackFace> faces;
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (!config) return faces;
  for (const auto& role : kRoles) {
    FcPattern* pat = FcPatternCreate();
    FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>(role.family));
    FcPatternAddInteger(pat, FC_WEIGHT, FC_WEIGHT_REGULAR);
    FcPatternAddInteger(pat, FC_SLANT, FC_SLANT_ROMAN);
    FcConfigSubstitute(config, pat, FcMatchPattern);
    FcDefaultSubstitute(pat);
    FcResult res = FcResultNoMatch;
    FcPattern* match = FcFontMatch(config, pat, &res);
    if (match) {
      FcChar8* family = nullptr;
      FcChar8* file = nullptr;
      int index = 0;
      // fontconfig always offers some face; only the named one fills the role.
      if (FcPatternGetString(match, FC_FAMILY, 0, &family) == FcResultMatch &&
          std::strcmp(reinterpret_cast<const char*>(family), role.family) == 0 &&
          FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
        FcPatternGetInteger(match, FC_INDEX, 0, &index);
        faces.push_back({role.key, reinterpret_cast<const char*>(file), index});
      }
      FcPatternDestroy(match);
    }
    FcPatternDestroy(pat);
  }
  // Noted characters that no role's face has: the installed face that has
  // each (Noto first, as fontconfig's order has it).
  std::vector<char32_t> wanted;
  {
    std::lock_guard lock(needs().mu);
    wanted = needs().wanted;
  }
  std::vector<FcCharSet*> covers;
  auto covered = [&](char32_t c) {
    for (FcCharSet* cs : covers)
      if (FcCharSetHasChar(cs, c)) return true;
    return false;
  };
  auto coverage_of = [&](const std::filesystem::path& file, int index) {
    int count = 0;
    FcBlanks* blanks = nullptr;
    if (FcPattern* p = FcFreeTypeQuery(reinterpret_cast<const FcChar8*>(file.c_str()), index, blanks, &count)) {
      FcCharSet* cs = nullptr;
      if (FcPatternGetCharSet(p, FC_CHARSET, 0, &cs) == FcResultMatch) covers.push_back(FcCharSetCopy(cs));
      FcPatternDestroy(p);
    }
  };
  if (!wanted.empty())
    for (const FallbackFace& f : faces) coverage_of(f.file, f.index);
  for (char32_t c : wanted) {
    if (covered(c)) continue;
    FcPattern* pat = FcPatternCreate();
    FcCharSet* cs = FcCharSetCreate();
    FcCharSetAddChar(cs, c);
    FcPatternAddCharSet(pat, FC_CHARSET, cs);
    FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>("Noto Sans"));
    FcConfigSubstitute(config, pat, FcMatchPattern);
    FcDefaultSubstitute(pat);
    FcResult res = FcResultNoMatch;
    if (FcFontSet* set = FcFontSort(config, pat, FcFalse, nullptr, &res)) {
      for (int i = 0; i < set->nfont; ++i) {
        FcCharSet* has = nullptr;
        FcChar8* file = nullptr;
        int index = 0;
        if (FcPatternGetCharSet(set->fonts[i], FC_CHARSET, 0, &has) != FcResultMatch || !FcCharSetHasChar(has, c))
          continue;
        if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &file) != FcResultMatch) continue;
        FcPatternGetInteger(set->fonts[i], FC_INDEX, 0, &index);
        const std::string key =
            std::string(kFoundKey) + reinterpret_cast<const char*>(file) + "#" + std::to_string(index);
        // Colour bitmap faces cannot be rasterised at the window's sizes.
        FcBool scalable = FcTrue, color = FcFalse;
        FcPatternGetBool(set->fonts[i], FC_SCALABLE, 0, &scalable);
        FcPatternGetBool(set->fonts[i], FC_COLOR, 0, &color);
        if (!scalable || color) continue;
        faces.push_back({key, reinterpret_cast<const char*>(file), index});
        covers.push_back(FcCharSetCopy(has));
        break;
      }
      FcFontSetDestroy(set);
    }
    FcCharSetDestroy(cs);
    FcPatternDestroy(pat);
  }
  for (FcCharSet* cs : covers) FcCharSetDestroy(cs);
  FcConfigDestroy(config);
  return faces;
}

void need_glyphs(const ImFont* font, std::string_view text) {
  if (!font) return;
  // The characters this text is the first to note, with how often it has
  // them: the font set keeps the most used when it cannot hold them all.
  std::unordered_map<char32_t, uint32_t> fresh;
  for (size_t pos = 0; pos < text.size();) {
    // Fields are looked at every frame, megabytes of notes too: runs of
    // ASCII, which every font holds, are passed over eight bytes at a time.
    uint64_t word = 0;
    while (pos + sizeof word <= text.size() &&
           (std::memcpy(&word, text.data() + pos, sizeof word), (word & 0x8080808080808080ull) == 0))
      pos += sizeof word;
    if (pos >= text.size()) break;
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const char32_t c = unicode::next_code_point(text, pos);
    if (c > IM_UNICODE_CODEPOINT_MAX || font->FindGlyphNoFallback(ImWchar(c))) continue;
    if (noted().insert(c).second) {
      fresh.emplace(c, 1);
    } else if (!fresh.empty()) {
      if (auto f = fresh.find(c); f != fresh.end()) ++f->second;
    }
  }
  if (fresh.empty()) return;
  std::vector<std::pair<char32_t, uint32_t>> added(fresh.begin(), fresh.end());
  std::sort(added.begin(), added.end());
  std::lock_guard lock(needs().mu);
  Needs& n = needs();
  const uint32_t call = ++n.calls;
  std::vector<char32_t> chars;
  std::vector<uint32_t> uses, when;
  chars.reserve(n.wanted.size() + added.size());
  uses.reserve(chars.capacity());
  when.reserve(chars.capacity());
  size_t i = 0, j = 0;
  while (i < n.wanted.size() || j < added.size()) {
    if (j == added.size() || (i < n.wanted.size() && n.wanted[i] < added[j].first)) {
      chars.push_back(n.wanted[i]);
      uses.push_back(n.uses[i]);
      when.push_back(n.noted[i++]);
    } else {
      chars.push_back(added[j].first);
      uses.push_back(added[j++].second);
      when.push_back(call);
    }
  }
  n.wanted = std::move(chars);
  n.uses = std::move(uses);
  n.noted = std::move(when);
  n.fresh = true;
}

bool glyphs_wanted() {
  std::lock_guard lock(needs().mu);
  return needs().fresh;
}

std::vector<char32_t> wanted_glyphs() {
  std::lock_guard lock(needs().mu);
  return needs().wanted;
}

std::vector<std::string> InstalledFonts::family_keys(Family family) const {
  std::vector<std::string> keys;
  switch (family) {
    case Family::Proportional:
      keys = {"plex-sans"};
      break;
    case Family::Monospace:
      keys = {"plex-mono", "plex-sans"};
      break;
    case Family::Medium:
      keys = {"plex-sans-500"};
      break;
    case Family::SemiBold:
      keys = {"plex-sans-600"};
      break;
  }
  keys.insert(keys.end(), fallbacks.begin(), fallbacks.end());
  return keys;
}

InstalledFonts install_fonts(ImFontAtlas& atlas, const std::vector<FallbackFace>& faces, GlyphSet set, float scale) {
  static const ImWchar kQuickRanges[] = {0x0020, 0x007E, 0x00B7, 0x00B7, 0x2013, 0x2014, 0x2018, 0x201D,
                                         0x2022, 0x2022, 0x2026, 0x2026, 0x25A1, 0x25A1, 0};
  const bool quick = set == GlyphSet::Quick;
  const ImWchar* plex_ranges = quick ? kQuickRanges : kPlexRanges;
  InstalledFonts installed;
  if (!atlas.FontBuilderIO) atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  std::vector<LoadedFallback> loaded;
  std::vector<std::string> keys = fallback_keys();
  for (const auto& face : faces)
    if (std::string_view(face.key).substr(0, kFoundKey.size()) == kFoundKey) keys.push_back(face.key);
  for (const auto& key : keys) {
    if (quick) break;
    for (const auto& face : faces) {
      if (face.key != key) continue;
      // The CJK roles are faces of one collection file: it is read once.
      std::shared_ptr<const std::vector<uint8_t>> bytes;
      for (const LoadedFallback& l : loaded)
        if (l.file == face.file) bytes = l.bytes;
      if (!bytes) bytes = std::make_shared<const std::vector<uint8_t>>(read_whole(face.file));
      if (bytes->empty()) break;
      loaded.push_back({key, face.file, std::move(bytes), face.index});
      installed.fallbacks.push_back(key);
      break;
    }
  }
  // The characters the text has needed so far, and the box for those no
  // face has (drawn by a face when one has it).
  Wanted w;
  if (!quick) w = take_wanted();
  std::vector<char32_t>& chars = w.chars;
  const auto box_at = std::lower_bound(chars.begin(), chars.end(), char32_t(kMissingGlyph));
  const size_t box = size_t(box_at - chars.begin());
  if (box_at == chars.end() || *box_at != kMissingGlyph) {
    chars.insert(box_at, kMissingGlyph);
    w.uses.insert(w.uses.begin() + std::ptrdiff_t(box), 0);
    w.noted.insert(w.noted.begin() + std::ptrdiff_t(box), 0);
  }
  w.uses[box] = UINT32_MAX;
  // Each face merges into the fonts of every size only the characters it is
  // the first to have (Plex before them all): a font then holds the few
  // faces its text needs, not every face installed.
  constexpr int kNoFace = -2, kPlex = -1;
  std::vector<int> owner(chars.size(), kNoFace);
  if (!quick) {
    FT_Library ft = nullptr;
    if (FT_Init_FreeType(&ft) == 0) {
      const auto claim = [&](const uint8_t* data, size_t size, int index, int who) {
        FT_Face face = nullptr;
        if (FT_New_Memory_Face(ft, data, FT_Long(size), index, &face) != 0) return;
        for (size_t j = 0; j < chars.size(); ++j)
          if (owner[j] == kNoFace && FT_Get_Char_Index(face, FT_ULong(chars[j])) != 0) owner[j] = who;
        FT_Done_Face(face);
      };
      const auto regular = assets::plex_sans_regular();
      claim(regular.data(), regular.size(), 0, kPlex);
      for (size_t i = 0; i < loaded.size(); ++i)
        claim(loaded[i].bytes->data(), loaded[i].bytes->size(), loaded[i].index, int(i));
      FT_Done_FreeType(ft);
    }
  }
  // The fallbacks' characters the texture has room for: the most used
  // first, and of those used as often, the latest noted (the text on screen
  // now, rather than one drawn long ago).
  std::vector<bool> kept(chars.size(), true);
  {
    double per_char = 0;
    for (float size : kSizes) per_char += std::pow(double(size) + 2.0 * atlas.TexGlyphPadding, 2.0);
    per_char *= double(int(VariantCount));
    std::vector<size_t> order;
    for (size_t j = 0; j < chars.size(); ++j)
      if (owner[j] >= 0) order.push_back(j);
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
      return w.uses[x] != w.uses[y] ? w.uses[x] > w.uses[y] : w.noted[x] > w.noted[y];
    });
    const size_t room = size_t(kNotedGlyphArea / per_char);
    for (size_t k = room; k < order.size(); ++k) kept[order[k]] = false;
    if (order.size() > room)
      log::get("theme")->info(
          "the font set holds the {} most used of {} characters it was asked for; the other {} "
          "are drawn as boxes",
          room, order.size(), order.size() - room);
  }
  std::vector<char32_t> shown;
  std::vector<std::vector<char32_t>> owned(loaded.size());
  for (size_t j = 0; j < chars.size(); ++j) {
    if (!kept[j] || (owner[j] == kNoFace && j != box)) continue;
    shown.push_back(chars[j]);
    if (owner[j] >= 0) owned[size_t(owner[j])].push_back(chars[j]);
  }
  const ImVector<ImWchar> wanted = ranges_of(shown);
  std::vector<ImVector<ImWchar>> own(loaded.size());
  for (size_t i = 0; i < loaded.size(); ++i)
    if (!owned[i].empty()) {
      ImFontGlyphRangesBuilder b;
      for (char32_t c : owned[i]) b.AddChar(ImWchar(c));
      b.BuildRanges(&own[i]);
    }
  const bool face_has_box = owner[box] != kNoFace;
  const ImVector<ImWchar> plex_wanted = joined_ranges(plex_ranges, wanted);
  const ImVector<ImWchar> fallback_wanted = joined_ranges(kFallbackRanges, wanted);
  std::vector<DrawnBox> boxes;
  ImVector<ImWchar> cjk;
  {
    ImFontGlyphRangesBuilder b;
    b.AddRanges(fallback_wanted.Data);
    b.AddRanges(atlas.GetGlyphRangesChineseSimplifiedCommon());
    b.BuildRanges(&cjk);
  }

  auto plex = [](int variant) {
    switch (variant) {
      case Italic:
        return assets::plex_sans_italic();
      case Medium:
      case MediumItalic:
        return assets::plex_sans_medium();
      case SemiBold:
      case SemiBoldItalic:
        return assets::plex_sans_semibold();
      case Mono:
        return assets::plex_mono_regular();
      default:
        return assets::plex_sans_regular();
    }
  };
  // A source the atlas does not own it copies, once per font: the CJK
  // collection alone is 19 MB, taken by dozens of fonts. Marked as owned,
  // the sources are read where they are (the embedded faces and `loaded`,
  // which outlive the build) and handed back as not owned before the atlas
  // would free them.
  const int first_source = atlas.ConfigData.Size;
  for (int v = 0; v < VariantCount; ++v) {
    for (float logical : kSizes) {
      const float size = logical * scale;  // in the screen's pixels
      auto bytes = plex(v);
      ImFontConfig cfg;
      cfg.FontDataOwnedByAtlas = true;
      cfg.OversampleH = 1;
      cfg.OversampleV = 1;
      cfg.FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;
      // No real italic exists at 500 and 600: those are slanted by the builder.
      if (v == MediumItalic || v == SemiBoldItalic) cfg.FontBuilderFlags |= ImGuiFreeTypeBuilderFlags_Oblique;
      std::snprintf(cfg.Name, sizeof cfg.Name, "plex-%d@%g", v, logical);
      ImFont* made = atlas.AddFontFromMemoryTTF(const_cast<uint8_t*>(bytes.data()), int(bytes.size()), size, &cfg,
                                                plex_wanted.Data);
      // A character no face has shows as a box, unlike any typed one.
      if (made) {
        made->FallbackChar = kMissingGlyph;
        if (!face_has_box) boxes.push_back(add_box(atlas, made, size));
      }
      if (v == Mono && !quick) {
        // Monospace falls back to Plex Sans before the system faces.
        auto sans = assets::plex_sans_regular();
        ImFontConfig m;
        m.MergeMode = true;
        m.FontDataOwnedByAtlas = true;
        m.OversampleH = m.OversampleV = 1;
        atlas.AddFontFromMemoryTTF(const_cast<uint8_t*>(sans.data()), int(sans.size()), size, &m, plex_wanted.Data);
      }
      // Every font takes what the text needed; those of the user's own text
      // at the common sizes take the scripts' common sets as well.
      const bool common = takes_fallbacks(v, logical);
      for (size_t i = 0; i < loaded.size(); ++i) {
        if (!common && own[i].empty()) continue;
        ImFontConfig m;
        m.MergeMode = true;
        m.FontNo = loaded[i].index;
        m.FontDataOwnedByAtlas = true;
        m.OversampleH = m.OversampleV = 1;
        const ImWchar* ranges = !common ? own[i].Data : is_cjk(loaded[i].key) ? cjk.Data : fallback_wanted.Data;
        atlas.AddFontFromMemoryTTF(const_cast<uint8_t*>(loaded[i].bytes->data()), int(loaded[i].bytes->size()), size,
                                   &m, ranges);
      }
    }
  }
  atlas.Build();
  for (ImFont* f : atlas.Fonts) f->Scale = 1.0f / scale;
  paint_boxes(atlas, boxes);
  for (int i = first_source; i < atlas.ConfigData.Size; ++i) {
    atlas.ConfigData[i].FontDataOwnedByAtlas = false;
    atlas.ConfigData[i].FontData = nullptr;
  }
  atlas.ClearInputData();
  return installed;
}

namespace {

struct EarlyAtlas {
  Thread thread;
  ImFontAtlas* atlas = nullptr;  // written by the thread, read after the join
};
EarlyAtlas g_early;

}  // namespace

float atlas_scale(const ImFontAtlas& atlas) {
  if (atlas.Fonts.Size == 0 || atlas.Fonts[0]->Scale <= 0) return 1.0f;
  return 1.0f / atlas.Fonts[0]->Scale;
}

void begin_quick_atlas(float (*scale)()) {
  auto started = spawn_joinable("quick-fonts", [scale] {
    ImFontAtlas* atlas = IM_NEW(ImFontAtlas)();
    install_fonts(*atlas, {}, GlyphSet::Quick, scale ? scale() : 1.0f);
    // The renderer uploads RGBA: converting here takes the conversion (and
    // the page faults of its buffer) off the first frame.
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    atlas->GetTexDataAsRGBA32(&pixels, &width, &height);
    log::get("theme")->debug("quick font set: {}x{} texture", width, height);
    g_early.atlas = atlas;
  });
  if (started) g_early.thread = std::move(*started);
}

ImFontAtlas* take_quick_atlas() {
  if (!g_early.thread.joinable()) return nullptr;
  g_early.thread.join();
  return std::exchange(g_early.atlas, nullptr);
}

ResolvedFont font(const FontSpec& spec) {
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  int variant = Regular;
  switch (spec.family) {
    case Family::Proportional:
      variant = spec.italic ? Italic : Regular;
      break;
    case Family::Medium:
      variant = spec.italic ? MediumItalic : Medium;
      break;
    case Family::SemiBold:
      variant = spec.italic ? SemiBoldItalic : SemiBold;
      break;
    case Family::Monospace:
      variant = Mono;
      break;
  }
  size_t best = 0;
  for (size_t i = 1; i < kSizes.size(); ++i)
    if (std::fabs(kSizes[i] - spec.size) < std::fabs(kSizes[best] - spec.size)) best = i;
  size_t index = size_t(variant) * kSizes.size() + best;
  if (index >= size_t(atlas->Fonts.Size)) return {ImGui::GetFont(), spec.size};
  return {atlas->Fonts[int(index)], spec.size};
}

}  // namespace brindlemark::theme
