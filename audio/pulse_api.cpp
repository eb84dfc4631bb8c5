#include "audio/pulse_api.h"

#include "audio/shared_library.h"

namespace brindlemark {

namespace {

struct Loaded {
  PulseApi api;
  bool ok = false;
  std::string error;
};

Loaded load() {
  Loaded out;
  auto libs = SharedLibraries::open({"libpulse.so.0"});
  if (!libs) {
    out.error = "the sound server's client library (libpulse) couldn't be loaded: " + libs.error();
    return out;
  }
#define BM_PULSE_FIND(name)                                                                          \
  out.api.name = reinterpret_cast<decltype(out.api.name)>(libs->find(#name));                        \
  if (!out.api.name) {                                                                               \
    out.error = "the sound server's client library (libpulse) couldn't be loaded: it has no " #name; \
    return out;                                                                                      \
  }
  BM_PULSE_FUNCTIONS(BM_PULSE_FIND)
#undef BM_PULSE_FIND
  out.ok = true;
  return out;
}

const Loaded& loaded() {
  static const Loaded l = load();
  return l;
}

}  // namespace

const PulseApi* pulse_api() {
  const Loaded& l = loaded();
  return l.ok ? &l.api : nullptr;
}

const std::string& pulse_load_error() { return loaded().error; }

}  // namespace brindlemark
