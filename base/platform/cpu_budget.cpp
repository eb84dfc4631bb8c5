#include "base/platform/cpu_budget.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#ifdef _OPENMP
#include <omp.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>

#include "base/decimal.h"

namespace brindlemark::cpu {

namespace {

// How long transcription counts as running after its last graph: an
// utterance is many short graphs with the caller's work in between.
constexpr std::chrono::milliseconds kTranscriptionLinger{200};
// How often the machine's load is looked at again; /proc/stat counts in
// hundredths of a second, so a shorter window sees mostly rounding.
constexpr std::chrono::milliseconds kSampleEvery{250};
// A window longer than this spans a pause of the engines and averages load
// that may be long gone (another program's burst in between): it only
// starts a new one, and the last figure stands until that ends.
constexpr std::chrono::seconds kSampleStale{1};
// Cores other programs use below this share of one core are noise (a
// shell, a compositor) and take no thread away.
constexpr double kNoise = 0.3;

std::optional<std::string> first_line(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string s;
  if (!in || !std::getline(in, s)) return std::nullopt;
  return s;
}

std::string whole_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

unsigned threads_for(Engine engine, const Facts& f) {
  if (f.fixed) return std::max(1u, *f.fixed);
  const unsigned cores = std::max(1u, f.cores);
  const bool batch = f.batch && engine == Engine::LanguageModel;
  const double others = batch ? std::floor(f.others_busy) : std::ceil(std::max(0.0, f.others_busy - kNoise));
  const unsigned taken = unsigned(std::min<double>(cores - 1, others));
  const unsigned free = cores - taken;
  const bool writing = f.language_models > 0;
  if (engine == Engine::Transcription) {
    const unsigned share = writing ? (free + 1) / 2 : free;
    // With every core kept busy by others, a second thread wins a second
    // share of the scheduler's time; while one core is still free, a lone
    // thread there beats two that wait on each other across a busy one.
    const bool all_busy = f.others_busy >= double(cores) - kNoise;
    return share == 1 && taken > 0 && all_busy && cores > 1 ? 2 : share;
  }
  const unsigned share = f.transcribing ? free - (free + 1) / 2 : free;
  return std::max(1u, share / std::max(1u, f.language_models));
}

bool keeps_cores(Engine engine, const Facts& f, unsigned threads) {
  if (f.fixed || threads < 2 || threads > f.cores || f.others_busy > kNoise) return false;
  return (engine == Engine::Transcription ? f.transcriptions : f.language_models) <= 1;
}

std::optional<unsigned> parse_thread_count(std::string_view s) {
  const auto v = parse_decimal(s, DecimalSign::PlusAllowed);
  if (!v || *v == 0) return std::nullopt;
  return unsigned(std::min<uint64_t>(*v, kMostThreads));
}

std::optional<unsigned> thread_override() {
  const char* v = std::getenv("BRINDLEMARK_THREADS");
  return v ? parse_thread_count(v) : std::nullopt;
}

unsigned most_threads(std::optional<std::string_view> env) {
  const auto n = env ? parse_thread_count(*env) : std::nullopt;
  return n ? *n : std::min(allowed_cores(), kMostThreads);
}

unsigned most_threads() {
  const char* v = std::getenv("BRINDLEMARK_THREADS");
  return most_threads(v ? std::optional<std::string_view>(v) : std::nullopt);
}

std::vector<unsigned> core_cpus(const std::vector<unsigned>& allowed, const std::filesystem::path& cpu_root) {
  std::set<std::pair<std::string, std::string>> cores;
  std::vector<unsigned> out;
  for (unsigned c : allowed) {
    const auto dir = cpu_root / ("cpu" + std::to_string(c)) / "topology";
    auto pkg = first_line(dir / "physical_package_id");
    auto core = first_line(dir / "core_id");
    if (!pkg || !core) return allowed;
    if (cores.emplace(*pkg, *core).second) out.push_back(c);
  }
  return out;
}

unsigned cores_among(const std::vector<unsigned>& allowed, const std::filesystem::path& cpu_root) {
  return std::max<unsigned>(1, unsigned(core_cpus(allowed, cpu_root).size()));
}

std::vector<unsigned> allowed_cpus() {
  std::vector<unsigned> out;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (unsigned c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) out.push_back(c);
  if (out.empty()) {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    for (long c = 0; c < std::max(1L, n); ++c) out.push_back(unsigned(c));
  }
  return out;
}

std::vector<unsigned> process_cpus(const std::optional<std::vector<unsigned>>& at_start,
                                   const std::vector<unsigned>& now, const std::vector<std::vector<unsigned>>& places) {
  std::set<unsigned> out;
  if (at_start && !at_start->empty()) {
    out.insert(at_start->begin(), at_start->end());
  } else {
    out.insert(now.begin(), now.end());
    for (const auto& place : places) out.insert(place.begin(), place.end());
  }
  return {out.begin(), out.end()};
}

namespace {

// The process's mask as started. Filled from the executable's pre-init
// array, which the dynamic loader runs before the start-up code of any
// shared library (the OpenMP runtime's among them); static storage only, as
// nothing else of the program is set up yet.
cpu_set_t g_started_mask;
bool g_started_known = false;

void read_started_mask(int, char**, char**) {
  CPU_ZERO(&g_started_mask);
  g_started_known = sched_getaffinity(0, sizeof g_started_mask, &g_started_mask) == 0;
}

__attribute__((section(".preinit_array"), used)) void (*const g_read_started_mask)(int, char**,
                                                                                   char**) = read_started_mask;

std::vector<std::vector<unsigned>> openmp_places() {
  std::vector<std::vector<unsigned>> out;
#ifdef _OPENMP
  for (int p = 0; p < omp_get_num_places(); ++p) {
    std::vector<int> ids(size_t(std::max(0, omp_get_place_num_procs(p))));
    if (!ids.empty()) omp_get_place_proc_ids(p, ids.data());
    out.emplace_back(ids.begin(), ids.end());
  }
#endif
  return out;
}

std::optional<std::vector<unsigned>> started_mask() {
  if (!g_started_known) return std::nullopt;
  std::vector<unsigned> out;
  for (unsigned c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &g_started_mask)) out.push_back(c);
  return out;
}

}  // namespace

std::vector<unsigned> started_cpus() {
  static const std::vector<unsigned> cpus = [] {
    std::vector<unsigned> out = process_cpus(started_mask(), allowed_cpus(), openmp_places());
    return out.empty() ? allowed_cpus() : out;
  }();
  return cpus;
}

unsigned allowed_cores() { return cores_among(started_cpus()); }

CpuTimes cpu_times(std::string_view text, const std::vector<unsigned>& cpus) {
  CpuTimes out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || line[3] < '0' || line[3] > '9') continue;
    std::istringstream fields(line.substr(3));
    unsigned n = 0;
    if (!(fields >> n) || !std::binary_search(cpus.begin(), cpus.end(), n)) continue;
    // user nice system idle iowait irq softirq steal (guest time is in user already)
    uint64_t v[8] = {};
    for (uint64_t& x : v) fields >> x;
    out.busy += v[0] + v[2] + v[5] + v[6];
    out.niced += v[1];
    out.total += v[0] + v[1] + v[2] + v[3] + v[4] + v[5] + v[6] + v[7];
  }
  return out;
}

