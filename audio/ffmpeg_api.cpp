#include "audio/ffmpeg_api.h"

#include "audio/shared_library.h"

namespace brindlemark {

namespace {

struct Loaded {
  FfmpegApi api;
  bool ok = false;
  std::string error;
};

// The major versions the program was built against (the sonames below):
// another major version changes the structures it reads.
Loaded load() {
  Loaded out;
  auto libs = SharedLibraries::open({"libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR),
                                     "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR),
                                     "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR)});
  if (!libs) {
    out.error = "the audio decoder (FFmpeg) couldn't be loaded: " + libs.error();
    return out;
  }
#define BM_FFMPEG_FIND(name)                                                       \
  out.api.name = reinterpret_cast<decltype(out.api.name)>(libs->find(#name));      \
  if (!out.api.name) {                                                             \
    out.error = "the audio decoder (FFmpeg) couldn't be loaded: it has no " #name; \
    return out;                                                                    \
  }
  BM_FFMPEG_FUNCTIONS(BM_FFMPEG_FIND)
#undef BM_FFMPEG_FIND
  out.ok = true;
  return out;
}

const Loaded& loaded() {
  static const Loaded l = load();
  return l;
}

}  // namespace

const FfmpegApi* ffmpeg_api() {
  const Loaded& l = loaded();
  return l.ok ? &l.api : nullptr;
}

const std::string& ffmpeg_load_error() { return loaded().error; }

}  // namespace brindlemark
