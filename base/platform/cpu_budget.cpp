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
// A window longer than this says little about now: it only starts a new one.
constexpr std::chrono::seconds kSampleStale{5};
// Cores other programs use below this share of one core are noise (a
// shell, a compositor) and take no thread away.
constexpr double kNoise = 0.3;

std::optional<std::string> first_line(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string s;
  if (!in || !std::getline(in, s)) return std::nullopt;
  return s;
}

double own_cpu_seconds() {
  rusage u{};
  if (getrusage(RUSAGE_SELF, &u) != 0) return 0;
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

unsigned threads_for(Engine engine, const Facts& f) {
  if (f.fixed) return std::max(1u, *f.fixed);
  const unsigned cores = std::max(1u, f.cores);
  const double others = std::max(0.0, f.others_busy - kNoise);
  const unsigned taken = unsigned(std::min<double>(cores - 1, std::ceil(others)));
  const unsigned free = cores - taken;
  const bool writing = f.writers > 0;
  if (engine == Engine::Transcription) return writing ? (free + 1) / 2 : free;
  const unsigned share = f.transcribing ? free - (free + 1) / 2 : free;
  return std::max(1u, share / std::max(1u, f.writers));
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
  return unsigned(std::min<uint64_t>(v, 64));
}

std::optional<unsigned> thread_override() {
  const char* v = std::getenv("BRINDLEMARK_THREADS");
  return v ? parse_thread_count(v) : std::nullopt;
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
    const uint64_t idle = v[3] + v[4];
    const uint64_t total = v[0] + v[1] + v[2] + v[3] + v[4] + v[5] + v[6] + v[7];
    out.busy += total - idle;
    out.total += total;
  }
  return out;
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

Budget::Budget() : cpus_(allowed_cpus()), cores_(cores_among(cpus_)) {}

Budget::Activity::~Activity() {
  if (budget_) budget_->leave(engine_);
}

Budget::Activity Budget::enter(Engine e) {
  std::lock_guard lock(mu_);
  ++(e == Engine::Transcription ? transcribing_ : writers_);
  return Activity(this, e);
}

void Budget::leave(Engine e) {
  std::lock_guard lock(mu_);
  unsigned& n = e == Engine::Transcription ? transcribing_ : writers_;
  if (n) --n;
  if (e == Engine::Transcription) transcription_left_ = Clock::now();
}

void Budget::sample(Clock::time_point now) {
  if (sampled_at_ && now - *sampled_at_ < kSampleEvery) return;
  std::ifstream in("/proc/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const CpuTimes t = cpu_times(text, cpus_);
  const double own = own_cpu_seconds();
  if (sampled_at_ && now - *sampled_at_ < kSampleStale && t.total > cpu_at_.total) {
    const double wall = std::chrono::duration<double>(now - *sampled_at_).count();
    // The busy share of all allowed CPUs' time, in cores, over the same window.
    const double cores_busy = double(t.busy - cpu_at_.busy) / double(t.total - cpu_at_.total) * double(cpus_.size());
    others_busy_ = std::max(0.0, cores_busy - (own - own_at_) / wall);
  }
  sampled_at_ = now;
  cpu_at_ = t;
  own_at_ = own;
}

unsigned Budget::threads(Engine e) {
  Facts f;
  f.fixed = thread_override();
  if (f.fixed) return *f.fixed;
  const auto now = Clock::now();
  std::lock_guard lock(mu_);
  sample(now);
  f.cores = cores_;
  f.transcribing = transcribing_ > 0 || now - transcription_left_ < kTranscriptionLinger;
  f.writers = writers_;
  f.others_busy = others_busy_;
  // The asking engine counts as running.
  if (e == Engine::Transcription) f.transcribing = true;
  if (e == Engine::Writer) f.writers = std::max(1u, f.writers);
  return threads_for(e, f);
}

}  // namespace brindlemark::cpu
