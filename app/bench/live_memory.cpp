// The program's memory over a long live recording: the App (headless, its
// transcript on screen) records three hours of a generated voice on both
// sides through the real transcription worker, a real Whisper engine
// (random weights), the kept audio's WAV files, the database on disk and
// Live Enhance with a tiny writing model, as fast as the engine takes the
// audio (or at most at --speed times real time). Every 10 minutes of audio
// it prints the process's resident memory beside what malloc holds, the
// transcript's lines and the engine's time; once the buffers are full only
// the lines' own bytes grow.
//
//   bench_live_memory                       # 180 minutes, tiny Whisper, Live Enhance on
//   bench_live_memory --minutes 60 --speed 30
//   bench_live_memory --moving-thresholds   # the allocator as it was, for the comparison
//   bench_live_memory --small --no-writer   # Whisper small's shapes (about 3x real time)
//   bench_live_memory --help
//
// Under heaptrack (heaptrack build/bin/bench_live_memory --minutes 60) the
// peak's consumers show what is held.
#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/config/settings_file.h"
#include "app/testing/fake_viewport.h"
#include "app/testing/gui_harness.h"
#include "asr/bench/voiced_signal.h"
#include "asr/pipeline/starters.h"
#include "asr/whisper/engine.h"
#include "base/platform/allocator.h"
#include "inference/download/catalog.h"
#include "tests/support/bench_help.h"
#include "tests/support/bench_scratch.h"

using namespace brindlemark;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const fs::path kBuild = BM_BINARY_DIR;
constexpr size_t kChunk = 1600;  // 100 ms, as live capture delivers
constexpr double kEngineShare = 0.8;

struct Options {
  double minutes = 180;
  double speed = 0;  // 0: as fast as the engine takes it
  bool small = false;
  bool writer = true;
  bool arenas = false;
  bool moving_thresholds = false;
};

bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// The fixture models, made once into the build tree.
fs::path whisper_folder(bool small) {
  const fs::path dir = kBuild / "fixtures" / (small ? "whisper-small" : "whisper-live-memory");
  if (!fs::exists(dir / "model" / "model.safetensors")) {
    std::printf("writing random Whisper%s weights into %s ...\n", small ? " small" : "", dir.c_str());
    std::fflush(stdout);
    if (!run("/usr/bin/python3 '" BM_SOURCE_DIR "/tests/fixtures/make_whisper_fixture.py' " +
             std::string(small ? "--small " : "") + "'" + dir.string() + "' >/dev/null")) {
      std::fprintf(stderr, "could not make the Whisper fixture\n");
      std::exit(1);
    }
  }
  return dir / "model";
}

// The tiny GGUF models, or with `bench` those in real shapes.
fs::path tiny_gguf(const std::string& name, bool bench = false) {
  const fs::path dir = kBuild / "fixtures" / (bench ? "bench-gguf" : "tiny-gguf");
  if (!fs::exists(dir / "done") &&
      !run("/usr/bin/python3 '" BM_SOURCE_DIR "/tests/fixtures/make_tiny_gguf.py' '" BM_LLAMA_SRC "' '" + dir.string() +
           "'" + (bench ? " --bench" : "") + " >/dev/null")) {
    std::fprintf(stderr, "could not make the tiny GGUF models\n");
    std::exit(1);
  }
  return dir / name;
}

struct Memory {
  double rss_mb = 0;
  double heap_used_mb = 0, heap_free_mb = 0, mapped_mb = 0;
  int arenas = 0, threads = 0;
  std::string big_arenas;  // " nr:MB from the system/MB free" of arenas over 4 MB
};

Memory memory_now() {
  Memory m;
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) m.rss_mb = std::atof(line.c_str() + 6) / 1024.0;
    if (line.rfind("Threads:", 0) == 0) m.threads = std::atoi(line.c_str() + 8);
  }
  const struct mallinfo2 mi = mallinfo2();
  m.heap_used_mb = double(mi.uordblks) / 1048576.0;
  m.heap_free_mb = double(mi.fordblks) / 1048576.0;
  m.mapped_mb = double(mi.hblkhd) / 1048576.0;
  // malloc_info lists one <heap> per arena.
  char* text = nullptr;
  size_t size = 0;
  if (FILE* f = open_memstream(&text, &size)) {
    malloc_info(0, f);
    std::fclose(f);
    for (const char* p = text; (p = std::strstr(p, "<heap nr=")); ++p) {
      ++m.arenas;
      // Each arena's memory from the system and what of it is free.
      const char* end = std::strstr(p, "</heap>");
      double free_bytes = 0, system = 0;
      for (const char* t = p; (t = std::strstr(t, "<total type=")) && (!end || t < end); ++t)
        if (const char* sz = std::strstr(t, "size=\"")) free_bytes += std::atof(sz + 6);
      if (const char* sys = std::strstr(p, "<system type=\"current\" size=\""); sys && (!end || sys < end))
        system = std::atof(sys + 29);
      if (system > 4 * 1048576.0)
        m.big_arenas += fmt::format(" {}:{:.0f}/{:.0f}", m.arenas - 1, system / 1048576.0, free_bytes / 1048576.0);
    }
    std::free(text);
  }
  return m;
}

