// Files kept inside the executable: the window icon and the fonts.
#pragma once

#include <cstdint>
#include <span>

namespace brindlemark::assets {

std::span<const uint8_t> icon_png();           // 256x256 RGBA PNG
std::span<const uint8_t> plex_sans_regular();  // TrueType (unpacked from WOFF at build time)
std::span<const uint8_t> plex_sans_medium();
std::span<const uint8_t> plex_sans_semibold();
std::span<const uint8_t> plex_sans_italic();
std::span<const uint8_t> plex_mono_regular();

}  // namespace brindlemark::assets
