// The writing model and Whisper when the cores are shared: generation of 64
// tokens after a cached 512-token prompt (the bench model of bench_llama)
// and the transcription of a 5 s utterance (random weights in Whisper
// small's shapes), each alone, with half and with all of the allowed cores
// kept busy by spinning threads of another process (and with all of them
// busy at the lowest priority, nice 19), and both together as a
// live meeting with Live Enhance (generation running while utterances
// arrive). Then the CPU use of the real program over 10 s of a demo
// recording and 10 s idle, with the software renderer.
//
//   bench_contention [--rounds N] [--no-window | --window-only] [--app PATH]
//                                     (default 3 rounds; PATH: another build of the program)
//   taskset -c 0,1 bench_contention                  (the same on 2 cores)
//
// Each figure is the median of its rounds; the conditions take turns within
// every round, so a load that comes and goes falls on all of them. The
// window rows need an X server in DISPLAY and xdotool.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "asr/bench/voiced_signal.h"
#include "asr/whisper/engine.h"
#include "base/platform/cpu_budget.h"
#include "inference/bench/bench_prompt.h"
#include "inference/llama.h"
#include "tests/support/bench_figures.h"
#include "tests/support/bench_help.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace brindlemark;
using Clock = std::chrono::steady_clock;

namespace {

const fs::path kBuild = BM_BINARY_DIR;
// Seconds after which a generation is cut short (once two tokens are out).
constexpr double kGenerationCap = 4.0;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

unsigned allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return unsigned(std::max(1, CPU_COUNT(&set)));
}

// ------------------------------------------------------------ busy cores

// `--spin N NICE`: N threads at nice value NICE that never stop; the parent
// ends the process.
[[noreturn]] void spin_forever(int n, int nice_value) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);  // no spinning left behind by a bench that was stopped
  if (nice_value > 0) (void)nice(nice_value);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i)
    threads.emplace_back([] {
      for (;;) asm volatile("" ::: "memory");
    });
  for (auto& t : threads) t.join();
  std::_Exit(0);
}

// Another process keeping `n` cores busy at nice value `nice_value` while it lives.
class Spinners {
 public:
  Spinners(int n, int nice_value) {
    if (n <= 0) return;
    const std::string exe = fs::read_symlink("/proc/self/exe").string(), count = std::to_string(n),
                      niceness = std::to_string(nice_value);
    char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("--spin"), const_cast<char*>(count.c_str()),
                    const_cast<char*>(niceness.c_str()), nullptr};
    if (posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the threads are up and the load is seen
  }
  ~Spinners() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Spinners(const Spinners&) = delete;
  Spinners& operator=(const Spinners&) = delete;

 private:
  pid_t pid_ = 0;
};

// ------------------------------------------------------------ engines

size_t cached_tokens(LlamaGenerator& g) {
  size_t n = 0;
  g.with_state([&](std::optional<LlamaContextState>& s) { n = s ? s->tokens.size() : 0; });
  return n;
}

struct CutShort {};

// Tokens per second of one generation after the cached prompt; a
// generation still running after the cap is cut short and its rate so far
// counts.
double generation_rate(LlamaGenerator& g, const GenerationRequest& request) {
  (void)g.prefill(request);
  const size_t before = cached_tokens(g);
  const auto t0 = Clock::now();
  int pieces = 0;
  try {
    (void)g.generate(request, [&](std::string_view) {
      if (++pieces > 2 && seconds_since(t0) > kGenerationCap) throw CutShort{};
    });
  } catch (const CutShort&) {
  }
  const double s = seconds_since(t0);
  const size_t after = cached_tokens(g);
  return after > before ? double(after - before) / s : 0.0;
}

double transcription_seconds(WhisperEngine& engine, const std::vector<float>& utterance) {
  const auto t0 = Clock::now();
  auto lines = engine.transcribe(utterance, 0);
  if (!lines) std::fprintf(stderr, "transcribe failed: %s\n", lines.error().display().c_str());
  return seconds_since(t0);
}

