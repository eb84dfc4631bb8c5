// What every benchmark prints beside its figures: elapsed seconds, and the
// load average, so a figure taken on a busy machine says so.
#pragma once

#include <chrono>
#include <fstream>
#include <string>

namespace brindlemark {

inline double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// "/proc/loadavg"'s first three fields: the 1, 5 and 15 minute averages.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace brindlemark
