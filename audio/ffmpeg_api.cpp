/*
 * Two function tables, one for decoding and one for resampling, are each filled by the first call
 * to either of their accessors and kept in a function-local static. Pointer and error text come
 * from the same stored result, so a failed load is remembered too, not tried again.
 */
#include "audio/ffmpeg_api.h"

namespace brindlemark {

namespace {

// The sonames carry the major versions the program was built against:
// another major version changes the structures it reads.
const LoadedTable<FfmpegApi>& loaded() {
  // AV_STRINGIFY expands the macro before quoting it: a major version of 58 gives
  // "libavutil.so.58".
  static const auto l = load_table<FfmpegApi>(
      {"libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR), "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR),
       "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR)},
      "the audio decoder (FFmpeg)", [](const SharedLibraries& libs, FfmpegApi& table) -> const char* {
        // The list that declares the table's members also drives the lookup, so a name added there
        // needs no change here.
        BM_FFMPEG_FUNCTIONS(BM_FIND_FUNCTION)
        return nullptr;
      });
  return l;
}

// Kept apart from loaded(), so a missing codec or container library doesn't stop resampling.
const LoadedTable<SwrApi>& loaded_swr() {
  static const auto l = load_table<SwrApi>({"libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR),
                                            "libswresample.so." AV_STRINGIFY(LIBSWRESAMPLE_VERSION_MAJOR)},
                                           "the resampler (FFmpeg's libswresample)",
                                           [](const SharedLibraries& libs, SwrApi& table) -> const char* {
                                             BM_SWR_FUNCTIONS(BM_FIND_FUNCTION)
                                             return nullptr;
                                           });
  return l;
}

}  // namespace

const SwrApi* swr_api() { return loaded_swr().get(); }

// Asking for the error first also triggers the load; the reference stays valid until static
// destruction.
const std::string& swr_load_error() { return loaded_swr().error; }

const FfmpegApi* ffmpeg_api() { return loaded().get(); }

const std::string& ffmpeg_load_error() { return loaded().error; }

}  // namespace brindlemark
