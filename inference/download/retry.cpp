/*
 * Decides whether a failed request is made again and paces the attempts. with_retries drives the
 * loop: it runs an attempt, hands a failure to a RetryPolicy that lives for that one call, and
 * sleeps in wait_between for the time it gets back. retry_after_wait turns a header's text into
 * the kind of duration AttemptFailure::asked_wait carries, which the policy then bounds.
 */
#include "inference/download/retry.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "base/log.h"
#include "inference/download/texts.h"

namespace brindlemark::download {

// Counts this failure first, then judges it: a row without progress gives 500, 1000 and 1500 ms,
// and the fourth gives none. A failure with progress sets the count to 1, so its wait is 500 ms
// again.
std::optional<std::chrono::milliseconds> RetryPolicy::after(const AttemptFailure& failure) {
  in_a_row_ = failure.progressed ? 1 : in_a_row_ + 1;
  if (in_a_row_ >= kMaxFailuresInARow || (failure.stalled && !failure.progressed)) return std::nullopt;
  // The back-off is a floor under the asked wait: at a count of 2, an asked 0 s becomes 1000 ms
  // and an asked 300 s becomes 60 s.
  const std::chrono::milliseconds backoff(500 * in_a_row_);
  // A server's "0" or a date already past (a skewed clock) is no reason to
  // ask again at once.
  if (failure.asked_wait)
    return std::max(backoff, std::clamp<std::chrono::milliseconds>(*failure.asked_wait, std::chrono::milliseconds(0),
                                                                   kLongestWait));
  return backoff;
}

std::optional<std::chrono::milliseconds> retry_after_wait(std::string_view value,
                                                          std::chrono::system_clock::time_point now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
  // all_of is true for an empty range, so without this test an empty value would reach stol, which
  // throws.
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Anything longer than the cap is the cap; no need to read it whole.
    if (value.size() > 6) return std::chrono::milliseconds(std::chrono::hours(1));
    return std::chrono::seconds(std::stol(std::string(value)));
  }
  const std::string text(value);
  for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %d %H:%M:%S %Y"}) {
    tm t{};
    const char* end = strptime(text.c_str(), format, &t);
    if (!end || *end != '\0') continue;
    // timegm reads the fields as UTC; mktime would shift the date by the local zone.
    const auto at = std::chrono::system_clock::from_time_t(timegm(&t));
    if (at <= now) return std::chrono::milliseconds(0);
    return std::chrono::duration_cast<std::chrono::milliseconds>(at - now);
  }
  return std::nullopt;
}

void wait_between(const ConnectionSettings& settings, std::chrono::milliseconds d, const std::atomic<bool>& cancel) {
  if (settings.wait) return settings.wait(d);
  // The steady clock keeps a change of the system time from stretching or cutting the wait.
  const auto until = std::chrono::steady_clock::now() + d;
  while (!cancel.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(20), until - std::chrono::steady_clock::now()));
}

std::optional<AttemptFailure> with_retries(const ConnectionSettings& settings, const std::atomic<bool>& cancel,
                                           const std::function<std::optional<AttemptFailure>()>& attempt,
                                           const std::function<std::string(const ModelError&)>& log_line,
                                           const std::function<void()>& retrying) {
  RetryPolicy policy;
  // Advice is joined on here, so the retry log lines carry the bare error; a cancellation keeps
  // its text.
  auto last = [](AttemptFailure f) {
    if (!is_cancellation(f.error)) f.error.text = texts::followed_by(f.error.text, f.then);
    return std::optional<AttemptFailure>(std::move(f));
  };
  for (;;) {
    if (cancel.load()) return AttemptFailure::ending(cancellation_error());
    std::optional<AttemptFailure> failed = attempt();
    if (!failed) return std::nullopt;
    if (failed->final || is_cancellation(failed->error)) return last(std::move(*failed));
    const auto wait = policy.after(*failed);
    if (!wait) return last(std::move(*failed));
    log::get("brindlemark::inference::download")->warn("{}", log_line(failed->error));
    if (retrying) retrying();
    wait_between(settings, *wait, cancel);
  }
}

}  // namespace brindlemark::download
