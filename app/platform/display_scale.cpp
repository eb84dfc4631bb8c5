/*
 * Derives the scale by fetching the root window's resource text, picking the entry that best
 * matches Xft.dpi and clamping its ratio to 96. predicted_display_scale does this once on a
 * short-lived connection, and only when GDK_SCALE gives no override; ScaleWatcher does not look at
 * GDK_SCALE. Its start makes the first read, then hands the connection to run, which sleeps on the
 * X socket and a stop pipe and publishes new scales through an atomic.
 */
#include "app/platform/display_scale.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "app/platform/xlib.h"
#include "base/log.h"

namespace brindlemark {

namespace {

constexpr long kPropertyChangeMask = 1L << 22;
constexpr int kPropertyNotify = 28;

struct PropertyEvent {  // XPropertyEvent
  int type;
  unsigned long serial;
  int send_event;
  XDisplay* display;
  XID window;
  XAtom atom;
  unsigned long time;
  int state;
};
union Event {  // XEvent
  int type;
  PropertyEvent property;
  // XNextEvent fills a whole XEvent, which Xlib pads to 24 longs; a union only as large as
  // PropertyEvent would be overrun.
  long pad[24];
};

std::string resources_of(const XlibApi& x, XDisplay* d) {
  XAtom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  // At most 4 MB (the length counts 32-bit units); a resource list is a
  // few kilobytes.
  if (x.XGetWindowProperty(d, x.XDefaultRootWindow(d), kXaResourceManager, 0, 1L << 20, 0, kXaString, &type, &format,
                           &items, &after, &data) == kXSuccess &&
      type == kXaString && format == 8 && data)
    out.assign(reinterpret_cast<const char*>(data), items);
  if (data) x.XFree(data);
  return out;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// How closely a resource name matches the query Xft.dpi (class Xft.Dpi),
// by the resource manager's precedence: a name beats a class, a tight
// binding a loose one, and the first component decides first. 0: no match.
int match_rank(std::string_view name) {
  struct Pattern {
    std::string_view name;
    int rank;
  };
  static constexpr Pattern kPatterns[] = {
      {"Xft.dpi", 9}, {"Xft.Dpi", 8}, {"Xft*dpi", 7}, {"Xft*Dpi", 6}, {"*Xft.dpi", 5},
      {"*Xft.Dpi", 4}, {"?.dpi", 3},  {"*dpi", 2},    {".dpi", 2},   {"*Dpi", 1},
  };
  // Names are compared whole, so the wildcards are literal text: "Xft*dpi" scores 7 and
  // "Xft.dpi.x" nothing.
  for (const Pattern& p : kPatterns)
    if (name == p.name) return p.rank;
  return 0;
}

}  // namespace

std::optional<float> scale_override(const char* gdk_scale) {
  if (!gdk_scale || !*gdk_scale) return std::nullopt;
  const std::string_view s = trimmed(gdk_scale);
  int value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Requiring the parse to reach the end rejects "1.5" and "2x" instead of reading them as 1 and
  // 2.
  if (ec != std::errc() || end != s.data() + s.size() || value < 1 || value > 8) return std::nullopt;
  return float(value);
}

float usable_scale(float scale) {
  if (!std::isfinite(scale) || scale <= 0) return 1.0f;
  return std::clamp(scale, 0.5f, 4.0f);
}

float scale_of_resources(const std::string& resources) {
  // One entry a line, "name: value"; a line ending in a backslash goes on.
  std::string joined;
  joined.reserve(resources.size());
  for (size_t i = 0; i < resources.size(); ++i) {
    if (resources[i] == '\\' && i + 1 < resources.size() && resources[i + 1] == '\n') {
      ++i;
      continue;
    }
    joined += resources[i];
  }
  int best = 0;
  float dpi = 96.0f;
  size_t at = 0;
  // After the last line, at becomes size + 1 and ends the loop, so text without a final line feed
  // is read in full.
  while (at <= joined.size()) {
    size_t end = joined.find('\n', at);
    if (end == std::string::npos) end = joined.size();
    const std::string_view line(joined.data() + at, end - at);
    at = end + 1;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const int rank = match_rank(trimmed(line.substr(0, colon)));
    // An equal rank passes, so the later of two equally close entries wins.
    if (rank == 0 || rank < best) continue;
    const std::string_view value = trimmed(line.substr(colon + 1));
    float v = 0;
    const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    // Trailing text is tolerated ("120dpi" reads as 120), while a value with no number leaves the
    // earlier choice and its rank alone.
    if (ec != std::errc() || ptr == value.data()) continue;
    best = rank;
    dpi = v;
  }
  return usable_scale(dpi / 96.0f);
}

std::string read_display_resources() {
  const XlibApi* x = xlib();
  if (!x) return {};
  XDisplay* d = x->XOpenDisplay(nullptr);
  if (!d) return {};
  std::string out = resources_of(*x, d);
  x->XCloseDisplay(d);
  return out;
}

float predicted_display_scale() {
  // An override of 8 is accepted but still clamped to 4.
  if (const auto forced = scale_override(std::getenv("GDK_SCALE"))) return usable_scale(*forced);
  return scale_of_resources(read_display_resources());
}

ScaleWatcher::~ScaleWatcher() {
  if (!thread_.joinable()) return;
  const char stop = 1;
  [[maybe_unused]] const ssize_t n = write(stop_fd_[1], &stop, 1);
  // Joined before the pipe closes, because run polls its read end until the byte arrives.
  thread_.join();
  close(stop_fd_[0]);
  close(stop_fd_[1]);
}

bool ScaleWatcher::start(std::function<void()> changed) {
  const XlibApi* x = xlib();
  if (!x || thread_.joinable()) return false;
  XDisplay* d = x->XOpenDisplay(nullptr);
  if (!d) return false;
  if (pipe2(stop_fd_, O_CLOEXEC) != 0) {
    x->XCloseDisplay(d);
    return false;
  }
  // Selected before the first read: a change in between is not missed.
  x->XSelectInput(d, x->XDefaultRootWindow(d), kPropertyChangeMask);
  // Scale and callback are set before the thread exists, so run compares against a real first
  // value and finds changed_ complete.
  scale_ = scale_of_resources(resources_of(*x, d));
  changed_ = std::move(changed);
  // Once the thread has started, run closes the connection; start closes it only when the spawn
  // fails.
  auto started = spawn_joinable("display-scale", [this, d] { run(d); });
  if (!started) {
    x->XCloseDisplay(d);
    close(stop_fd_[0]);
    close(stop_fd_[1]);
    stop_fd_[0] = stop_fd_[1] = -1;
    return false;
  }
  thread_ = std::move(*started);
  return true;
}

void ScaleWatcher::run(void* display) {
  const XlibApi& x = *xlib();
  XDisplay* d = display;
  pollfd fds[2] = {{x.XConnectionNumber(d), POLLIN, 0}, {stop_fd_[0], POLLIN, 0}};
  while (true) {
    bool resources_changed = false;
    // Drained before sleeping: events read in along with an earlier reply wait in Xlib's own
    // queue, where poll on the socket cannot see them. Several changes in one batch cost one read.
    while (x.XPending(d) > 0) {
      Event e{};
      x.XNextEvent(d, e.pad);
      if (e.type == kPropertyNotify && e.property.atom == kXaResourceManager) resources_changed = true;
    }
    if (resources_changed) {
      const float now = scale_of_resources(resources_of(x, d));
      // The new value is stored before the callback runs, so scale() called from it is already
      // current; an edit that leaves the scale unchanged tells nobody.
      if (now != scale_.exchange(now)) {
        log::get("window")->info("the display's resources now give a scale of {}", now);
        if (changed_) changed_();
      }
    }
    x.XFlush(d);
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents) break;
  }
  x.XCloseDisplay(d);
}

}  // namespace brindlemark
