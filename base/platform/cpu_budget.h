// How many threads each of the program's engines computes on.
//
// The engines' threads meet after every operation of a graph, so one thread
// that waits for a core holds up all the others: with more threads than
// free cores a decode runs tens of times slower than with fewer threads.
// One place therefore decides every engine's count, from the cores this
// process may run on (its affinity mask), from what its own engines run at
// the same moment (while transcription runs, the writing model gets what
// transcription leaves) and from what other programs kept busy lately
// (the idle time of the allowed CPUs in /proc/stat, less this process's own
// CPU time). The engines ask again before every decode or graph, so the
// count follows the machine during a meeting. BRINDLEMARK_THREADS, when
// set, fixes every count.
//
//   auto writing = cpu::Budget::shared().enter(cpu::Engine::Writer);
//   const unsigned n = cpu::Budget::shared().threads(cpu::Engine::Writer);  // before each decode
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace brindlemark::cpu {

enum class Engine : uint8_t { Transcription, Writer };

// What one decision is made from.
struct Facts {
  unsigned cores = 1;             // physical cores among the CPUs this process may run on
  std::optional<unsigned> fixed;  // BRINDLEMARK_THREADS
  bool transcribing = false;      // a speech engine computes now or did a moment ago
  unsigned writers = 0;           // language-model calls running now (generation, embedding)
  double others_busy = 0;         // cores other programs kept busy lately
};

// Threads for `engine`: the fixed count when set; else the cores other
// programs leave free, all of them to an engine that runs alone, and while
// both kinds run the larger half to transcription, which the user waits
// for, and the rest shared among the writers. At least 1.
unsigned threads_for(Engine engine, const Facts& facts);

// A positive decimal count (optional leading "+"), capped at 64; none for
// anything else (a number too large for 64 bits included).
std::optional<unsigned> parse_thread_count(std::string_view text);
// BRINDLEMARK_THREADS, parsed.
std::optional<unsigned> thread_override();

// Physical cores, (package, core) pairs under `cpu_root`, among the CPUs in
// `allowed` (numbers of logical CPUs); the count of `allowed` when the
// topology cannot be read. At least 1.
unsigned cores_among(const std::vector<unsigned>& allowed,
                     const std::filesystem::path& cpu_root = "/sys/devices/system/cpu");
// The logical CPUs this process may run on.
std::vector<unsigned> allowed_cpus();
// cores_among(allowed_cpus()).
unsigned allowed_cores();

// Busy and total time of some CPUs, in clock ticks, from /proc/stat.
struct CpuTimes {
  uint64_t busy = 0, total = 0;
};
// The sum over `cpus` of a /proc/stat text; CPUs it does not list count 0.
CpuTimes cpu_times(std::string_view proc_stat, const std::vector<unsigned>& cpus);

// Background work (Live Enhance, titles, library embedding) yields to the
// transcription and the window: the calling thread's nice value rises to
// kBackgroundNice for the rest of its life (it cannot come back down
// without privileges, so only a thread of its own calls this). Threads it
// starts afterwards inherit the value, the OpenMP workers of its llama.cpp
// and ggml graphs among them, so a job calls it before its first decode.
constexpr int kBackgroundNice = 10;
void enter_background();
// The nice value of thread `tid` of this process; none when it is gone.
std::optional<int> thread_nice(long tid);

class Budget {
 public:
  static Budget& shared();

  // The thread count `engine` should compute its next decode or graph on.
  unsigned threads(Engine engine);

  // Marks an engine as computing while the value lives.
  class Activity {
   public:
    Activity() = default;
    Activity(Activity&& o) noexcept : budget_(o.budget_), engine_(o.engine_) { o.budget_ = nullptr; }
    Activity& operator=(Activity&&) = delete;
    Activity(const Activity&) = delete;
    ~Activity();

   private:
    friend class Budget;
    Activity(Budget* b, Engine e) : budget_(b), engine_(e) {}
    Budget* budget_ = nullptr;
    Engine engine_ = Engine::Writer;
  };
  Activity enter(Engine engine);

 private:
  using Clock = std::chrono::steady_clock;
  Budget();
  void leave(Engine engine);
  // Refreshes `others_busy_` when the last sample is old enough. Under `mu_`.
  void sample(Clock::time_point now);

  std::mutex mu_;
  std::vector<unsigned> cpus_;
  unsigned cores_ = 1;
  unsigned transcribing_ = 0, writers_ = 0;
  Clock::time_point transcription_left_{};
  // The last sample: when, the allowed CPUs' times and this process's CPU seconds.
  std::optional<Clock::time_point> sampled_at_;
  CpuTimes cpu_at_;
  double own_at_ = 0;
  double others_busy_ = 0;
};

}  // namespace brindlemark::cpu
