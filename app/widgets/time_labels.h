// Short labels for times and lengths in the user's local time: a time of
// day, a day with a time, and a meeting's length. Every label converts with
// the one UTC offset found for this run, whatever the timestamp's date.
//
//   views::init_local_offset();                      // once, at start-up
//   views::day_label(meeting.started_at);           // "Today 09:05"
//   views::duration_label(meeting.started_at, meeting.ended_at);  // "1 h 30 min"
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace brindlemark::views {

// A moment with the UTC offset it is written in (the store's are UTC).
struct Timestamp {
  std::chrono::sys_time<std::chrono::microseconds> instant;
  std::chrono::seconds offset{0};
};

// Finds the PC's UTC offset now and keeps it for the rest of the run.
void init_local_offset();
std::chrono::seconds local_offset();

std::string time_label(const Timestamp& ts, std::chrono::seconds local);
std::string time_label(const Timestamp& ts);
std::string day_label(const Timestamp& ts, std::chrono::seconds local, std::chrono::sys_seconds now);
std::string day_label(const Timestamp& ts);
std::optional<std::string> duration_label(const Timestamp& started, const std::optional<Timestamp>& ended);

// Any record with `started_at` and an optional `ended_at` (a meeting).
template <typename M>
std::optional<std::string> duration_label(const M& meeting) {
  return duration_label(meeting.started_at, meeting.ended_at);
}

}  // namespace brindlemark::views
