// Frame times of the window (headless) on a store of 300 one-hour meetings
// while work that grows with the user's data comes its way: a watched
// folder's 2,000 files removed and added back, 2,000 transcript lines that
// waited behind another program's lock, and the stats page with 20 clicks
// on the rail. Each case runs twice: as the window works now, and with the
// work on the window's thread as it once was (the stats and the library's
// list read in the frame, the waiting writes written all at once with a
// commit each). A folder of 2,000 files and a 60 MB document added to the
// library are timed as the window works now.
//
//   bench_frame_times                        # the table, idle
//   bench_frame_times --busy 4               # with four cores kept busy
//   bench_frame_times --files 500 --old-files 100
//   bench_frame_times --only library         # one kind of case
//   bench_frame_times --make-home DIR        # the store and settings only, for a real window
//   bench_frame_times --help
//
// Frames are paced at 60 per second, as the window's swap does; a frame's
// time is its own work, from the start of the frame update to the end of
// the toolkit's render.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/config/settings_file.h"
#include "app/testing/fake_viewport.h"
#include "app/testing/gui_harness.h"
#include "inference/mock.h"
#include "library/folders.h"
#include "tests/support/bench_scratch.h"

using namespace brindlemark;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kMeetings = 300;
constexpr int kLinesPerMeeting = 526;  // one every ~7 s for an hour: 157,800 lines

void exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::fprintf(stderr, "sql failed: %s\n", msg ? msg : "?");
    std::exit(1);
  }
}

