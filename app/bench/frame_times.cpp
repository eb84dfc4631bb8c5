// Frame times of the window (headless) on a store of 300 one-hour meetings
// while work that grows with the user's data comes its way: typing into
// notes of 5 MB and of 512 KB (each key's time to its frame), a watched
// folder's 2,000 files removed and added back, 2,000 transcript lines that
// waited behind another program's lock, and the stats page with 20 clicks
// on the rail. Each case runs twice: as the window works now, and with the
// work on the window's thread as it once was (the stats and the library's
// list read in the frame, the waiting writes written all at once with a
// commit each). A folder of 2,000 files added to the library (read and
// embedded by the library's worker, as the Library page adds it) and a
// 60 MB document are timed as the window works now, and so are frames
// with big texts on screen: a conversation of 2,000 turns, a question of
// 1 MB and a title of 100 KB, shown and typed into. A search left in the
// meeting list's box is timed at 3,000 meetings with notes and summaries.
//
// The embedding case adds a folder of 2,000 files twice over, once chosen
// on the Library page (one job) and once arriving in a watched folder (a
// job each), with the stats' counts read beside it and without, and prints
// the embedding rate of each and their ratio. It embeds with the
// benchmark's search model of the real width (random weights; made in the
// build tree on first use), or with the placeholder model when that cannot
// be made.
//
//   bench_frame_times                        # the table, idle
//   bench_frame_times --busy 4               # with four cores kept busy
//   bench_frame_times --files 500 --old-files 100
//   bench_frame_times --only library         # one kind of case
//   bench_frame_times --only embedding --meetings 1000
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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/app.h"
#include "app/config/settings_file.h"
#include "app/testing/fake_viewport.h"
#include "app/testing/gui_harness.h"
#include "inference/llama.h"
#include "inference/mock.h"
#include "library/folders.h"
#include "tests/support/bench_scratch.h"

using namespace brindlemark;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kLinesPerMeeting = 526;  // one every ~7 s for an hour: 157,800 lines in 300 meetings

static const char* const kWords[] = {"we",     "should", "ship",  "the",    "beta",  "before", "the",
                                     "budget", "review", "and",   "hiring", "plan",  "looks",  "fine",
                                     "next",   "week",   "after", "that",   "maybe", "Priya",  "agrees"};

// `count` words drawn from kWords by the generator in `seed`.
std::string words(uint64_t& seed, int count) {
  std::string text;
  for (int w = 0; w < count; ++w) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    text += (w ? " " : "") + std::string(kWords[(seed >> 33) % std::size(kWords)]);
  }
  return text;
}

// A folder of `files` notes of about 600 characters each (a passage each).
void write_notes(const fs::path& folder, int files) {
  fs::create_directories(folder);
  uint64_t seed = 11;
  for (int f = 0; f < files; ++f)
    std::ofstream(folder / ("file-" + std::to_string(f) + ".txt"))
        << "File " << f << " of the folder. " << words(seed, 100) << ".\n";
}

void exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::fprintf(stderr, "sql failed: %s\n", msg ? msg : "?");
    std::exit(1);
  }
}

