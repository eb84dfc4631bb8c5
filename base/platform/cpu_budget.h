// How many threads each of the program's engines computes on.
//
// The engines' threads meet after every operation of a graph, so one thread
// that waits for a core holds up all the others: with more threads than
// free cores a decode runs tens of times slower than with fewer threads.
// One place therefore decides every engine's count (the speech models, the
// Whisper mel front end, the language models), from the cores this process
// may run on (its affinity mask), from what its own engines run at the same
// moment (while transcription runs, the language models get what
// transcription leaves) and from what other programs kept busy lately.
//
// Only load that competes counts: the time the allowed CPUs spent on user,
// system and interrupt work, less this process's own share of it. The
// `nice` column of /proc/stat is left out: work at a lower priority (a file
// indexer, a backup, `nice make -j`) gives its core up to our threads as
// soon as they want it, so counting it would leave cores unused. An engine
// whose own thread runs niced (background work, see enter_background) is
// no longer ahead of such work, so for it the nice column counts. `steal`
// (time a hypervisor gave another guest) is left out too: it is not load on
// our cores that fewer threads could avoid.
//
// Beside work at a lower priority only, an engine's threads each keep one
// core of their own for the graph, step or decode (see keeps_cores): the
// scheduler sees no idle core then, so it wakes a thread wherever the waker
// or its last core happens to be, often beside another of our threads, and
// a graph whose threads meet after every operation runs at the speed of
// the two that share a core (an utterance took up to 2.5 times as long).
// With a core each, a thread that wakes takes its core back from the
// low-priority work at once. Our own threads that ended (the mel front
// end's, a graph's) count as ours, not as other programs' load.
//
// The engines ask again before every decode or graph, so the count follows
// the machine during a meeting; between two looks at the machine (every
// quarter second) an answer costs a lock and a few comparisons.
// BRINDLEMARK_THREADS, when set, fixes every count.
//
//   auto writing = cpu::Budget::shared().enter(cpu::Engine::LanguageModel);
//   const unsigned n = cpu::Budget::shared().threads(cpu::Engine::LanguageModel);  // before each decode
#pragma once

#include <sched.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace brindlemark::cpu {

// Transcription covers every speech engine and the Whisper mel front end;
// LanguageModel the writing model's generation and the search model's
// embedding.
enum class Engine : uint8_t { Transcription, LanguageModel };

// No engine computes on more threads than this.
inline constexpr unsigned kMostThreads = 64;

// What one decision is made from.
struct Facts {
  unsigned cores = 1;             // physical cores among the CPUs this process may run on
  std::optional<unsigned> fixed;  // BRINDLEMARK_THREADS
  bool transcribing = false;      // a speech engine computes now or did a moment ago
  unsigned language_models = 0;   // language-model calls running now (generation, embedding)
  double others_busy = 0;         // cores other programs kept busy lately, at the asker's priority or above
  bool batch = false;             // the language model decodes many tokens at once (a prompt chunk, embedding)
  unsigned transcriptions = 0;    // transcription computes running now, the asker's included
};

// Threads for `engine`: the fixed count when set; else the cores other
// programs leave free, all of them to an engine that runs alone, and while
// both kinds run the larger half to transcription, which the user waits
// for, and the rest shared among the language models. At least 1. When
// other programs keep every core busy, transcription gets a second thread:
// the scheduler shares the busy cores with it, and two threads on two
// contended cores finish an utterance well ahead of one. While one core is
// still free, the lone thread on it beats two waiting on each other.
// A batch leaves out only the cores other programs kept wholly busy: its
// large operations are cut into chunks that whichever thread is free takes
// next, so a core that is busy only part of the time still adds to it.
unsigned threads_for(Engine engine, const Facts& facts);

// Whether an engine's `threads` threads each run on a core of their own:
// when no other program's work at the asker's priority or above takes a
// core (lower-priority work gives its cores up at once), no other call of
// the same kind computes meanwhile (the two would choose the same cores),
// the count is the budget's own (not BRINDLEMARK_THREADS) and there are at
// least two threads, each with a core. Transcription takes the cores from
// the first, the language model from the last, so while both run, the
// split of the budget keeps them apart.
bool keeps_cores(Engine engine, const Facts& facts, unsigned threads);

