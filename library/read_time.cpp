/*
 * Keeps one deadline per thread, which a ReadTimer sets while it lives and readers poll through
 * read_time_passed.
 */
#include "library/read_time.h"

#include <cstdint>

namespace brindlemark {

namespace {

using Clock = std::chrono::steady_clock;

thread_local Clock::time_point t_deadline = Clock::time_point::max();
thread_local uint32_t t_calls = 0;
thread_local bool t_passed = false;

}  // namespace

ReadTimer::ReadTimer(std::chrono::milliseconds limit) : previous_(t_deadline) {
  t_deadline = Clock::now() + limit;
  t_passed = false;
  t_calls = 0;
}

ReadTimer::~ReadTimer() {
  // Gives an outer timer its deadline back, so nested timers must end innermost first.
  t_deadline = previous_;
  t_passed = false;
}

bool read_time_passed() {
  if (t_passed) return true;
  // Calls 1 to 255 stop here; at 256 the low byte is zero and the clock is read.
  if (t_deadline == Clock::time_point::max() || (++t_calls & 0xFF) != 0) return false;
  t_passed = Clock::now() >= t_deadline;
  return t_passed;
}

}  // namespace brindlemark