// The program's files under `home`: the database with the meetings and the
// folder's files already in the library, and settings that watch the folder.
void make_home(const fs::path& home, int files, int meetings) {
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
  sqlite3_stmt* meeting = nullptr;
  sqlite3_stmt* line = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO meetings (id, title, started_at, ended_at) VALUES (?1, ?2, ?3, ?4)", -1, &meeting,
                     nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO segments (meeting_id, start_ms, end_ms, speaker, text) VALUES (?1, ?2, ?3, ?4, ?5)",
                     -1, &line, nullptr);
  const int64_t first = 1'700'000'000;
  uint64_t seed = 7;
  for (int m = 0; m < meetings; ++m) {
    const std::string id = Uuid::new_v4().to_string(), title = "Weekly sync " + std::to_string(m + 1);
    const int64_t start = first + int64_t(m) * 86400;
    sqlite3_bind_text(meeting, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(meeting, 2, title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(meeting, 3, start);
    sqlite3_bind_int64(meeting, 4, start + 3600);
    sqlite3_step(meeting);
    sqlite3_reset(meeting);
    for (int l = 0; l < kLinesPerMeeting; ++l) {
      const std::string text = words(seed, 12);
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
  int meetings = 300;
  int rounds = 1;            // of the embedding case
  bool full_counts = false;  // its reads count every line, as before a read could take the list alone
  int old_files = 100;
  int lines = 2000;
  int busy = 0;
  std::string
      only;  // one case's first word ("idle", "notes", "library", "watched", "lines", "stats", "embedding"), or all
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
  make_home(home, files, o.meetings);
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
  ScratchFolders::start().remove(home);
}

// A click on the rail every half second, Stats and Library in turn, run
// after a frame: the time from the click to the end of the frame that shows
// its page.
struct RailClicks {
  size_t frame = 0, clicks = 0;
  double longest_ms = 0;
  testing::FakeViewport vp;

  void after_frame(testing::GuiHarness& ui, App& app) {
    if (++frame % 30) return;
    const auto t0 = Clock::now();
    ui.click(clicks++ % 2 ? "Stats" : "Library", [&] { app.frame_update(vp); });
    longest_ms = std::max(longest_ms, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
};

void print_clicks(const char* mode, const RailClicks& rail, uint64_t counts) {
  std::printf("%-34s %-9s longest click-to-repaint %.1f ms over %zu clicks; counts read %llu times\n", "", mode,
              rail.longest_ms, rail.clicks, (unsigned long long)counts);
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
    const uint64_t counts_before = app.counts_reads.started;
    RailClicks rail;
    const Figures f = run_frames(
        ui, app, settled(all), [] {}, std::chrono::seconds(old ? 900 : 300), [&] { rail.after_frame(ui, app); });
    print("watched files added back", old ? "in frame" : "now", files, f);
    print_clicks(old ? "in frame" : "now", rail, old ? 0 : app.counts_reads.started - counts_before);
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
        (void)app.store->retry_all_waiting();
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

// Whether a folder's `want` sources are listed and nothing is left to do:
// no job, no write waiting, no count running or due.
bool folder_settled(const App& app, size_t want) {
  return app.sources.size() == want && app.jobs_in_flight == 0 && app.store->waiting_writes() == 0 &&
         !app.counts_reads.running && !app.counts_reads.due;
}

// A folder of files added as the Library page adds the folder chosen: read
// and embedded by the library's worker, then stored from the frames that
// follow its message, with clicks on the rail meanwhile.
void folder_added(const Options& o) {
  with_app(o, 0, false, [&](testing::GuiHarness& ui, App& app, const fs::path& home) {
    const fs::path folder = home / "folder";
    write_notes(folder, o.files);
    const size_t want = app.sources.size() + size_t(o.files);
    const uint64_t counts_before = app.counts_reads.started;
    RailClicks rail;
    app.add_to_library(folder);
    const Figures f = run_frames(
        ui, app, [&] { return folder_settled(app, want); }, [] {}, std::chrono::seconds(300),
        [&] { rail.after_frame(ui, app); });
    print("a folder added", "now", o.files, f);
    print_clicks("now", rail, app.counts_reads.started - counts_before);
  });
}

// What an addition to the library hands the window: one large document
// with its passages, stored from the frame the job's message arrives in.
void library_additions(const Options& o) {
  folder_added(o);
  struct Addition {
    const char* name;
    int items;
    std::vector<PreparedSource> sources;
  };
  const std::vector<float> vector(256, 0.0625f);
  std::vector<Addition> additions;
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

// The search model, timed: texts embedded and the span from the start of
// the first embedding to the end of the last.
class TimedEmbedder final : public Embedder {
 public:
  explicit TimedEmbedder(std::shared_ptr<Embedder> model) : model_(std::move(model)) {}
  std::string name() const override { return model_->name(); }
  size_t dim() const override { return model_->dim(); }
  Result<std::vector<std::vector<float>>, ModelError> embed(std::span<const EmbedInput> items) override {
    const auto t0 = Clock::now();
    auto out = model_->embed(items);
    std::lock_guard lock(mu_);
    if (texts_ == 0) first_ = t0;
    last_ = Clock::now();
    texts_ += items.size();
    return out;
  }
  double seconds() const {
    std::lock_guard lock(mu_);
    return std::chrono::duration<double>(last_ - first_).count();
  }

 private:
  std::shared_ptr<Embedder> model_;
  mutable std::mutex mu_;
  Clock::time_point first_{}, last_{};
  size_t texts_ = 0;
};

// The benchmark's search model of the real width, made once in the build
// tree; the placeholder model when it cannot be made or loaded.
std::shared_ptr<Embedder> bench_search_model() {
  const fs::path dir = fs::path(BM_BINARY_DIR) / "fixtures" / "bench-gguf", gguf = dir / "bench-gemma-embedding.gguf";
  if (!fs::exists(gguf)) {
    std::printf("making the benchmark models in %s\n", dir.c_str());
    const std::string make = "/usr/bin/python3 '" BM_SOURCE_DIR "/tests/fixtures/make_tiny_gguf.py' '" BM_LLAMA_SRC
                             "' '" +
                             dir.string() + "' --bench >/dev/null";
    if (std::system(make.c_str()) != 0) std::printf("  could not make them\n");
  }
  if (auto model = LlamaEmbedder::load(gguf, 768, 0)) {
    std::printf("embedding with gemma-embedding, 12 layers, width 768 (random weights)\n");
    return std::move(*model);
  }
  std::printf("embedding with the placeholder model (the benchmark's model could not be loaded)\n");
  return std::make_shared<MockEmbedder>(256);
}

// A folder's files embedded with the stats' counts read beside them and
// without, chosen on the Library page (one job for the folder) and arriving
// in a watched folder (a job for each file, each asking for the counts).
// The two alternate in one window, round after round (on, off, then off,
// on), so that what other programs do to the machine meanwhile falls on
// both alike; the files a second of each are summed over the rounds.
void embedding_rates(const Options& o) {
  const std::shared_ptr<Embedder> model = bench_search_model();
  for (const bool watched : {false, true}) {
    const char* name = watched ? "watched files, embedding" : "a folder added, embedding";
    with_app(o, 0, false, [&](testing::GuiHarness& ui, App& app, const fs::path& home) {
      double seconds[2] = {0, 0};
      uint64_t counts_read = 0;
      RailClicks rail;
      for (int round = 0; round < o.rounds; ++round)
        for (const int step : {0, 1}) {
          const bool counts = (round + step) % 2 == 0;
          auto timed = std::make_shared<TimedEmbedder>(model);
          app.models.search = timed;
          app.counts_off = !counts;
          const std::string tag = std::to_string(round) + (counts ? "-counts" : "-none");
          const fs::path folder = home / ("folder-" + tag);
          write_notes(folder, o.files);
          const size_t want = app.sources.size() + size_t(o.files);
          const uint64_t counts_before = app.counts_reads.started, counted_before = app.counts_reads.counted;
          if (watched)
            for (const auto& e : fs::directory_iterator(folder))
              fs::rename(e.path(), home / "watched" / (tag + "-" + e.path().filename().string()));
          else
            app.add_to_library(folder);
          RailClicks round_rail;
          const Figures f = run_frames(
              ui, app, [&] { return folder_settled(app, want); }, [] {}, std::chrono::seconds(1800),
              [&] {
                if (o.full_counts) app.counts_reads.counted_at.reset();
                round_rail.after_frame(ui, app);
              });
          const char* mode = counts ? "counts" : "no counts";
          print(name, mode, o.files, f);
          const uint64_t reads = app.counts_reads.started - counts_before;
          std::printf(
              "%-34s %-9s embedded %.1f files/s over %.1f s; counts read %llu times (%llu in full); longest click %.1f "
              "ms\n",
              "", mode, timed->seconds() > 0 ? o.files / timed->seconds() : 0, timed->seconds(),
              (unsigned long long)reads, (unsigned long long)(app.counts_reads.counted - counted_before),
              round_rail.longest_ms);
          seconds[counts ? 0 : 1] += timed->seconds();
          if (counts) counts_read += reads;
          rail.longest_ms = std::max(rail.longest_ms, round_rail.longest_ms);
          rail.clicks += round_rail.clicks;
        }
      const double files = double(o.files) * o.rounds;
      const double on = seconds[0] > 0 ? files / seconds[0] : 0, off = seconds[1] > 0 ? files / seconds[1] : 0;
      std::printf("%-34s %-9s %.1f files/s with counts (read %llu times), %.1f without: on / off %.3f\n", "", "rate",
                  on, (unsigned long long)counts_read, off, off > 0 ? on / off : 0);
      print_clicks("all", rail, counts_read);
    });
  }
}

// Typing into the notes of a meeting: a key every 100 ms (a quick typist)
// for 5 s, each key's time from its arrival to the end of the frame that
// shows it, then the frames until the card says the notes are saved.
// Notes of megabytes are saved beside the window once the typing pauses;
// those below that are saved in the frame of each key.
void notes_typing(const Options& o) {
  for (const size_t size : {size_t(5) << 20, size_t(512) << 10}) {
    with_app(o, 0, false, [&](testing::GuiHarness& ui, App& app, const fs::path& home) {
      testing::FakeViewport vp;
      const auto draw = [&] { app.frame_update(vp); };
      // Found again by its id after frames: a list read since may have
      // moved it.
      Meeting* m = app.selected_meeting ? app.find_meeting(*app.selected_meeting) : nullptr;
      if (!m) {
        std::printf("notes typing: no meeting shown\n");
        return;
      }
      uint64_t seed = 5;
      std::string notes;
      while (notes.size() < size) notes += words(seed, 12) + ".\n";
      const Uuid id = m->id;
      m->shorthand = std::move(notes);
      app.save_meeting(id);
      const auto saved = [&] { return !app.writes_waiting() && app.typed_notes.empty(); };
      run_frames(
          ui, app, saved, [] {}, std::chrono::seconds(120));
      ui.frames(3, draw);
      const widgets::WidgetRecord* field = ui.widgets().find("Your notes", widgets::Role::TextField);
      if (!field) {
        std::printf("notes typing: the notes field is not shown\n");
        return;
      }
      ui.click_at(field->rect.GetCenter(), draw);
      const size_t before = app.find_meeting(id)->shorthand.size();
      // A key every sixth frame at 60 frames a second; each key's frame is
      // timed from the key's arrival.
      std::vector<double> key_ms;
      size_t frame = 0;
      std::optional<Clock::time_point> key_at;
      const auto typed = [&] { return key_ms.size() >= 50; };
      const Figures f = run_frames(
          ui, app, typed,
          [&] {
            if (++frame % 6) return;
            key_at = Clock::now();
            ImGui::GetIO().AddInputCharactersUTF8(key_ms.size() % 7 == 6 ? " " : "x");
          },
          std::chrono::seconds(600),
          [&] {
            if (!key_at) return;
            key_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - *key_at).count());
            key_at.reset();
          });
      const auto s0 = Clock::now();
      const Figures settle = run_frames(
          ui, app, saved, [] {}, std::chrono::seconds(120));
      std::sort(key_ms.begin(), key_ms.end());
      const std::string name = fmt::format("typing in {} notes", size >= (1 << 20) ? fmt::format("{} MB", size >> 20)
                                                                                   : fmt::format("{} KB", size >> 10));
      print(name.c_str(), "now", int(key_ms.size()), f);
      std::printf(
          "%-34s %-9s key to frame: median %.1f ms, longest %.1f ms over %zu keys; saved %.2f s after the "
          "last key (longest frame meanwhile %.1f ms)\n",
          "", "now", key_ms[key_ms.size() / 2], key_ms.back(), key_ms.size(),
          std::chrono::duration<double>(Clock::now() - s0).count(), settle.longest_ms);
      // What the file holds is what the card shows.
      sqlite3* db = nullptr;
      sqlite3_open_v2((home / ".local/share/brindlemark/brindlemark.sqlite").c_str(), &db, SQLITE_OPEN_READONLY,
                      nullptr);
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, "SELECT length(CAST(shorthand AS BLOB)) FROM meetings WHERE id = ?1", -1, &st, nullptr);
      const std::string key = id.to_string();
      sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
      const int64_t stored = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
      sqlite3_finalize(st);
      sqlite3_close(db);
      std::printf("%-34s %-9s %zu bytes typed; the file holds %lld bytes of notes, the card %zu\n", "", "",
                  app.find_meeting(id)->shorthand.size() - before, (long long)stored,
                  app.find_meeting(id)->shorthand.size());
    });
  }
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

// Frames while big text is on screen: `frames` frames as `step` wants
// them, each timed from the start of the frame update to the end of the
// toolkit's render; the average and the longest.
struct TextFigures {
  size_t frames = 0;
  double mean_ms = 0, p99_ms = 0, longest_ms = 0;
};

template <class Step>
TextFigures text_frames(App& app, int frames, Step step) {
  testing::FakeViewport vp;
  std::vector<double> ms;
  for (int i = 0; i < frames; ++i) {
    const auto t0 = Clock::now();
    step(i, [&] { app.frame_update(vp); });
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
  TextFigures f;
  f.frames = ms.size();
  for (double m : ms) f.mean_ms += m / double(ms.size());
  std::sort(ms.begin(), ms.end());
  f.longest_ms = ms.back();
  f.p99_ms = ms[std::min(ms.size() - 1, size_t(double(ms.size()) * 0.99))];
  return f;
}

void print_text(const char* name, const char* work, const TextFigures& f) {
  std::printf("%-34s %-9s %7zu frames: mean %7.2f ms, p99 %7.2f ms, longest %7.2f ms\n", name, work, f.frames,
              f.mean_ms, f.p99_ms, f.longest_ms);
}

// `bytes` of words, in sentences.
std::string long_text(size_t bytes) {
  uint64_t seed = 5;
  std::string text;
  while (text.size() < bytes) text += words(seed, 12) + ". ";
  text.resize(bytes);
  return text;
}

// Big texts on screen: a conversation of 2,000 turns, a question of 1 MB,
// a meeting title of 100 KB (shown, and typed into a key a frame). The
// first frame lays each out; the figures are of the frames after it.
void big_texts(const Options& o) {
  with_app(o, 0, false, [&](testing::GuiHarness& ui, App& app, const fs::path&) {
    uint64_t seed = 3;
    app.page = Page::Conversations;
    app.open_thread.reset();
    app.chat_turns.clear();
    for (int i = 0; i < 2000; ++i) {
      ChatItem t;
      t.question = "What did we say about " + words(seed, 8) + "?";
      t.answer = "**In short:** " + words(seed, 60) + " [1].\n\n- " + words(seed, 12) + "\n- " + words(seed, 12);
      t.sources.push_back(TurnSource{1, Uuid::new_v4(), "Weekly sync " + std::to_string(i), words(seed, 20)});
      t.number = uint64_t(i + 1);
      t.state = ChatItem::State::Done;
      app.chat_turns.push_back(std::move(t));
    }
    text_frames(app, 2, [&](int, const auto& draw) { ui.frame(draw); });
    print_text("a conversation of 2,000 turns", "shown",
               text_frames(app, 300, [&](int, const auto& draw) { ui.frame(draw); }));
    size_t drawn = 0;
    for (const auto* r : ui.widgets().all(widgets::Role::Label)) drawn += r->label.rfind("What did we say", 0) == 0;
    std::printf("%-34s %-9s %zu of the turns drawn in the last frame\n", "", "", drawn);
    app.chat_turns.clear();
    ChatItem big;
    big.question = long_text(1 << 20);
    big.answer = "A short answer.";
    big.number = 1;
    big.state = ChatItem::State::Done;
    app.chat_turns.push_back(std::move(big));
    text_frames(app, 2, [&](int, const auto& draw) { ui.frame(draw); });
    print_text("a question of 1 MB", "shown", text_frames(app, 300, [&](int, const auto& draw) { ui.frame(draw); }));
    app.chat_turns.clear();

    Meeting m = new_meeting(long_text(100 << 10));
    if (!app.store->save_meeting(m)) std::exit(1);
    app.meetings.insert(app.meetings.begin(), m);
    app.selected_meeting = m.id;
    app.page = Page::Meeting;
    text_frames(app, 2, [&](int, const auto& draw) { ui.frame(draw); });
    print_text("a title of 100 KB", "shown", text_frames(app, 300, [&](int, const auto& draw) { ui.frame(draw); }));
    const auto* field = ui.widgets().find("Untitled meeting", widgets::Role::TextField);
    if (!field) {
      std::printf("%-34s the title's field was not found\n", "");
      return;
    }
    testing::FakeViewport vp;
    ui.click_at(field->rect.GetCenter(), [&] { app.frame_update(vp); });
    const size_t before = app.find_meeting(m.id)->title.size();
    print_text("a title of 100 KB", "typed", text_frames(app, 120, [&](int i, const auto& draw) {
                 ui.type_text(std::string(1, char('a' + i % 26)), draw);
               }));
    std::printf("%-34s %-9s the title took %zu characters\n", "", "", app.find_meeting(m.id)->title.size() - before);
  });
}

// A search left in the meeting list's box over 3,000 meetings with notes
// and a summary each (held in the list, as the store gives them): the
// frames as the window draws them now, and with every meeting's texts
// folded again in each frame, as the search once did.
void search_left(const Options& o, bool old) {
  with_app(o, 0, false, [&](testing::GuiHarness& ui, App& app, const fs::path&) {
    constexpr int kMeetings = 3000;
    uint64_t seed = 5;
    for (int i = int(app.meetings.size()); i < kMeetings; ++i) {
      Meeting m = new_meeting("Weekly sync " + std::to_string(i + 1) + " \u00b7 Caf\u00e9");
      m.shorthand = words(seed, 100);
      m.summary = "## Decisions\n- " + words(seed, 150) + "\n## Next steps\n- " + words(seed, 150);
      app.meetings.push_back(std::move(m));
    }
    app.meeting_search = "hiring plan looks";
    size_t frames = 0;
    print(old ? "a search left in its box (folded)" : "a search left in its box", old ? "in frame" : "now", kMeetings,
          run_frames(
              ui, app, [&] { return ++frames > 300; },
              [&] {
                if (old) app.meeting_filter = views::MeetingFilter();
              },
              std::chrono::seconds(120)));
  });
}

}  // namespace

const char kUsage[] =
    "usage: bench_frame_times [--busy N] [--files N] [--old-files N] [--lines N] [--meetings N] [--only CASE]\n"
    "                         [--rounds N] [--full-counts] [--now-only]\n"
    "       bench_frame_times --make-home DIR [--files N] [--meetings N]\n"
    "  --busy N       keep N cores busy with spinning threads meanwhile (default 0)\n"
    "  --files N      files of the watched folder removed and added back, and of the folder added (default 2000)\n"
    "  --meetings N   one-hour meetings of 526 lines in the store (default 300)\n"
    "  --rounds N     rounds of the embedding case, each with and without the counts (default 1)\n"
    "  --full-counts  the embedding case's reads count every line each time, as they did before a read\n"
    "                 after changes to the library alone took the list only\n"
    "  --old-files N  the same, for the work done in the frame as it once was (default 100)\n"
    "  --lines N      transcript lines that wait behind another program's lock (default 2000)\n"
    "  --now-only     leave out the comparison with the work done in the frame\n"
    "  --only CASE    run one kind of case: idle, text, notes, library, watched, lines, stats, search or\n"
    "                 embedding\n"
    "                 (embedding runs only when named)\n"
    "  --make-home DIR  write a home with the store and settings only (for a real window), its watched\n"
    "                 folder's files already in the library, and stop\n";

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--now-only" || a == "--full-counts") {
      (a == "--now-only" ? o.now_only : o.full_counts) = true;
      continue;
    }
    const bool known = a == "--make-home" || a == "--files" || a == "--old-files" || a == "--lines" || a == "--busy" ||
                       a == "--only" || a == "--meetings" || a == "--rounds";
    if (!known || i + 1 >= argc) {
      std::fprintf(stderr, "bench_frame_times: unknown or incomplete option %s\n%s", a.c_str(), kUsage);
      return 2;
    }
    ++i;
  }
  ScratchFolders::start();
  // A line at a time also when written to a file: a long case shows its
  // figures as it goes.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::optional<fs::path> home;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--now-only" || a == "--full-counts") continue;
    const char* value = argv[++i];
    if (a == "--make-home") home = value;
    if (a == "--files") o.files = std::atoi(value);
    if (a == "--meetings") o.meetings = std::atoi(value);
    if (a == "--rounds") o.rounds = std::max(1, std::atoi(value));
    if (a == "--old-files") o.old_files = std::atoi(value);
    if (a == "--lines") o.lines = std::atoi(value);
    if (a == "--busy") o.busy = std::atoi(value);
    if (a == "--only") o.only = value;
  }
  if (home) {
    make_home(*home, o.files, o.meetings);
    std::printf("made %s\n", home->c_str());
    return 0;
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> spinners;
  for (int i = 0; i < o.busy; ++i)
    spinners.emplace_back([&] {
      volatile uint64_t x = 0;
      while (!stop.load(std::memory_order_relaxed)) x = x + 1;
    });
  std::printf("%d meetings, %d lines; %d cores kept busy\n", o.meetings, o.meetings * kLinesPerMeeting, o.busy);
  std::printf("%-34s %-9s %6s %7s %9s %8s %8s\n", "case", "work", "items", "frames", "longest", "p99", "seconds");
  auto wanted = [&](const char* name) { return o.only.empty() || o.only == name; };
  if (wanted("idle")) idle(o);
  if (wanted("text")) big_texts(o);
  if (wanted("notes")) notes_typing(o);
  if (wanted("library")) library_additions(o);
  if (o.only == "embedding") embedding_rates(o);
  for (bool old : {false, true}) {
    if (old && o.now_only) break;
    if (wanted("watched")) watched_files(o, old);
    if (wanted("lines")) lines_after_lock(o, old);
    if (wanted("stats")) stats_clicks(o, old);
    if (wanted("search")) search_left(o, old);
  }
  stop = true;
  for (auto& t : spinners) t.join();
}