// One side's voice: utterances of 1.5 to 6 s with pauses between, the two
// sides taking turns unevenly, and never the same sound twice in a row.
class Voice {
 public:
  explicit Voice(uint32_t seed) : sound_(bench::voiced_signal(16000 * 71, seed)), seed_(seed) {}
  std::vector<float> next(size_t n) {
    std::vector<float> out(n);
    for (size_t i = 0; i < n; ++i, ++at_) {
      if (left_ == 0) {
        talking_ = !talking_;
        rng_ = rng_ * 6364136223846793005ull + 1442695040888963407ull + seed_;
        left_ =
            size_t(16000 * (talking_ ? 1.5 + double((rng_ >> 33) % 45) / 10 : 1.0 + double((rng_ >> 40) % 50) / 10));
      }
      --left_;
      const float s = sound_[at_ % sound_.size()];
      out[i] = talking_ ? s : s * 0.02f;
    }
    return out;
  }

 private:
  std::vector<float> sound_;
  uint64_t seed_;
  uint64_t rng_ = 1;
  size_t at_ = 0, left_ = 0;
  bool talking_ = true;
};

// The speech engine as loaded, timed: the share of the wall time it works
// tells whether it keeps up with the audio fed (near 1, the worker's queue
// of utterances grows), and the feeder waits while it is that busy.
class TimedEngine final : public SpeechEngine {
 public:
  explicit TimedEngine(std::shared_ptr<SpeechEngine> inner) : inner_(std::move(inner)) {}
  std::string_view name() const override { return inner_->name(); }
  Result<std::vector<TranscriptLine>, ModelError> transcribe(std::span<const float> samples,
                                                             uint64_t offset_ms) override {
    const uint64_t t0 = now_us();
    in_call_since.store(t0);
    const uint64_t end = offset_ms + samples.size() / 16;
    for (uint64_t r = reach_ms.load(); r < end && !reach_ms.compare_exchange_weak(r, end);) {
    }
    auto out = inner_->transcribe(samples, offset_ms);
    busy_us.fetch_add(now_us() - t0);
    in_call_since.store(0);
    calls.fetch_add(1);
    return out;
  }
  static uint64_t now_us() {
    return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count());
  }
  // Microseconds worked so far, the call under way included.
  static uint64_t busy_now() {
    const uint64_t since = in_call_since.load(), now = now_us();
    return busy_us.load() + (since && now > since ? now - since : 0);
  }
  void reset() override { inner_->reset(); }
  void set_terms(std::span<const std::string> terms) override { inner_->set_terms(terms); }
  std::optional<std::string> take_notice() override { return inner_->take_notice(); }
  static inline std::atomic<uint64_t> busy_us{0}, calls{0}, in_call_since{0};
  // The furthest audio (of either side) given to the engine.
  static inline std::atomic<uint64_t> reach_ms{0};

 private:
  std::shared_ptr<SpeechEngine> inner_;
};

