// When a failed request is made again, and after how long: one policy for
// every request of a download, the hub's listing and the files alike.
//
// An attempt that failed is made again until four attempts in a row have
// made no progress; an attempt that took its file past the most bytes it
// ever held starts the count afresh, so a link that drops every few hundred
// megabytes still finishes a large file in one call, while one that starts
// again from byte 0 and breaks off at the same place ends. A server that
// went quiet (no headers, nothing, or a trickle for the whole low-speed
// window) is asked again only when that attempt brought the file forward:
// a quiet attempt costs a whole window, and four of them would keep the
// user looking at a bar that does not move for minutes. The wait before
// the next attempt is 0.5 s after the first failure of a row, 1 s after the
// second, 1.5 s after the third; a server that answers 429 or 503 with
// Retry-After (seconds or an HTTP date) is waited for as it asks, up to a
// minute, but never less than that back-off. Every wait ends early at the
// cancel flag.
//
//   auto failed = with_retries(settings, cancel, [&] { return attempt(); },
//                              [&](const ModelError& e) { return fmt::format("{}: {}", name, e.display()); });
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/model_error.h"
#include "inference/download/download.h"

namespace brindlemark::download {

// How one failed attempt ended.
struct AttemptFailure {
  // A failure that ends the download, and one that is tried again.
  static AttemptFailure ending(ModelError e) {
    AttemptFailure f;
    f.error = std::move(e);
    f.final = true;
    return f;
  }
  static AttemptFailure again(ModelError e) {
    AttemptFailure f;
    f.error = std::move(e);
    return f;
  }
  ModelError error;
  bool final = false;       // asking again cannot change it (or the cancel flag is set)
  bool progressed = false;  // the attempt took its file past the most bytes it had held
  // Cut off because the server sent nothing (or too little) for a whole
  // window: another such attempt without progress is not made.
  bool stalled = false;
  // The wait the server asked for with Retry-After, on a 429 or 503.
  std::optional<std::chrono::milliseconds> asked_wait;
  bool commit_gone = false;  // the hub has nothing at the commit asked for
  // What the user can do, when this stays the last attempt; appended to the
  // error's text then. Empty where the text says it already.
  std::string then;
};

class RetryPolicy {
 public:
  static constexpr int kMaxFailuresInARow = 4;
  static constexpr std::chrono::seconds kLongestWait{60};

  // After a failed attempt: the wait before the next one, or none when it
  // is time to give up.
  std::optional<std::chrono::milliseconds> after(const AttemptFailure& failure);

 private:
  int in_a_row_ = 0;
};

// The wait a Retry-After value asks for, counted from `now`: whole seconds,
// or an HTTP date (IMF-fixdate, or the two obsolete forms). A date already
// past asks for no wait; an unreadable value for none at all.
std::optional<std::chrono::milliseconds> retry_after_wait(std::string_view value,
                                                          std::chrono::system_clock::time_point now);

// Sleeps `d`, or calls the settings' stand-in; returns early once `cancel` is set.
void wait_between(const ConnectionSettings& settings, std::chrono::milliseconds d, const std::atomic<bool>& cancel);

// Runs `attempt` (nothing on success) until it succeeds, fails for good or
// runs out of attempts, logging each retry with the line `log_line` makes
// and telling `retrying` before its wait. The cancel flag is tested before
// each attempt and after each wait.
std::optional<AttemptFailure> with_retries(const ConnectionSettings& settings, const std::atomic<bool>& cancel,
                                           const std::function<std::optional<AttemptFailure>()>& attempt,
                                           const std::function<std::string(const ModelError&)>& log_line,
                                           const std::function<void()>& retrying = {});

}  // namespace brindlemark::download
