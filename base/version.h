#pragma once

#include <string_view>

namespace brindlemark {

// The program's version, set once as the build's project version: what
// --version prints, the Settings footer, the facts the chat knows and the
// downloads' User-Agent all read it here.
std::string_view program_version();

}  // namespace brindlemark
