// The window's start and the models' arrival with the database on a slow
// disk: every read of the file (by the window, the writer and every job)
// sleeps for its size at the rate given (1 MB/s by default: a spinning
// disk's random reads, a home folder on the network), through a SQLite
// file layer over the system's own. Headless, with stand-in models that
// load at once (a writing model among them, so the conversations and
// meetings still titled by their first words are titled when it arrives).
//
// The load: --meetings meetings (default 300) of an hour each (526 lines),
// each with --text bytes (default 20,000) of notes, of Live Enhance text and
// of summary; 20 conversations of 50 turns still titled by their first
// question; 10 meetings with a date for a title; --sources library items
// (default 12,000) with a passage of 768 floats each.
//
// Prints the time from the start to the end of the first frame, the
// longest frame until everything is read and the models are there, the
// time until the meetings are listed, and the same with the reads on the
// window's thread, as it once did (--now-only leaves that out).
//
//   bench_slow_disk [--rate MB/s] [--meetings N] [--sources N] [--text BYTES] [--now-only]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/config/settings_file.h"
#include "app/testing/fake_viewport.h"
#include "app/testing/gui_harness.h"
#include "app/tests/model_fakes.h"
#include "tests/support/bench_scratch.h"
#include "tests/support/failing_vfs.h"

using namespace brindlemark;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  double rate_mb = 1.0;
  int meetings = 300;
  int sources = 12000;
  size_t text = 20000;
  bool now_only = false;
};

constexpr int kLines = 526, kThreads = 20, kTurns = 50, kDim = 768;

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
}

void exec(sqlite3* db, const char* sql) { check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db); }

// Runs `st` with the texts and numbers bound in order, then resets it.
void run(sqlite3* db, sqlite3_stmt* st, const std::vector<std::string>& texts, const std::vector<int64_t>& numbers,
         const void* blob = nullptr, int blob_size = 0) {
  int i = 1;
  for (const std::string& t : texts) sqlite3_bind_text(st, i++, t.c_str(), int(t.size()), SQLITE_TRANSIENT);
  for (int64_t n : numbers) sqlite3_bind_int64(st, i++, n);
  if (blob) sqlite3_bind_blob(st, i++, blob, blob_size, SQLITE_TRANSIENT);
  check(sqlite3_step(st), db);
  sqlite3_reset(st);
}

sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), db);
  return st;
}