// Live Enhance writing while utterances arrive: the writer generates
// without a pause on its own thread as the program's job would, and three
// utterances come 0.3 s apart on this thread.
void live_meeting(LlamaGenerator& g, const GenerationRequest& request, WhisperEngine& engine,
                  const std::vector<float>& utterance, std::vector<double>& rates, std::vector<double>& latencies) {
  std::atomic<bool> stop{false};
  std::vector<double> mine;
  std::thread writer([&] {
    cpu::enter_background();  // as the program's Live Enhance job
    while (!stop.load()) mine.push_back(generation_rate(g, request));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<double> lat;
  for (int i = 0; i < 3; ++i) {
    lat.push_back(transcription_seconds(engine, utterance));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  stop.store(true);
  writer.join();
  rates.push_back(median(mine));
  latencies.push_back(median(lat));
}

// ------------------------------------------------------------ the window

double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

struct WindowFigures {
  double idle = -1, recording = -1;
};

// The demo in a fresh home, idle for 10 s, then recording (Ctrl+R) for 10 s.
WindowFigures window_cpu(const fs::path& exe) {
  WindowFigures out;
  const fs::path home = fs::temp_directory_path() / ("bm-contention-home-" + std::to_string(getpid()));
  fs::remove_all(home);
  // The recording notice was already acknowledged, as after a first recording.
  fs::create_directories(home / ".config" / "brindlemark");
  std::ofstream(home / ".config" / "brindlemark" / "config.json") << R"({"consent_ack": true})";
  int fds[2];
  if (pipe(fds) != 0) return out;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    setenv("HOME", home.c_str(), 1);
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) unsetenv(v);
    setenv("BRINDLEMARK_LOG", "error,brindlemark::window=info", 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    setenv("NO_COLOR", "1", 1);
    execl(exe.c_str(), exe.c_str(), "--demo", nullptr);
    _exit(127);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return out;
  }
  std::string seen;
  char buf[4096];
  ssize_t n;
  while (seen.find("first frame drawn after") == std::string::npos && (n = read(fds[0], buf, sizeof buf)) > 0)
    seen.append(buf, size_t(n));
  std::thread drain([fd = fds[0]] {
    char b[4096];
    while (read(fd, b, sizeof b) > 0) {
    }
    close(fd);
  });
  // The demo opens on its set-up page: scroll to its end and press "Skip
  // for now" (where it sits in the 1280 x 800 window at the screen's
  // corner); the recording starts with its shortcut.
  const std::string win = "xdotool search --sync --onlyvisible --pid " + std::to_string(pid) + " windowfocus";
  const std::string skip = win + " mousemove 640 500 >/dev/null 2>&1 && for i in $(seq 30); do xdotool click 5; done" +
                           " && sleep 1 && xdotool mousemove 481 684 click 1";
  const std::string record = win + " key --clearmodifiers ctrl+r >/dev/null 2>&1";
  auto cpu_per_second = [&] {
    const double c0 = process_cpu_seconds(pid);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    return (process_cpu_seconds(pid) - c0) / seconds_since(t0);
  };
  if (seen.find("first frame drawn after") != std::string::npos && run(skip)) {
    std::this_thread::sleep_for(std::chrono::seconds(3));  // start-up work settles
    out.idle = cpu_per_second();
    if (run(record)) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      out.recording = cpu_per_second();
    }
  }
  kill(pid, SIGTERM);
  for (int i = 0; i < 50 && waitpid(pid, nullptr, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (waitpid(pid, nullptr, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  drain.join();
  fs::remove_all(home);
  return out;
}

// ------------------------------------------------------------ set-up

bool ensure_models() {
  const fs::path gguf = kBuild / "fixtures" / "bench-gguf";
  if (!fs::exists(gguf / "bench-qwen2.gguf")) {
    std::printf("making the benchmark models in %s\n", gguf.c_str());
    if (!run("/usr/bin/python3 '" BM_SOURCE_DIR "/tests/fixtures/make_tiny_gguf.py' '" BM_LLAMA_SRC "' '" +
             gguf.string() + "' --bench"))
      return false;
  }
  const fs::path whisper = kBuild / "fixtures" / "whisper-small";
  if (!fs::exists(whisper / "model" / "model.safetensors")) {
    std::printf("writing random Whisper small weights into %s ...\n", whisper.c_str());
    if (!run("/usr/bin/python3 '" BM_SOURCE_DIR "/tests/fixtures/make_whisper_fixture.py' --small '" +
             whisper.string() + "'"))
      return false;
  }
  return true;
}

struct Row {
  const char* label;
  int busy;  // spinning threads of another process
  int nice_value;
  std::vector<double> rate, latency;
};

}  // namespace

// The engines' table, each figure the median of `rounds`.
static bool bench_engines(unsigned cpus, int rounds) {
  auto loaded = LlamaGenerator::load(kBuild / "fixtures" / "bench-gguf" / "bench-qwen2.gguf", 1024, 0);
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().display().c_str());
    return false;
  }
  LlamaGenerator& g = **loaded;
  GenerationRequest request = bench::prompt_of(g, 512);
  request.max_tokens = 64;
  auto whisper = WhisperEngine::load(kBuild / "fixtures" / "whisper-small" / "model", "en");
  if (!whisper) {
    std::fprintf(stderr, "%s\n", whisper.error().display().c_str());
    return false;
  }
  WhisperEngine& engine = **whisper;
  const std::vector<float> utterance = bench::voiced_signal(5 * 16000, 7);
  // Warm up: contexts, weights in memory, buffers sized.
  (void)generation_rate(g, request);
  (void)transcription_seconds(engine, utterance);

  const int half = int(std::max(1u, cpus / 2));
  std::vector<Row> rows = {{"alone", 0, 0, {}, {}},
                           {"cores/2 busy", half, 0, {}, {}},
                           {"all cores busy", int(cpus), 0, {}, {}},
                           {"all cores busy at nice 19", int(cpus), 19, {}, {}}};
  Row live{"both: live meeting", 0, 0, {}, {}};
  const auto t_start = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (Row& row : rows) {
      Spinners busy(row.busy, row.nice_value);
      row.rate.push_back(generation_rate(g, request));
      row.latency.push_back(transcription_seconds(engine, utterance));
    }
    live_meeting(g, request, engine, utterance, live.rate, live.latency);
  }
  const double gen_alone = median(rows[0].rate), asr_alone = median(rows[0].latency);
  std::printf("\n| %u CPUs | generation, t/s | x alone | transcription 5 s, s | x alone |\n|---|---|---|---|---|\n",
              cpus);
  rows.push_back(std::move(live));
  for (const Row& row : rows) {
    const double rate = median(row.rate), lat = median(row.latency);
    std::printf("| %s%s | %.1f | %.2f | %.3f | %.2f |\n", row.label,
                row.busy ? (" (" + std::to_string(row.busy) + " spinning)").c_str() : "", rate,
                gen_alone > 0 ? rate / gen_alone : 0.0, lat, lat > 0 ? asr_alone / lat : 0.0);
  }
  std::printf("(engines: %.0f s, load average now %s)\n", seconds_since(t_start), load_average().c_str());

  return true;
}

int main(int argc, char** argv) {
  if (brindlemark::asked_for_help(
          argc, argv,
          "usage: bench_contention [--rounds N] [--no-window | --window-only] [--app PATH]\n  --rounds N      rounds "
          "per figure (default 3)\n  --no-window     leave the window out\n  --window-only   the window alone\n  --app "
          "PATH      another build of the program\n"))
    return 0;
  if (argc == 4 && std::string(argv[1]) == "--spin") spin_forever(std::atoi(argv[2]), std::atoi(argv[3]));
  int rounds = 3;
  bool window = true, engines = true;
  fs::path app = BM_APP_EXE;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    if (a == "--no-window") window = false;
    if (a == "--window-only") engines = false;
    if (a == "--app" && i + 1 < argc) app = argv[++i];
  }
  const unsigned cpus = allowed_cpus();
  std::printf("%u allowed CPUs, %d rounds, load average at the start: %s\n", cpus, rounds, load_average().c_str());
  if (engines && (!ensure_models() || !bench_engines(cpus, rounds))) return 1;
  if (window) {
    if (!std::getenv("DISPLAY")) {
      std::printf("window: no DISPLAY, not measured\n");
    } else {
      const WindowFigures w = window_cpu(app);
      if (w.idle < 0)
        std::printf("window: the program did not draw its first frame\n");
      else if (w.recording < 0)
        std::printf("window, software renderer: idle %.3f CPU s/s; recording not started (xdotool?)\n", w.idle);
      else
        std::printf("window, software renderer, whole process: demo recording %.3f CPU s/s, idle %.3f CPU s/s\n",
                    w.recording, w.idle);
    }
  }
  std::printf("load average at the end: %s\n", load_average().c_str());
  return 0;
}
