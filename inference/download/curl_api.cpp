#include "inference/download/curl_api.h"

namespace brindlemark::download {

namespace {

// The soname of the ABI the program was built against (libcurl 7 and 8
// both keep it).
const LoadedTable<CurlApi>& loaded() {
  static const auto l = load_table<CurlApi>({"libcurl.so.4"}, "the download library (libcurl)",
                                            [](const SharedLibraries& libs, CurlApi& table) -> const char* {
                                              BM_CURL_FUNCTIONS(BM_FIND_FUNCTION)
                                              return nullptr;
                                            });
  return l;
}

}  // namespace

const CurlApi* curl_api() { return loaded().get(); }

const std::string& curl_load_error() { return loaded().error; }

}  // namespace brindlemark::download