// The program's files under `home`: the database with the meetings and the
// folder's files already in the library, and settings that watch the folder.
void make_home(const fs::path& home, int files) {
  const fs::path data = home / ".local/share/brindlemark", docs = home / "watched";
  fs::create_directories(data);
  fs::create_directories(docs);
  const fs::path file = data / "brindlemark.sqlite";
  {
    auto created = Store::open(file);  // the schema
    if (!created) {
      std::fprintf(stderr, "%s\n", created.error().display().c_str());
      std::exit(1);
    }
  }
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  exec(db, "BEGIN");
  static const char* words[] = {"we",     "should", "ship",  "the",    "beta",  "before", "the",
                                "budget", "review", "and",   "hiring", "plan",  "looks",  "fine",
                                "next",   "week",   "after", "that",   "maybe", "Priya",  "agrees"};
  sqlite3_stmt* meeting = nullptr;
  sqlite3_stmt* line = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO meetings (id, title, started_at, ended_at) VALUES (?1, ?2, ?3, ?4)", -1, &meeting,
                     nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO segments (meeting_id, start_ms, end_ms, speaker, text) VALUES (?1, ?2, ?3, ?4, ?5)",
                     -1, &line, nullptr);
  const int64_t first = 1'700'000'000;
  uint64_t seed = 7;
  for (int m = 0; m < kMeetings; ++m) {
    const std::string id = Uuid::new_v4().to_string(), title = "Weekly sync " + std::to_string(m + 1);
    const int64_t start = first + int64_t(m) * 86400;
    sqlite3_bind_text(meeting, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(meeting, 2, title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(meeting, 3, start);
    sqlite3_bind_int64(meeting, 4, start + 3600);
    sqlite3_step(meeting);
    sqlite3_reset(meeting);
    for (int l = 0; l < kLinesPerMeeting; ++l) {
      std::string text;
      for (int w = 0; w < 12; ++w) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        text += (w ? " " : "") + std::string(words[(seed >> 33) % std::size(words)]);
      }
      sqlite3_bind_text(line, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(line, 2, int64_t(l) * 6800);
      sqlite3_bind_int64(line, 3, int64_t(l) * 6800 + 6000);
      sqlite3_bind_text(line, 4, l % 2 ? "me" : "others", -1, SQLITE_STATIC);
      sqlite3_bind_text(line, 5, text.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(line);
      sqlite3_reset(line);
    }
  }
  sqlite3_finalize(meeting);
  sqlite3_finalize(line);
  exec(db, "COMMIT");
  sqlite3_close(db);

  // The folder's files, each in the library as the watcher's addition
  // would store it.
  auto store = Store::open(file);
  MockEmbedder search(256);
  for (int f = 0; f < files; ++f) {
    const fs::path p = docs / ("note-" + std::to_string(f) + ".txt");
    std::ofstream(p) << "Note " << f << " about the budget review and the beta date.\n";
    const std::string text = "Note " + std::to_string(f) + " about the budget review and the beta date.";
    EmbeddedChunk chunk{text, search.vector_for(text)};
    (void)store->add_source(SourceKind::File, p.filename().string(), prepare::source_location(p), text, {chunk});
  }
  Config c = Config::defaults();
  // The home holds everything the program reads: no folder of the user
  // who made it.
  c.models_dir = home / "models";
  c.audio_dir = home / "audio";
  fs::create_directories(c.models_dir);
  fs::create_directories(c.audio_dir);
  c.setup_done = true;
  c.watched_folders = {docs};
  c.indexed_with = "mock/256";
  if (auto w = write_config_file(home / ".config/brindlemark/config.json", c); !w) {
    std::fprintf(stderr, "%s\n", w.error().c_str());
    std::exit(1);
  }
}

struct Figures {
  size_t frames = 0;
  double longest_ms = 0, p99_ms = 0, seconds = 0;
  bool finished = true;
};

// Frames at 60 a second until `done` holds (or `limit` passes); `extra`
// runs inside each frame's time, before the frame update, and `between`
// after each frame.
template <class Done, class Extra, class Between = void (*)()>
Figures run_frames(
    testing::GuiHarness& ui, App& app, Done done, Extra extra, std::chrono::seconds limit, Between between = [] {}) {
  testing::FakeViewport vp;
  std::vector<double> ms;
  const auto began = Clock::now();
  auto next = began;
  Figures f;
  while (!done()) {
    if (Clock::now() - began > limit) {
      f.finished = false;
      break;
    }
    const auto t0 = Clock::now();
    ui.frame([&] {
      extra();
      app.frame_update(vp);
    });
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    between();
    next += std::chrono::microseconds(16667);
    if (next > Clock::now())
      std::this_thread::sleep_until(next);
    else
      next = Clock::now();
  }
  f.seconds = std::chrono::duration<double>(Clock::now() - began).count();
  f.frames = ms.size();
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    f.longest_ms = ms.back();
    f.p99_ms = ms[std::min(ms.size() - 1, size_t(double(ms.size()) * 0.99))];
  }
  return f;
}

struct Options {
  int files = 2000;
  int old_files = 100;
  int lines = 2000;
  int busy = 0;
  std::string only;  // one case's first word ("idle", "library", "watched", "lines", "stats"), or all
  bool now_only = false;
};

void print(const char* name, const char* mode, int items, const Figures& f) {
  std::printf("%-34s %-9s %6d %7zu %9.1f %8.1f %8.1f%s\n", name, mode, items, f.frames, f.longest_ms, f.p99_ms,
              f.seconds, f.finished ? "" : "  (stopped at the time limit)");
  std::fflush(stdout);
}

// One case on a fresh home: the App opened on it, settled, then `act`.
template <class Act>
void with_app(const Options& o, int files, bool old, Act act) {
  const fs::path home = ScratchFolders::start().make("bm-frames-");
  if (home.empty()) std::exit(1);
  make_home(home, files);
  ::setenv("HOME", home.c_str(), 1);
  for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) ::unsetenv(v);
  fs::create_directories(home / "models");
  ::setenv("BRINDLEMARK_MODELS", (home / "models").c_str(), 1);
  {
    testing::GuiHarness ui;
    AppEnv env = AppEnv::defaults();
    env.install_look = false;
    auto app = App::make(AppOptions{}, std::move(env));
    app->watch_interval = std::chrono::milliseconds(250);
    app->counts_in_frame = old;
    // The models load and the first counts arrive.
    run_frames(
        ui, *app, [&] { return !app->models_loading && !app->counts_reads.running && app->jobs_in_flight == 0; }, [] {},
        std::chrono::seconds(60));
    act(ui, *app, home);
  }
  (void)o;
  ScratchFolders::start().remove(home);
}

