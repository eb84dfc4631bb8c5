#include "store/meeting.h"

#include <time.h>

namespace brindlemark {

namespace {
constexpr int64_t kMinUnixSeconds = -377705116800;  // -9999-01-01 00:00:00 UTC
constexpr int64_t kMaxUnixSeconds = 253402300799;   // 9999-12-31 23:59:59 UTC
}  // namespace

UtcTime utc_now() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

int64_t unix_seconds(UtcTime t) { return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count(); }

std::optional<UtcTime> from_unix_seconds(int64_t seconds) {
  if (seconds < kMinUnixSeconds || seconds > kMaxUnixSeconds) return std::nullopt;
  return UtcTime(std::chrono::seconds(seconds));
}

Meeting new_meeting(std::string title) {
  Meeting m;
  m.id = Uuid::new_v4();
  m.title = std::move(title);
  m.started_at = utc_now();
  return m;
}

UtcOffset UtcOffset::from_seconds(int32_t total) { return UtcOffset{total / 3600, (total % 3600) / 60, total % 60}; }

UtcOffset init_local_offset() {
  static const UtcOffset offset = [] {
    time_t now = time(nullptr);
    struct tm local {};
    if (now == time_t(-1) || !localtime_r(&now, &local)) return UtcOffset{};
    return UtcOffset::from_seconds(int32_t(local.tm_gmtoff));
  }();
  return offset;
}

}  // namespace brindlemark