// The home the App opens: settings that keep the audio, write with the
// tiny model and search with the tiny search model.
void make_home(const fs::path& home, const Options& o) {
  Config c = Config::defaults();
  c.models_dir = home / "models";
  c.audio_dir = home / "audio";
  fs::create_directories(c.models_dir);
  fs::create_directories(c.audio_dir);
  fs::create_directories(home / ".local/share/brindlemark");
  c.setup_done = true;
  c.consent_ack = true;
  c.keep_audio = true;
  c.language = "en";
  c.embed_dim = 128;
  // The tiny writer's context is small; the model in real shapes gets the
  // program's own.
  if (!o.small) c.n_ctx = 4096;
  if (o.writer) c.custom_gguf = o.small ? tiny_gguf("bench-qwen2.gguf", true) : tiny_gguf("gemma4-llama.gguf");
  // The speech model's place holds files of the catalogue's sizes (sparse,
  // empty): the loader below takes the fixture's weights instead.
  if (const download::ModelCatalogEntry* speech = download::catalog_entry(c.transcriber)) {
    const fs::path dir = speech->dir(c.models_dir);
    fs::create_directories(dir);
    for (const download::ModelFile& f : speech->files()) {
      std::ofstream(dir / std::string(f.name)).close();
      fs::resize_file(dir / std::string(f.name), f.size);
    }
  }
  if (const download::ModelCatalogEntry* search = download::catalog_entry(c.embedder)) {
    fs::create_directories(search->primary_path(c.models_dir).parent_path());
    fs::create_symlink(tiny_gguf("bert-gemma-embedding.gguf"), search->primary_path(c.models_dir));
    c.indexed_with = c.embedder + "/128";
  }
  if (auto w = write_config_file(home / ".config/brindlemark/config.json", c); !w) {
    std::fprintf(stderr, "%s\n", w.error().c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (asked_for_help(argc, argv,
                     "usage: bench_live_memory [--minutes M] [--speed X] [--small] [--no-writer] [--arenas]\n"
                     "                         [--moving-thresholds]\n"
                     "  --minutes M  minutes of audio on each side (default 180)\n"
                     "  --speed X    feed the audio at most at X times real time (default: as fast as\n"
                     "               the engine takes it, waiting while it worked 80 % of the last second)\n"
                     "  --small      random weights in real shapes instead of the tiny models: Whisper\n"
                     "               small, and a 1024-wide, 8-layer writer at the program's 16k context\n"
                     "  --no-writer  no writing model: Live Enhance and the prefills are left out\n"
                     "  --arenas     each row ends with the malloc arenas over 4 MB: number:MB from the\n"
                     "               system/MB of it free\n"
                     "  --moving-thresholds  leave the allocator's thresholds moving, as the program\n"
                     "               once did, in place of holding them as its main does\n"
                     "Prints, every 10 minutes of audio, VmRSS and what malloc holds (in use, free but\n"
                     "kept, mapped), its arenas, the process's threads and the transcript's lines.\n"))
    return 0;
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--minutes" && i + 1 < argc)
      o.minutes = std::max(1.0, std::atof(argv[++i]));
    else if (a == "--speed" && i + 1 < argc)
      o.speed = std::max(0.0, std::atof(argv[++i]));
    else if (a == "--small")
      o.small = true;
    else if (a == "--no-writer")
      o.writer = false;
    else if (a == "--arenas")
      o.arenas = true;
    else if (a == "--moving-thresholds")
      o.moving_thresholds = true;
  }
  // As the program's main does.
  if (!o.moving_thresholds) platform::hold_allocator_thresholds();
  auto& scratch = ScratchFolders::start();
  const fs::path home = scratch.make("bm-livemem-");
  if (home.empty()) return 1;
  const fs::path speech_folder = whisper_folder(o.small);
  make_home(home, o);
  ::setenv("HOME", home.c_str(), 1);
  for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) ::unsetenv(v);
  ::setenv("BRINDLEMARK_MODELS", (home / "models").c_str(), 1);

  const uint64_t total_ms = uint64_t(o.minutes * 60'000);
  std::atomic<uint64_t> fed_ms{0};
  // The microphone and the PC audio, handed to the worker as capture would.
  auto start_capture = [&](const CaptureSettings&) -> Result<CaptureHandle, CaptureError> {
    auto [tx, rx] = channel<CapturedChunk>();
    auto [ntx, nrx] = channel<std::string>();
    CaptureHandle h;
    h.chunks = std::move(rx);
    h.notices = std::move(nrx);
    auto stop = h.mixer_stop;
    auto feeder = spawn_joinable("bench-feeder", [&, tx = std::move(tx), ntx = std::move(ntx), stop] {
      Voice me(1), others(2);
      const auto began = Clock::now();
      // (wall µs, engine µs) every 50 ms or more, the last second's worth.
      std::deque<std::pair<uint64_t, uint64_t>> work;
      auto engine_share = [&work] {
        const uint64_t now = TimedEngine::now_us(), busy = TimedEngine::busy_now();
        if (work.empty() || now - work.back().first >= 50'000) work.emplace_back(now, busy);
        while (work.size() > 2 && now - work[1].first >= 1'000'000) work.pop_front();
        const auto& [t0, b0] = work.front();
        return now - t0 >= 500'000 ? double(busy - b0) / double(now - t0) : 0.0;
      };
      for (uint64_t at = 0; at < total_ms && !stop->load(); at += 100) {
        // Audio comes no faster than the engine takes it: never far ahead
        // of what it was given, and not while it has worked most of the
        // last second (its queue is not empty then).
        while (!stop->load() &&
               (at > TimedEngine::reach_ms.load() + 30'000 ||
                ((o.speed > 0 &&
                  double(at) > std::chrono::duration<double, std::milli>(Clock::now() - began).count() * o.speed) ||
                 engine_share() > kEngineShare)))
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (!tx.send(CapturedChunk{me.next(kChunk), Speaker::Me}) ||
            !tx.send(CapturedChunk{others.next(kChunk), Speaker::Others}))
          break;
        fed_ms.store(at + 100);
      }
      (void)ntx;
    });
    if (!feeder) return Err(CaptureError{feeder.error()});
    h.mixer_thread = std::move(*feeder);
    return h;
  };

  {
    testing::GuiHarness ui{testing::HarnessOptions{ImVec2(1280, 900)}};
    testing::FakeViewport vp;
    AppEnv env = AppEnv::defaults();
    env.install_look = false;
    env.repaint = [] {};
    env.start_live = [&](std::shared_ptr<SpeechEngine> engine, PipelineOptions options) {
      return live::start_live_transcription(std::move(engine), std::move(options), start_capture);
    };
    env.loaders.whisper = [&](const fs::path&, const std::optional<std::string>& language) {
      auto engine = WhisperEngine::load(speech_folder, language);
      if (!engine) return ModelLoaders::SpeechResult(Err(engine.error()));
      return ModelLoaders::SpeechResult(
          std::shared_ptr<SpeechEngine>(std::make_shared<TimedEngine>(std::move(*engine))));
    };
    auto app = App::make(AppOptions{}, std::move(env));
    auto frame = [&] {
      ui.frame([&] { app->frame_update(vp); });
      vp.repaint_after.clear();
    };
    for (const auto until = Clock::now() + std::chrono::seconds(120); app->models_loading && Clock::now() < until;)
      frame();
    if (!app->models.speech) {
      std::fprintf(stderr, "no speech model: %s\n", app->status.text.c_str());
      return 1;
    }
    std::printf("speech %s, writer %s, Live Enhance every %llu final lines\n",
                app->models.speech_name.value_or("?").c_str(),
                app->models.real_writer ? app->models.writer_name.value_or("?").c_str() : "none",
                (unsigned long long)app->config.live_enhance_every);
    app->toggle_recording();
    if (!app->recording) {
      std::fprintf(stderr, "the recording did not start: %s\n", app->error_dialog.value_or("").c_str());
      return 1;
    }
    app->meeting_tab = MeetingTab::Transcript;
    std::printf("%8s %8s %9s %9s %9s %9s %7s %8s %7s %9s %7s %8s\n", "audio", "wall s", "VmRSS MB", "heap MB",
                "free MB", "mmap MB", "arenas", "threads", "lines", "text KB", "engine", "ms/job");
    const auto began = Clock::now();
    auto last_row = began;
    uint64_t last_busy = 0, last_calls = 0;
    auto print_row = [&](double minutes) {
      const Memory m = memory_now();
      const auto t = Clock::now();
      const uint64_t busy = TimedEngine::busy_us.load();
      const double share =
          t > last_row ? double(busy - last_busy) / 1e6 / std::chrono::duration<double>(t - last_row).count() : 0;
      const uint64_t calls = TimedEngine::calls.load();
      const double per_job = calls > last_calls ? double(busy - last_busy) / 1000 / double(calls - last_calls) : 0;
      last_row = t;
      last_busy = busy;
      last_calls = calls;
      size_t text = 0;
      for (const TranscriptLine& l : app->lines) text += l.text.size();
      std::printf("%6.0f m %8.1f %9.1f %9.1f %9.1f %9.1f %7d %8d %7zu %9.1f %6.0f%% %8.1f%s\n", minutes,
                  std::chrono::duration<double>(Clock::now() - began).count(), m.rss_mb, m.heap_used_mb, m.heap_free_mb,
                  m.mapped_mb, m.arenas, m.threads, app->lines.size(), double(text) / 1024, share * 100, per_job,
                  o.arenas ? m.big_arenas.c_str() : "");
      std::fflush(stdout);
    };
    print_row(0);
    uint64_t next_mark = 600'000;
    auto next_frame = Clock::now();
    while (app->recording && fed_ms.load() < total_ms) {
      frame();

      if (fed_ms.load() >= next_mark) {
        print_row(double(next_mark) / 60'000);
        next_mark += 600'000;
      }
      // Frames at most 120 a second: the transcript is drawn as often as a
      // fast window would, without the loop taking a core from the worker.
      next_frame += std::chrono::microseconds(8333);
      if (next_frame > Clock::now())
        std::this_thread::sleep_until(next_frame);
      else
        next_frame = Clock::now();
    }
    if (fed_ms.load() + 600'000 > next_mark) print_row(double(fed_ms.load()) / 60'000);
    // The stop as the user makes it: the last lines, the summary and the
    // transcript's way into the library.
    app->toggle_recording();
    for (const auto until = Clock::now() + std::chrono::seconds(120);
         (app->recording || app->jobs_in_flight > 0) && Clock::now() < until;)
      frame();
    const Memory m = memory_now();
    std::printf("after the stop: VmRSS %.1f MB, heap %.1f MB in use, %zu lines\n", m.rss_mb, m.heap_used_mb,
                app->lines.size());
  }
  scratch.remove(home);
  return 0;
}
