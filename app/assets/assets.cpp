/*
 * Gives out read-only views of linked-in bytes, copying nothing, so the spans stay valid for the
 * whole run.
 */
#include "app/assets/assets.h"

// The size is the distance between the two symbols, so the end symbol must sit just past the last
// byte; C linkage keeps both names unmangled for the linker.
#define BM_ASSET(fn, sym)                                          \
  extern "C" const uint8_t bm_asset_##sym[];                       \
  extern "C" const uint8_t bm_asset_##sym##_end[];                 \
  std::span<const uint8_t> fn() {                                  \
    return {bm_asset_##sym, size_t(bm_asset_##sym##_end - bm_asset_##sym)}; \
  }

namespace brindlemark::assets {

BM_ASSET(icon_png, icon)
BM_ASSET(plex_sans_regular, plex_sans_regular)
BM_ASSET(plex_sans_medium, plex_sans_medium)
BM_ASSET(plex_sans_semibold, plex_sans_semibold)
BM_ASSET(plex_sans_italic, plex_sans_italic)
BM_ASSET(plex_mono_regular, plex_mono_regular)

}  // namespace brindlemark::assets
