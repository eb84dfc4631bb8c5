// What the test command started for the tests: the private X server and
// the private sound server. A test that needs one calls the matching
// REQUIRE macro, which fails the test naming the missing service.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace brindlemark::testing {

inline bool service_running(const char* var) {
  const char* v = std::getenv(var);
  return v && std::string(v) == "running";
}

inline std::string env_or(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  return v && *v ? v : fallback;
}

}  // namespace brindlemark::testing

#define BM_REQUIRE_X_SERVER()                                                               \
  do {                                                                                      \
    if (!::brindlemark::testing::service_running("BM_TEST_X_SERVER"))                       \
      FAIL() << "the X server (Xvfb) is not running: start the tests with scripts/run-tests"; \
  } while (0)

#define BM_REQUIRE_SOUND_SERVER()                                                                 \
  do {                                                                                            \
    if (!::brindlemark::testing::service_running("BM_TEST_SOUND_SERVER"))                         \
      FAIL() << "the sound server (PulseAudio) is not running: start the tests with scripts/run-tests"; \
  } while (0)
