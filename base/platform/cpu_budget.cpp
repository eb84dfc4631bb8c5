#include "base/platform/cpu_budget.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>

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

std::optional<unsigned> parse_thread_count(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9' || v > (std::numeric_limits<uint64_t>::max() - uint64_t(c - '0')) / 10) return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v == 0) return std::nullopt;
  return unsigned(std::min<uint64_t>(v, kMostThreads));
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

unsigned cores_among(const std::vector<unsigned>& allowed, const std::filesystem::path& cpu_root) {
  std::set<std::pair<std::string, std::string>> cores;
  for (unsigned c : allowed) {
    const auto dir = cpu_root / ("cpu" + std::to_string(c)) / "topology";
    auto pkg = first_line(dir / "physical_package_id");
    auto core = first_line(dir / "core_id");
    if (!pkg || !core) return std::max<unsigned>(1, unsigned(allowed.size()));
    cores.emplace(*pkg, *core);
  }
  return std::max<unsigned>(1, unsigned(cores.size()));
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

unsigned allowed_cores() { return cores_among(allowed_cpus()); }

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

Budget::Budget() : cpus_(allowed_cpus()), cores_(std::min(cores_among(cpus_), kMostThreads)) {}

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

Budget::OwnTicks Budget::own_ticks_since_last() {
  std::unordered_map<long, ThreadTimes> now;
  OwnTicks sum;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const std::string name = entry.path().filename().string();
    char* end = nullptr;
    const long tid = std::strtol(name.c_str(), &end, 10);
    if (end == name.c_str() || *end != '\0') continue;
    const auto t = thread_times(whole_file(entry.path() / "stat"));
    if (!t) continue;  // the thread ended
    now[tid] = *t;
    // A thread new since the last call spent all its time in this window;
    // one that ended takes its last ticks along, which errs towards fewer threads.
    const auto was = thread_ticks_.find(tid);
    const ThreadTimes before = was == thread_ticks_.end() ? ThreadTimes{} : was->second;
    const uint64_t user = t->user >= before.user ? t->user - before.user : t->user;
    const uint64_t system = t->system >= before.system ? t->system - before.system : t->system;
    // The kernel books a niced thread's user time under `nice`.
    sum.competing += system + (t->nice <= 0 ? user : 0);
    sum.all += user + system;
  }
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

unsigned Budget::threads(Engine e, bool batch) {
  Facts f;
  f.fixed = thread_override();
  if (f.fixed) return *f.fixed;
  f.batch = batch;
  const auto now = Clock::now();
  // The asking thread's nice value, looked at again as often as the machine.
  thread_local std::optional<Clock::time_point> nice_at;
  thread_local bool niced = false;
  if (!nice_at || now - *nice_at >= kSampleEvery) {
    niced = thread_nice(long(syscall(SYS_gettid))).value_or(0) > 0;
    nice_at = now;
  }
  std::lock_guard lock(mu_);
  sample(now);
  f.cores = cores_;
  f.transcribing = transcribing_ > 0 || now - transcription_left_ < kTranscriptionLinger;
  f.language_models = language_models_;
  // A thread that runs niced itself competes with niced work too.
  f.others_busy = niced ? others_busy_niced_ : others_busy_;
  // The asking engine counts as running.
  if (e == Engine::Transcription) f.transcribing = true;
  if (e == Engine::LanguageModel) f.language_models = std::max(1u, f.language_models);
  return threads_for(e, f);
}

}  // namespace brindlemark::cpu
