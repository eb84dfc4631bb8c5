#include "audio/ffmpeg_api.h"

#include <dlfcn.h>

#include <iterator>

namespace brindlemark {

namespace {

struct Loaded {
  FfmpegApi api;
  bool ok = false;
  std::string error;
};

// The major versions the program was built against: another major version
// changes the structures it reads.
const char* const kLibraries[] = {
    "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR),
    "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR),
    "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR),
};

Loaded load() {
  Loaded out;
  void* handles[std::size(kLibraries)] = {};
  for (size_t i = 0; i < std::size(kLibraries); ++i) {
    // Kept open for the life of the process: decoders may run at any time.
    handles[i] = dlopen(kLibraries[i], RTLD_NOW | RTLD_LOCAL);
    if (!handles[i]) {
      const char* why = dlerror();
      out.error = std::string("the audio decoder (FFmpeg) couldn't be loaded: ") + (why ? why : kLibraries[i]);
      return out;
    }
  }
  auto find = [&](const char* name) -> void* {
    for (void* h : handles)
      if (void* sym = dlsym(h, name)) return sym;
    return nullptr;
  };
#define BM_FFMPEG_FIND(name)                                                       \
  out.api.name = reinterpret_cast<decltype(out.api.name)>(find(#name));            \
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