// A positive decimal count (optional leading "+"), capped at 64; none for
// anything else (a number too large for 64 bits included).
std::optional<unsigned> parse_thread_count(std::string_view text);
// BRINDLEMARK_THREADS, parsed.
std::optional<unsigned> thread_override();

// The most threads any engine is set up with: the parsed `env` when it is
// a valid count, else the physical cores this process may run on, at most
// kMostThreads. Each decode or graph runs on what the budget grants within it.
unsigned most_threads(std::optional<std::string_view> env);
// most_threads(BRINDLEMARK_THREADS).
unsigned most_threads();

// Physical cores, (package, core) pairs under `cpu_root`, among the CPUs in
// `allowed` (numbers of logical CPUs); the count of `allowed` when the
// topology cannot be read. At least 1.
unsigned cores_among(const std::vector<unsigned>& allowed,
                     const std::filesystem::path& cpu_root = "/sys/devices/system/cpu");
// One logical CPU of each physical core among `allowed`, the first of each
// in the order given; all of `allowed` when the topology cannot be read.
std::vector<unsigned> core_cpus(const std::vector<unsigned>& allowed,
                                const std::filesystem::path& cpu_root = "/sys/devices/system/cpu");
// The logical CPUs the calling thread may run on now.
std::vector<unsigned> allowed_cpus();
// The CPUs the process may run on as the user started it: its mask read
// before any library's start-up code ran, when that was possible (`at_start`);
// else the union of the calling thread's CPUs (`now`) and OpenMP's places
// (`places`). With OMP_PROC_BIND, OMP_PLACES or GOMP_CPU_AFFINITY set, the
// OpenMP runtime puts the main thread on its first place as it loads, and
// every thread started later inherits that one place: read then, the
// process would look like it had one CPU. Sorted, without repeats.
std::vector<unsigned> process_cpus(const std::optional<std::vector<unsigned>>& at_start,
                                   const std::vector<unsigned>& now, const std::vector<std::vector<unsigned>>& places);
// process_cpus of this process. The main thread is given them back once the
// OpenMP runtime has loaded, so the threads it starts inherit them too.
std::vector<unsigned> started_cpus();
// cores_among(started_cpus()).
unsigned allowed_cores();

// Competing busy time (user, system, irq, softirq), niced user time and
// total time of some CPUs, in clock ticks, from /proc/stat.
struct CpuTimes {
  uint64_t busy = 0, niced = 0, total = 0;
};
// The sum over `cpus` of a /proc/stat text; CPUs it does not list count 0.
CpuTimes cpu_times(std::string_view proc_stat, const std::vector<unsigned>& cpus);

// One thread's CPU time in clock ticks and its nice value, from its
// /proc/<pid>/task/<tid>/stat line; none for a line it cannot read.
struct ThreadTimes {
  uint64_t user = 0, system = 0;
  long nice = 0;
  bool operator==(const ThreadTimes&) const = default;
};
std::optional<ThreadTimes> thread_times(std::string_view task_stat);

// This process's CPU ticks over a window: those /proc/stat books as
// competing busy time (system time, and user time of threads that are not
// niced), and all of them. From its threads' times at the window's start
// (`before`) and end (`after`, by thread id), and the whole process's
// ticks over the window, when known: those hold the ticks of threads that
// ended meanwhile (the mel front end's and a graph's workers come and go
// all the time), which are counted as competing, as the program's short
// threads are. A thread new in `after` spent all its time in the window.
struct OwnTicks {
  uint64_t competing = 0, all = 0;
};
OwnTicks own_ticks(const std::unordered_map<long, ThreadTimes>& before,
                   const std::unordered_map<long, ThreadTimes>& after, std::optional<uint64_t> process_ticks);

