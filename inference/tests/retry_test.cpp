#include "inference/download/retry.h"

#include <gtest/gtest.h>

using namespace brindlemark;
using namespace brindlemark::download;
using std::chrono::milliseconds;

TEST(Retry, FourFailuresInARowWithoutProgressEndIt) {
  struct Step {
    bool progressed;
    std::optional<milliseconds> asked;
    std::optional<milliseconds> wait;  // none: give up
    bool stalled = false;
  };
  const std::vector<Step> steps = {
      {false, {}, milliseconds(500)},
      {false, {}, milliseconds(1000)},
      {true, {}, milliseconds(500)},  // progress starts the count afresh
      {false, {}, milliseconds(1000)},
      {false, milliseconds(30000), milliseconds(30000)},  // as the server asks
      {true, milliseconds(600000), milliseconds(60000)},  // at most a minute
      {false, milliseconds(0), milliseconds(1000)},       // never less than the back-off
      {false, milliseconds(200), milliseconds(1500)},
      {false, {}, std::nullopt},
  };
  // A quiet server is asked again only after an attempt that brought the
  // file forward; a quiet attempt without progress ends it, first or not.
  const std::vector<Step> quiet = {
      {true, {}, milliseconds(500), true},
      {false, {}, milliseconds(1000)},
      {false, {}, std::nullopt, true},
  };
  for (const auto& row : {steps, quiet, std::vector<Step>{{false, {}, std::nullopt, true}}}) {
    RetryPolicy policy;
    for (size_t i = 0; i < row.size(); ++i) {
      SCOPED_TRACE(i);
      auto f = AttemptFailure::again(ModelError::backend("x"));
      f.progressed = row[i].progressed;
      f.asked_wait = row[i].asked;
      f.stalled = row[i].stalled;
      EXPECT_EQ(policy.after(f), row[i].wait);
    }
  }
}

TEST(Retry, RetryAfterInSecondsOrAsADate) {
  // Sun, 06 Nov 1994 08:49:37 GMT
  const auto now = std::chrono::system_clock::from_time_t(784111777);
  const struct {
    const char* value;
    std::optional<milliseconds> wait;
  } cases[] = {
      {"2", milliseconds(2000)},
      {" 120 ", milliseconds(120000)},
      {"0", milliseconds(0)},
      {"99999999999999999999", milliseconds(3600000)},  // far beyond the cap: read as long
      {"Sun, 06 Nov 1994 08:50:07 GMT", milliseconds(30000)},
      {"Sunday, 06-Nov-94 08:50:07 GMT", milliseconds(30000)},
      {"Sun Nov  6 08:50:07 1994", milliseconds(30000)},
      {"Sun, 06 Nov 1994 08:00:00 GMT", milliseconds(0)},  // already past
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"Sun, 06 Nov 1994 08:50:07 GMT trailing", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(retry_after_wait(c.value, now), c.wait) << '"' << c.value << '"';
}