void make_home(const fs::path& home, const Options& o) {
  const fs::path data = home / ".local/share/brindlemark";
  fs::create_directories(data);
  const fs::path file = data / "brindlemark.sqlite";
  if (!Store::open(file)) std::exit(1);
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  exec(db, "BEGIN");
  sqlite3_stmt* meeting =
      prepare(db,
              "INSERT INTO meetings (id, title, shorthand, enhanced, summary, started_at, ended_at) "
              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  sqlite3_stmt* line =
      prepare(db, "INSERT INTO segments (meeting_id, speaker, text, start_ms, end_ms) VALUES (?1, ?2, ?3, ?4, ?5)");
  const std::string text(o.text, 'x');
  const int64_t first = 1'700'000'000;
  for (int m = 0; m < o.meetings; ++m) {
    const std::string id = Uuid::new_v4().to_string();
    // A few still carry the date a recording starts with for a title.
    const std::string title = m < 10 ? "Meeting 2024-05-0" + std::to_string(m) : "Weekly sync " + std::to_string(m);
    run(db, meeting, {id, title, text, text, m < 10 ? std::string() : text},
        {first + m * 86400, first + m * 86400 + 3600});
    for (int l = 0; l < kLines; ++l)
      run(db, line,
          {id, l % 2 ? "me" : "others", "we should ship the beta before the budget review " + std::to_string(l)},
          {int64_t(l) * 6800, int64_t(l) * 6800 + 6000});
  }
  sqlite3_stmt* thread = prepare(
      db, "INSERT INTO chat_threads (id, title, title_kind, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5)");
  sqlite3_stmt* turn =
      prepare(db, "INSERT INTO chat_turns (thread_id, kind, question, answer, created_at) VALUES (?1, ?2, ?3, ?4, ?5)");
  const std::string answer(2000, 'a');
  for (int t = 0; t < kThreads; ++t) {
    const std::string id = Uuid::new_v4().to_string();
    run(db, thread, {id, "When is the beta", "first"}, {first + t, first + t});
    for (int q = 0; q < kTurns; ++q)
      run(db, turn, {id, "asked", "When is the beta, and who reviews it? " + std::to_string(q), answer}, {first + q});
  }
  sqlite3_stmt* source =
      prepare(db, "INSERT INTO sources (id, kind, title, location, added_at) VALUES (?1, ?2, ?3, ?4, ?5)");
  sqlite3_stmt* chunk = prepare(db, "INSERT INTO chunks (source_id, text, dim, embedding) VALUES (?1, ?2, ?3, ?4)");
  std::vector<float> v(kDim, 0.036f);
  for (int s = 0; s < o.sources; ++s) {
    const std::string id = Uuid::new_v4().to_string();
    run(db, source, {id, "file", "note " + std::to_string(s), "/home/user/docs/note-" + std::to_string(s) + ".txt"},
        {first + s});
    v[size_t(s) % kDim] += 0.5f;
    run(db, chunk, {id, "A passage of note " + std::to_string(s) + " about the budget review."}, {kDim}, v.data(),
        int(v.size() * sizeof(float)));
    v[size_t(s) % kDim] -= 0.5f;
  }
  for (sqlite3_stmt* st : {meeting, line, thread, turn, source, chunk}) sqlite3_finalize(st);
  exec(db, "COMMIT");
  sqlite3_close(db);

  Config c = Config::defaults();
  c.models_dir = home / "models";
  c.audio_dir = home / "audio";
  fs::create_directories(c.audio_dir);
  c.setup_done = true;
  testing::install(c.models_dir, c.generator);
  if (auto w = write_config_file(home / ".config/brindlemark/config.json", c); !w) {
    std::fprintf(stderr, "%s\n", w.error().c_str());
    std::exit(1);
  }
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct Figures {
  double first_ms = 0, longest_ms = 0, listed_ms = 0, models_ms = 0, models_frame_ms = 0, all_ms = 0;
  double read_mb = 0;
  bool finished = true;
};

Figures run_once(const fs::path& home, const Options& o, bool in_frame) {
  // The page cache holds the file from its making: every read pays the
  // rate all the same, as a cold start on that disk would.
  testing::FailingVfs vfs(true);
  vfs.read_rate = o.rate_mb * 1e6;
  testing::FakeLoaders loaders;
  AppEnv env = AppEnv::defaults();
  env.install_look = false;
  env.loaders = loaders.make();
  env.reads_in_frame = in_frame;
  testing::GuiHarness ui;
  testing::FakeViewport vp;
  Figures f;
  // Each run starts from the same file.
  const fs::path data = home / ".local/share/brindlemark";
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(data / (std::string("brindlemark.sqlite") + suffix));
  fs::copy_file(home / "pristine.sqlite", data / "brindlemark.sqlite");
  const auto began = Clock::now();
  auto app = App::make(AppOptions{}, std::move(env));
  ui.frame([&] { app->frame_update(vp); });
  f.first_ms = ms_since(began);
  auto settled = [&] {
    return app->lists_reads.meetings_known && app->lists_reads.threads_known && app->counts_reads.listed &&
           !app->models_loading && !app->lists_reads.running && !app->counts_reads.running && app->jobs_in_flight == 0;
  };
  bool models_seen = false;
  auto next = Clock::now();
  while (!settled()) {
    if (ms_since(began) > 600'000) {
      f.finished = false;
      break;
    }
    const bool loading = app->models_loading;
    const auto t0 = Clock::now();
    ui.frame([&] { app->frame_update(vp); });
    const double ms = ms_since(t0);
    f.longest_ms = std::max(f.longest_ms, ms);
    if (!f.listed_ms && app->lists_reads.meetings_known) f.listed_ms = ms_since(began);
    if (loading && !app->models_loading && !models_seen) {
      models_seen = true;
      f.models_ms = ms_since(began);
      f.models_frame_ms = ms;
    }
    next += std::chrono::microseconds(16667);
    if (next > Clock::now())
      std::this_thread::sleep_until(next);
    else
      next = Clock::now();
  }
  f.all_ms = ms_since(began);
  f.read_mb = double(vfs.bytes_read) / 1e6;
  vfs.read_rate = 0;
  app.reset();
  return f;
}

void print(const char* mode, const Figures& f) {
  std::printf("%-22s %11.0f %13.1f %12.0f %13.1f %12.0f %9.1f%s\n", mode, f.first_ms, f.longest_ms, f.listed_ms,
              f.models_frame_ms, f.all_ms, f.read_mb, f.finished ? "" : "  (stopped at the time limit)");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--help") {
      std::puts(
          "usage: bench_slow_disk [--rate MB/s] [--meetings N] [--sources N] [--text BYTES] [--now-only]\n"
          "Times the start (to the end of the first frame), the longest frame until the lists, the\n"
          "counts and the models are there, and the frame the models arrive in, with every read of\n"
          "the database slowed to the rate given; then the same with the reads on the window's\n"
          "thread as they once were.");
      return 0;
    }
    if (a == "--now-only") {
      o.now_only = true;
      continue;
    }
    if (!value) {
      std::fprintf(stderr, "%s needs a value\n", a.c_str());
      return 2;
    }
    ++i;
    if (a == "--rate")
      o.rate_mb = std::atof(value);
    else if (a == "--meetings")
      o.meetings = std::atoi(value);
    else if (a == "--sources")
      o.sources = std::atoi(value);
    else if (a == "--text")
      o.text = size_t(std::atol(value));
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  const fs::path home = ScratchFolders::start().make("bm-slow-disk-");
  if (home.empty()) return 1;
  ::setenv("HOME", home.c_str(), 1);
  for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) ::unsetenv(v);
  ::setenv("BRINDLEMARK_MODELS", (home / "models").c_str(), 1);
  make_home(home, o);
  fs::copy_file(home / ".local/share/brindlemark/brindlemark.sqlite", home / "pristine.sqlite");
  std::error_code ec;
  const double mb = double(fs::file_size(home / ".local/share/brindlemark/brindlemark.sqlite", ec)) / 1e6;
  std::printf(
      "load: %d meetings of %d lines with %zu bytes each of notes, Live Enhance text and summary; %d conversations of "
      "%d turns; %d library items with a passage of %d floats; a %.0f MB file read at %.1f MB/s\n",
      o.meetings, kLines, o.text, kThreads, kTurns, o.sources, kDim, mb, o.rate_mb);
  std::printf("%-22s %11s %13s %12s %13s %12s %9s\n", "", "first frame", "longest frame", "meetings at", "models frame",
              "all read at", "MB read");
  std::printf("%-22s %11s %13s %12s %13s %12s %9s\n", "", "(ms)", "(ms)", "(ms)", "(ms)", "(ms)", "");
  print("now", run_once(home, o, false));
  if (!o.now_only) print("reads in the frame", run_once(home, o, true));
  ScratchFolders::start().remove(home);
  return 0;
}