void watched_files(const Options& o, bool old) {
  const int files = old ? o.old_files : o.files;
  with_app(o, files, old, [&](testing::GuiHarness& ui, App& app, const fs::path& home) {
    const fs::path docs = home / "watched", away = home / "away";
    fs::create_directories(away);
    const int64_t all = app.stats.sources;
    auto settled = [&](int64_t want) {
      return [&app, want] {
        return app.stats.sources == want && !app.counts_reads.running && app.jobs_in_flight == 0 &&
               app.store->waiting_writes() == 0;
      };
    };
    for (const auto& e : fs::directory_iterator(docs)) fs::rename(e.path(), away / e.path().filename());
    print("watched files removed", old ? "in frame" : "now", files,
          run_frames(
              ui, app, settled(all - files), [] {}, std::chrono::seconds(old ? 900 : 300)));
    for (const auto& e : fs::directory_iterator(away)) fs::rename(e.path(), docs / e.path().filename());
    // A click on the rail every half second while the folder is added: the
    // time from the click to the end of the frame that shows its page.
    const uint64_t counts_before = app.counts_reads.started;
    size_t frame = 0, clicks = 0;
    double longest_click = 0;
    testing::FakeViewport vp;
    const Figures f = run_frames(
        ui, app, settled(all), [] {}, std::chrono::seconds(old ? 900 : 300),
        [&] {
          if (++frame % 30) return;
          const auto t0 = Clock::now();
          ui.click(clicks++ % 2 ? "Stats" : "Library", [&] { app.frame_update(vp); });
          longest_click = std::max(longest_click, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        });
    print("watched files added back", old ? "in frame" : "now", files, f);
    std::printf("%-34s %-9s longest click-to-repaint %.1f ms over %zu clicks; counts read %llu times\n", "",
                old ? "in frame" : "now", longest_click, clicks,
                (unsigned long long)(old ? 0 : app.counts_reads.started - counts_before));
  });
}

void lines_after_lock(const Options& o, bool old) {
  with_app(o, 0, old, [&](testing::GuiHarness& ui, App& app, const fs::path& home) {
    sqlite3* other = nullptr;
    sqlite3_open((home / ".local/share/brindlemark/brindlemark.sqlite").c_str(), &other);
    exec(other, "BEGIN IMMEDIATE");
    const Uuid meeting = app.meetings.front().id;
    for (int i = 0; i < o.lines; ++i)
      (void)app.store->add_segment(
          meeting, TranscriptLine{"a line that waited behind the lock " + std::to_string(i),
                                  uint64_t(i) * 1000 + 4'000'000, uint64_t(i) * 1000 + 4'000'900, Speaker::Me, true});
    exec(other, "COMMIT");
    sqlite3_close(other);
    // As the window once did: the whole queue in one call, a commit each.
    auto all_at_once = [&] {
      if (old && app.store->waiting_writes() > 0)
        while (!app.store->retry_waiting(std::chrono::microseconds(0)) && app.store->draining()) {
        }
    };
    print("waiting lines after a lock", old ? "in frame" : "now", o.lines,
          run_frames(
              ui, app, [&] { return app.store->waiting_writes() == 0; }, all_at_once, std::chrono::seconds(120)));
  });
}

void stats_clicks(const Options& o, bool old) {
  with_app(o, 0, old, [&](testing::GuiHarness& ui, App& app, const fs::path&) {
    app.page = Page::Stats;
    testing::FakeViewport vp;
    std::vector<double> ms;
    Figures f;
    const auto began = Clock::now();
    auto draw = [&] {
      const auto t0 = Clock::now();
      app.frame_update(vp);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    };
    for (int i = 0; i < 20; ++i) {
      ui.click("Stats", draw);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const Figures rest = run_frames(
        ui, app, [&] { return !app.counts_reads.running; }, [] {}, std::chrono::seconds(30));
    f.seconds = std::chrono::duration<double>(Clock::now() - began).count();
    std::sort(ms.begin(), ms.end());
    f.frames = ms.size() + rest.frames;
    f.longest_ms = std::max(ms.back(), rest.longest_ms);
    f.p99_ms = ms[std::min(ms.size() - 1, size_t(double(ms.size()) * 0.99))];
    print("stats page, 20 rail clicks", old ? "in frame" : "now", 20, f);
    std::printf("%-34s %-9s counts read %llu times for 20 clicks\n", "", old ? "in frame" : "now",
                (unsigned long long)(old ? 20 : app.counts_reads.started));
  });
}

// What an addition to the library hands the window: a folder of small
// files, or one large document with its passages, stored from the frame
// the job's message arrives in.
void library_additions(const Options& o) {
  struct Addition {
    const char* name;
    int items;
    std::vector<PreparedSource> sources;
  };
  const std::vector<float> vector(256, 0.0625f);
  std::vector<Addition> additions;
  {
    Addition folder{"a folder added", o.files, {}};
    for (int f = 0; f < o.files; ++f) {
      const std::string text = "File " + std::to_string(f) + " of the folder, about the budget review.";
      folder.sources.push_back({"file-" + std::to_string(f) + ".txt",
                                "/folder/file-" + std::to_string(f) + ".txt",
                                text,
                                {EmbeddedChunk{text, vector}},
                                SourceKind::File});
    }
    additions.push_back(std::move(folder));
  }
  {
    // 60 MB of text in passages of about a thousand characters.
    const size_t mb = 60, passage = 1000;
    std::string text;
    text.reserve(mb << 20);
    std::vector<EmbeddedChunk> chunks;
    while (text.size() < (mb << 20)) {
      std::string p(passage, 'a' + char(chunks.size() % 26));
      text += p;
      chunks.push_back({std::move(p), vector});
    }
    additions.push_back({"a 60 MB document added", 1, {{"big.txt", "/big.txt", std::move(text), std::move(chunks)}}});
  }
  for (Addition& a : additions)
    with_app(o, 0, false, [&](testing::GuiHarness& ui, App& app, const fs::path&) {
      bool sent = false;
      auto arrive = [&] {
        if (std::exchange(sent, true)) return;
        ++app.jobs_in_flight;
        app.job_tx.send(JobMsg{JobMsg::SourcesAdded{"the folder", std::move(a.sources), "mock/256", 0, 0}});
      };
      print(a.name, "now", a.items,
            run_frames(
                ui, app, [&] { return sent && app.store->waiting_writes() == 0; }, arrive, std::chrono::seconds(300)));
    });
}

// The floor: frames of the meeting page with nothing arriving.
void idle(const Options& o) {
  with_app(o, 0, false, [&](testing::GuiHarness& ui, App& app, const fs::path&) {
    size_t frames = 0;
    print("idle frames (the floor)", "-", 0,
          run_frames(
              ui, app, [&] { return ++frames > 300; }, [] {}, std::chrono::seconds(60)));
  });
}

}  // namespace

const char kUsage[] =
    "usage: bench_frame_times [--busy N] [--files N] [--old-files N] [--lines N] [--only CASE] [--now-only]\n"
    "       bench_frame_times --make-home DIR\n"
    "  --busy N       keep N cores busy with spinning threads meanwhile (default 0)\n"
    "  --files N      files of the watched folder removed and added back (default 2000)\n"
    "  --old-files N  the same, for the work done in the frame as it once was (default 100)\n"
    "  --lines N      transcript lines that wait behind another program's lock (default 2000)\n"
    "  --now-only     leave out the comparison with the work done in the frame\n"
    "  --only CASE    run one kind of case: idle, library, watched, lines or stats\n"
    "  --make-home DIR  write a home with the store and settings only (for a real window) and stop\n";

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--now-only") {
      o.now_only = true;
      continue;
    }
    const bool known = a == "--make-home" || a == "--files" || a == "--old-files" || a == "--lines" || a == "--busy" ||
                       a == "--only";
    if (!known || i + 1 >= argc) {
      std::fprintf(stderr, "bench_frame_times: unknown or incomplete option %s\n%s", a.c_str(), kUsage);
      return 2;
    }
    ++i;
  }
  ScratchFolders::start();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--now-only") continue;
    const char* value = argv[++i];
    if (a == "--make-home") {
      make_home(value, 2000);
      std::printf("made %s\n", value);
      return 0;
    }
    if (a == "--files") o.files = std::atoi(value);
    if (a == "--old-files") o.old_files = std::atoi(value);
    if (a == "--lines") o.lines = std::atoi(value);
    if (a == "--busy") o.busy = std::atoi(value);
    if (a == "--only") o.only = value;
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> spinners;
  for (int i = 0; i < o.busy; ++i)
    spinners.emplace_back([&] {
      volatile uint64_t x = 0;
      while (!stop.load(std::memory_order_relaxed)) x = x + 1;
    });
  std::printf("%d meetings, %d lines; %d cores kept busy\n", kMeetings, kMeetings * kLinesPerMeeting, o.busy);
  std::printf("%-34s %-9s %6s %7s %9s %8s %8s\n", "case", "work", "items", "frames", "longest", "p99", "seconds");
  auto wanted = [&](const char* name) { return o.only.empty() || o.only == name; };
  if (wanted("idle")) idle(o);
  if (wanted("library")) library_additions(o);
  for (bool old : {false, true}) {
    if (old && o.now_only) break;
    if (wanted("watched")) watched_files(o, old);
    if (wanted("lines")) lines_after_lock(o, old);
    if (wanted("stats")) stats_clicks(o, old);
  }
  stop = true;
  for (auto& t : spinners) t.join();
}