// Background work (Live Enhance, titles, library embedding) yields to the
// transcription and the window: the calling thread's nice value rises to
// kBackgroundNice for the rest of its life (it cannot come back down
// without privileges, so only a thread of its own calls this). Threads it
// starts afterwards inherit the value, the OpenMP workers of its llama.cpp
// and ggml graphs among them, so a job calls it before its first decode.
constexpr int kBackgroundNice = 10;
void enter_background();
// Puts the calling thread on `cpu` alone, or back on every CPU the process
// may run on (`cpu` none); a call that would change nothing makes no system
// call. For threads that compute for the engines only.
void run_on(std::optional<unsigned> cpu);

// Keeps the calling thread on one CPU while the value lives, then gives it
// back the CPUs it could run on before.
class OnCpu {
 public:
  explicit OnCpu(unsigned cpu);
  ~OnCpu();
  OnCpu(const OnCpu&) = delete;
  OnCpu& operator=(const OnCpu&) = delete;

 private:
  bool moved_ = false;
  cpu_set_t before_{};  // what it had
};

// While the value lives, the calling thread runs on cpus[0] and the OpenMP
// team of its parallel regions of cpus.size() threads (a ggml graph's, a
// llama.cpp decode's) each on its CPU of `cpus`; afterwards the team is
// back on every CPU and the thread on what it had. Nothing with fewer than
// two CPUs, or where the program is built without OpenMP.
class Placement {
 public:
  explicit Placement(std::span<const unsigned> cpus = {});
  ~Placement();
  Placement(const Placement&) = delete;
  Placement& operator=(const Placement&) = delete;

 private:
  unsigned team_ = 0;
  std::optional<OnCpu> on_;
};

// The nice value of thread `tid` of this process; none when it is gone.
std::optional<int> thread_nice(long tid);

class Budget {
 public:
  static Budget& shared();

  // The thread count `engine` should compute its next decode or graph on;
  // `batch` as in Facts.
  unsigned threads(Engine engine, bool batch = false);

  // The next graph, step or decode of `engine`: its thread count and, when
  // its threads keep a core each (keeps_cores), the CPU of each thread in
  // order (the asking thread's first); empty when they run anywhere.
  struct Grant {
    unsigned threads = 1;
    std::span<const unsigned> cpus;
    // The CPUs of a call that runs on `n` of the granted threads: the first
    // (or, `last`, the last) n, none when the threads run anywhere.
    std::span<const unsigned> first(size_t n) const { return cpus.size() >= n ? cpus.first(n) : cpus.first(0); }
    std::span<const unsigned> last(size_t n) const { return cpus.size() >= n ? cpus.last(n) : cpus.first(0); }
  };
  Grant grant(Engine engine, bool batch = false);

  // The CPUs this process could run on as started (started_cpus).
  const std::vector<unsigned>& cpus() const { return cpus_; }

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
    Engine engine_ = Engine::LanguageModel;
  };
  Activity enter(Engine engine);

 private:
  using Clock = std::chrono::steady_clock;
  Budget();
  void leave(Engine engine);
  // Refreshes `others_busy_` when the last sample is old enough. Under `mu_`.
  void sample(Clock::time_point now);
  // This process's CPU ticks since the last call (see own_ticks).
  OwnTicks own_ticks_since_last();

  std::mutex mu_;
  std::vector<unsigned> cpus_;
  unsigned cores_ = 1;
  std::vector<unsigned> core_cpus_;  // one CPU of each of the cores, at most kMostThreads
  unsigned transcribing_ = 0, language_models_ = 0;
  Clock::time_point transcription_left_{};
  // The last sample: when, the allowed CPUs' times, each thread's competing ticks.
  std::optional<Clock::time_point> sampled_at_;
  CpuTimes cpu_at_;
  std::unordered_map<long, ThreadTimes> thread_ticks_;
  std::optional<uint64_t> process_ticks_;
  // Cores other programs kept busy at nice 0 or below, and at any priority.
  double others_busy_ = 0, others_busy_niced_ = 0;
};

}  // namespace brindlemark::cpu
