/*
 * Loads libpulse on the first call and keeps the function table, or the reason it failed, for the
 * rest of the process; pulse_api and pulse_load_error read the same stored result.
 */
#include "audio/pulse_api.h"

namespace brindlemark {

namespace {

const LoadedTable<PulseApi>& loaded() {
  static const auto l = load_table<PulseApi>({"libpulse.so.0"}, "the sound server's client library (libpulse)",
                                             [](const SharedLibraries& libs, PulseApi& table) -> const char* {
                                               BM_PULSE_FUNCTIONS(BM_FIND_FUNCTION)
                                               return nullptr;
                                             });
  return l;
}

}  // namespace

const PulseApi* pulse_api() { return loaded().get(); }

const std::string& pulse_load_error() { return loaded().error; }

}  // namespace brindlemark
