// A home folder of its own, a job spawner that holds bodies until the test
// runs them, and a headless App built on both.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "app/app.h"
#include "app/config/settings_file.h"
#include "app/tests/model_fakes.h"
#include "tests/support/scoped_env.h"

namespace brindlemark {
inline void PrintTo(const Status& s, std::ostream* os) { *os << "{\"" << s.text << "\", " << int(s.kind) << "}"; }
}  // namespace brindlemark

namespace brindlemark::testing {

// Job bodies wait here until run_next or run_all.
struct HeldJobs {
  std::deque<JobBody> bodies;
  size_t started = 0;

  JobSpawner spawner() {
    return [this](JobBody body) -> Result<void, std::string> {
      bodies.push_back(std::move(body));
      ++started;
      return {};
    };
  }
  void run_next() {
    ASSERT_FALSE(bodies.empty());
    JobBody b = std::move(bodies.front());
    bodies.pop_front();
    b();
  }
  // Runs the newest body first: a slow older job finishing last.
  void run_last() {
    ASSERT_FALSE(bodies.empty());
    JobBody b = std::move(bodies.back());
    bodies.pop_back();
    b();
  }
  void run_all() {
    while (!bodies.empty()) run_next();
  }
};

class AppHome : public ::testing::Test {
 protected:
  AppHome()
      : env_({"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "BRINDLEMARK_MODELS"}) {
    env_.set("HOME", home_.path().string());
    env_.unset("XDG_CONFIG_HOME");
    env_.unset("XDG_DATA_HOME");
    env_.unset("XDG_CACHE_HOME");
    env_.unset("XDG_STATE_HOME");
    env_.set("BRINDLEMARK_MODELS", models().string());
    std::filesystem::create_directories(models());
  }

  std::filesystem::path models() const { return home_.path() / "models"; }
  std::filesystem::path config_file() const { return home_.path() / ".config/brindlemark/config.json"; }
  std::filesystem::path database() const { return home_.path() / ".local/share/brindlemark/brindlemark.sqlite"; }

  void write_config(const Config& c) { ASSERT_TRUE(write_config_file(config_file(), c).ok()); }
  Config setup_done_config() {
    Config c = Config::defaults();
    c.setup_done = true;
    return c;
  }

  AppEnv env() {
    AppEnv e = AppEnv::defaults();
    e.spawner = jobs.spawner();
    e.loaders = loaders.make();
    e.gpu_probe = [] { return std::optional<live::GpuInfo>(); };
    e.installed_memory = [] { return std::optional<uint64_t>(16ull << 30); };
    e.total_memory = [] { return std::optional<uint64_t>(); };
    e.repaint = [this] { ++repaints; };
    e.install_look = false;
    // Reads of the lists and the like are done as they are asked for: the
    // tests hold only the other jobs.
    e.read_spawner = [](JobBody body) -> Result<void, std::string> {
      body();
      return {};
    };
    return e;
  }
  // With the lists the start asked for taken.
  std::unique_ptr<App> make(AppOptions options = {}) {
    auto a = App::make(options, env());
    a->poll_jobs();
    return a;
  }
  // An App past its first-run setup, in demo mode or with this home's files.
  std::unique_ptr<App> make_ready(bool demo) {
    auto a = make(AppOptions{std::nullopt, demo});
    a->setup.reset();
    return a;
  }

  ScratchDir home_;
  ScopedEnv env_;
  HeldJobs jobs;
  FakeLoaders loaders;
  int repaints = 0;
};

// A session that owns nothing but its stop flag.
inline RecordingSession session_with_stop_flag(StopFlag stop) {
  auto [tx, rx] = channel<RecordingEvent>();
  return RecordingSession(std::move(rx), std::move(stop), std::nullopt);
}

// A live recording of `meeting` from `session`, begun at `at`.
inline ActiveRecording live_recording(RecordingSession session, MonoTime at, const Uuid& meeting) {
  return ActiveRecording{std::move(session), RecordingMode{}, at, std::nullopt, std::nullopt, {}, meeting, 0,
                         AudioSources::Both};
}

// Sessions whose event channel stays open (a worker still running) as long
// as this lives.
struct OpenSessions {
  std::vector<Sender<RecordingEvent>> senders;
  RecordingSession open() {
    auto [tx, rx] = channel<RecordingEvent>();
    senders.push_back(std::move(tx));
    return RecordingSession(std::move(rx), make_stop_flag(), std::nullopt);
  }
};

// The file store's writer works behind the app: lets the app take what it
// did until nothing waits, so that the file holds every write handed over
// and what it refused has been told. False when something still waits.
// What the app does once they are in may write more: that is waited for
// too, unless the file refuses for now.
inline bool until_written(App& app, std::chrono::milliseconds within = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + within;
  do {
    if (app.store) (void)app.store->retry_all_waiting(until);
    app.retry_waiting_writes(true);
  } while (app.store && app.store->waiting_writes() > 0 && !app.store->waiting_error() &&
           std::chrono::steady_clock::now() < until);
  return !app.store || app.store->waiting_writes() == 0;
}

inline std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The store writes on a thread of its own: what a write leads to shows once
// the app has taken what the writer did, as each frame does. Takes it until
// `done` holds (by default: nothing waits) or `limit` passes; whether it held.
inline bool until_taken(App& app, const std::function<bool()>& done = {},
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    app.retry_waiting_writes(true);
    if (done ? done() : !app.writes_waiting()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace brindlemark::testing
