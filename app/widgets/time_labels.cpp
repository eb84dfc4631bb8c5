#include "app/widgets/time_labels.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <atomic>

namespace brindlemark::views {

namespace {

using namespace std::chrono;

std::atomic<long> g_offset_seconds{0};
std::atomic<bool> g_offset_known{false};

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The local wall-clock time of an instant: a timestamp already written in
// the local offset is used as it is, any other is moved to it.
sys_seconds local_wall(const Timestamp& ts, seconds local) {
  auto secs = floor<seconds>(ts.instant);
  (void)ts.offset;  // the instant is absolute; the offset only says how it was written
  return secs + local;
}

}  // namespace

void init_local_offset() {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  g_offset_seconds = tm.tm_gmtoff;
  g_offset_known = true;
}

seconds local_offset() {
  if (!g_offset_known) init_local_offset();
  return seconds(g_offset_seconds.load());
}

std::string time_label(const Timestamp& ts, seconds local) {
  sys_seconds wall = local_wall(ts, local);
  auto day = floor<days>(wall);
  hh_mm_ss hms(wall - day);
  return fmt::format("{:02}:{:02}", hms.hours().count(), hms.minutes().count());
}

std::string time_label(const Timestamp& ts) { return time_label(ts, local_offset()); }

std::string day_label(const Timestamp& ts, seconds local, sys_seconds now) {
  auto d = floor<days>(local_wall(ts, local));
  auto today = floor<days>(now + local);
  std::string day;
  if (d == today) {
    day = "Today";
  } else if (d == today - days(1)) {
    day = "Yesterday";
  } else {
    year_month_day ymd(d);
    day = fmt::format("{} {}", unsigned(ymd.day()), kMonths[unsigned(ymd.month()) - 1]);
  }
  return day + " " + time_label(ts, local);
}

std::string day_label(const Timestamp& ts) {
  return day_label(ts, local_offset(), floor<seconds>(system_clock::now()));
}

std::optional<std::string> duration_label(const Timestamp& started, const std::optional<Timestamp>& ended) {
  if (!ended) return std::nullopt;
  // Whole seconds of the difference, the fraction cut towards zero.
  const int64_t s = duration_cast<seconds>(ended->instant - started.instant).count();
  const int64_t m = std::max<int64_t>((std::max<int64_t>(s, 0) + 30) / 60, 1);
  if (s < 3570) return fmt::format("{} min", m);
  return fmt::format("{} h {} min", m / 60, m % 60);
}

}  // namespace brindlemark::views
