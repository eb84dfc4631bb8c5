// A command's standard output, for tests that drive outside tools
// (xdotool, pactl, import). The commands are the tests' own texts.
//
//   std::string windows = testing::run_capture("xdotool search --name Brindlemark");
#pragma once

#include <array>
#include <cstdio>
#include <string>

namespace brindlemark::testing {

inline std::string run_capture(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

}  // namespace brindlemark::testing
