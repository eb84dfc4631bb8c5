// The meeting record the whole program shares, the UTC time type of every
// stored record, and the local UTC offset used to show times.
//
//   Meeting m = new_meeting("Weekly sync");
//   m.utc_offset = init_local_offset().total_seconds();
//   store.save_meeting(m);
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/uuid.h"
#include "core/meeting_kind.h"

namespace brindlemark {

// A point in time in UTC. Microseconds keep the full range of stored times
// (years -9999 to 9999), which a nanosecond clock cannot hold.
using UtcTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

UtcTime utc_now();
// Whole unix seconds of the instant; the sub-second part is dropped (towards
// the past, also before 1970).
int64_t unix_seconds(UtcTime t);
// The instant of the unix seconds; none outside -9999-01-01 00:00:00 to
// 9999-12-31 23:59:59 UTC.
std::optional<UtcTime> from_unix_seconds(int64_t seconds);

struct Meeting {
  Uuid id;
  std::string title;
  UtcTime started_at{};
  std::optional<UtcTime> ended_at;
  std::string shorthand;  // the user's own notes
  std::optional<std::string> enhanced;
  std::optional<std::string> summary;  // Markdown
  SummaryStyle style = SummaryStyle::Standard;
  bool archived = false;
  // Local offset from UTC at the start, seconds, positive east of UTC.
  std::optional<int32_t> utc_offset;
  MeetingKind kind = MeetingKind::General;
  // What a recording file's transcript lacks, in the words the meeting shows
  // ("… ends early, at 00:50 of 01:40; …"); none for a whole one.
  std::optional<std::string> outcome;

  friend bool operator==(const Meeting&, const Meeting&) = default;
};

// A meeting starting now, with a fresh random id and the title and every
// other field at its default; stores nothing.
Meeting new_meeting(std::string title);

// A local UTC offset; all three parts carry the offset's sign.
struct UtcOffset {
  int32_t hours = 0;
  int32_t minutes = 0;
  int32_t seconds = 0;

  int32_t total_seconds() const { return hours * 3600 + minutes * 60 + seconds; }
  static UtcOffset from_seconds(int32_t total);
  friend bool operator==(const UtcOffset&, const UtcOffset&) = default;
};

// The local offset, found once per process at the first call (UTC when the
// system cannot tell); a later time-zone change does not move it.
UtcOffset init_local_offset();

}  // namespace brindlemark
