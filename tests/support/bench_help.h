// The one option every benchmark takes: --help (or -h) prints what it
// takes and ends the run before anything is measured.
//
//   int main(int argc, char** argv) {
//     if (asked_for_help(argc, argv, "usage: bench_x [runs]\n")) return 0;
#pragma once

#include <cstdio>
#include <cstring>

namespace brindlemark {

inline bool asked_for_help(int argc, char** argv, const char* usage) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(usage, stdout);
      return true;
    }
  return false;
}

}  // namespace brindlemark