std::optional<ThreadTimes> thread_times(std::string_view line) {
  // The command name in parentheses may hold spaces and parentheses itself.
  const size_t close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::istringstream fields{std::string(line.substr(close + 1))};
  // From field 3 (state) on: utime is field 14, stime 15, nice 19.
  std::string skip;
  for (int i = 3; i < 14; ++i)
    if (!(fields >> skip)) return std::nullopt;
  ThreadTimes t;
  long priority = 0;
  if (!(fields >> t.user >> t.system >> skip >> skip >> priority >> t.nice)) return std::nullopt;
  return t;
}

void enter_background() {
  const pid_t tid = pid_t(syscall(SYS_gettid));
  errno = 0;
  const int now = getpriority(PRIO_PROCESS, id_t(tid));
  if (errno == 0 && now >= kBackgroundNice) return;
  (void)setpriority(PRIO_PROCESS, id_t(tid), kBackgroundNice);
}

namespace {

// A thread's mask set to `cpus`; false when the system refused it.
bool set_mask(const std::vector<unsigned>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (unsigned c : cpus)
    if (c < CPU_SETSIZE) CPU_SET(c, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

// Runs with the executable's own start-up code, after the shared
// libraries' (the OpenMP runtime's placement of the main thread included).
__attribute__((constructor)) void give_main_thread_its_cpus() {
  const std::vector<unsigned> cpus = started_cpus();
  if (cpus != allowed_cpus()) (void)set_mask(cpus);
}

}  // namespace

void run_on(std::optional<unsigned> cpu) {
  // What this thread was last put on: unknown for a new thread, which
  // inherits its creator's mask.
  thread_local std::optional<std::optional<unsigned>> placed;
  if (placed && *placed == cpu) return;
  const bool done = cpu ? set_mask({*cpu}) : set_mask(Budget::shared().cpus());
  if (done)
    placed = cpu;
  else
    placed.reset();
}

OnCpu::OnCpu(unsigned cpu) {
  if (sched_getaffinity(0, sizeof before_, &before_) != 0) return;
  moved_ = set_mask({cpu});
}

OnCpu::~OnCpu() {
  if (moved_) (void)sched_setaffinity(0, sizeof before_, &before_);
}

Placement::Placement(std::span<const unsigned> cpus) {
#ifdef _OPENMP
  if (cpus.size() < 2) return;
  team_ = unsigned(cpus.size());
  // The runtime keeps a team's threads from one parallel region to the
  // next of the same size, in the same order, so the regions that follow
  // run on the threads placed here.
#pragma omp parallel num_threads(int(team_))
  {
    const int i = omp_get_thread_num();
    if (i > 0) run_on(cpus[size_t(i)]);
  }
  on_.emplace(cpus[0]);
#else
  (void)cpus;
#endif
}

Placement::~Placement() {
#ifdef _OPENMP
  if (team_ == 0) return;
#pragma omp parallel num_threads(int(team_))
  {
    if (omp_get_thread_num() > 0) run_on(std::nullopt);
  }
#endif
}

std::optional<int> thread_nice(long tid) {
  errno = 0;
  const int n = getpriority(PRIO_PROCESS, id_t(tid));
  if (errno != 0) return std::nullopt;
  return n;
}

// ------------------------------------------------------------ the budget

Budget& Budget::shared() {
  static Budget* b = new Budget();  // engines on detached threads may ask during exit
  return *b;
}

Budget::Budget() : cpus_(started_cpus()), core_cpus_(core_cpus(cpus_)) {
  if (core_cpus_.size() > kMostThreads) core_cpus_.resize(kMostThreads);
  cores_ = std::max(1u, unsigned(core_cpus_.size()));
}

Budget::Activity::~Activity() {
  if (budget_) budget_->leave(engine_);
}

Budget::Activity Budget::enter(Engine e) {
  std::lock_guard lock(mu_);
  ++(e == Engine::Transcription ? transcribing_ : language_models_);
  return Activity(this, e);
}

void Budget::leave(Engine e) {
  std::lock_guard lock(mu_);
  unsigned& n = e == Engine::Transcription ? transcribing_ : language_models_;
  if (n) --n;
  if (e == Engine::Transcription) transcription_left_ = Clock::now();
}

OwnTicks own_ticks(const std::unordered_map<long, ThreadTimes>& before,
                   const std::unordered_map<long, ThreadTimes>& after, std::optional<uint64_t> process_ticks) {
  OwnTicks sum;
  for (const auto& [tid, t] : after) {
    // One that ended takes its last ticks along: the process's count has them.
    const auto was = before.find(tid);
    const ThreadTimes b = was == before.end() ? ThreadTimes{} : was->second;
    const uint64_t user = t.user >= b.user ? t.user - b.user : t.user;
    const uint64_t system = t.system >= b.system ? t.system - b.system : t.system;
    // The kernel books a niced thread's user time under `nice`.
    sum.competing += system + (t.nice <= 0 ? user : 0);
    sum.all += user + system;
  }
  if (process_ticks && *process_ticks > sum.all) {
    const uint64_t ended = *process_ticks - sum.all;
    sum.competing += ended;
    sum.all += ended;
  }
  return sum;
}

OwnTicks Budget::own_ticks_since_last() {
  std::unordered_map<long, ThreadTimes> now;
  std::error_code ec;
  // The process first: a thread that ends between the two reads then
  // counts in neither, not twice.
  const auto process = thread_times(whole_file("/proc/self/stat"));
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const std::string name = entry.path().filename().string();
    char* end = nullptr;
    const long tid = std::strtol(name.c_str(), &end, 10);
    if (end == name.c_str() || *end != '\0') continue;
    if (const auto t = thread_times(whole_file(entry.path() / "stat"))) now[tid] = *t;  // else it ended
  }
  std::optional<uint64_t> process_ticks;
  const uint64_t total = process ? process->user + process->system : 0;
  if (process && process_ticks_ && total >= *process_ticks_) process_ticks = total - *process_ticks_;
  if (process) process_ticks_ = total;
  OwnTicks sum = own_ticks(thread_ticks_, now, process_ticks);
  thread_ticks_ = std::move(now);
  return sum;
}

void Budget::sample(Clock::time_point now) {
  if (sampled_at_ && now - *sampled_at_ < kSampleEvery) return;
  const CpuTimes t = cpu_times(whole_file("/proc/stat"), cpus_);
  const OwnTicks own = own_ticks_since_last();
  if (sampled_at_ && now - *sampled_at_ < kSampleStale && t.total > cpu_at_.total) {
    // Busy time of the allowed CPUs less our own, in cores, over the window.
    const double busy = double(t.busy - std::min(t.busy, cpu_at_.busy));
    const double niced = double(t.niced - std::min(t.niced, cpu_at_.niced));
    const double to_cores = double(cpus_.size()) / double(t.total - cpu_at_.total);
    others_busy_ = std::max(0.0, (busy - double(own.competing)) * to_cores);
    others_busy_niced_ = std::max(0.0, (busy + niced - double(own.all)) * to_cores);
  }
  sampled_at_ = now;
  cpu_at_ = t;
}

namespace {

// Whether the calling thread runs niced, looked at again as often as the machine.
bool asker_niced(std::chrono::steady_clock::time_point now) {
  thread_local std::optional<std::chrono::steady_clock::time_point> nice_at;
  thread_local bool niced = false;
  if (!nice_at || now - *nice_at >= kSampleEvery) {
    niced = thread_nice(long(syscall(SYS_gettid))).value_or(0) > 0;
    nice_at = now;
  }
  return niced;
}

}  // namespace

unsigned Budget::threads(Engine e, bool batch) { return grant(e, batch).threads; }

Budget::Grant Budget::grant(Engine e, bool batch) {
  if (const auto fixed = thread_override()) return {*fixed, {}};
  const auto now = Clock::now();
  const bool niced = asker_niced(now);
  std::lock_guard lock(mu_);
  sample(now);
  Facts f;
  f.batch = batch;
  f.cores = cores_;
  f.transcribing = transcribing_ > 0 || now - transcription_left_ < kTranscriptionLinger;
  f.transcriptions = transcribing_;
  f.language_models = language_models_;
  // A thread that runs niced itself competes with niced work too.
  f.others_busy = niced ? others_busy_niced_ : others_busy_;
  // The asking engine counts as running.
  if (e == Engine::Transcription) f.transcribing = true, f.transcriptions = std::max(1u, f.transcriptions);
  if (e == Engine::LanguageModel) f.language_models = std::max(1u, f.language_models);
  Grant g{threads_for(e, f), {}};
  if (keeps_cores(e, f, g.threads) && g.threads <= core_cpus_.size()) {
    const std::span<const unsigned> all(core_cpus_);
    g.cpus = e == Engine::Transcription ? all.first(g.threads) : all.last(g.threads);
  }
  return g;
}

}  // namespace brindlemark::cpu
