/*
 * Measures the machine from sysfs files where it can and falls back to system calls where it
 * cannot. Nothing is kept between calls, so each query reads afresh. Unreadable files or folders
 * count as missing data, not as errors, and the core count falls back to the logical count, which
 * is at least 1.
 */
#include "base/platform/system.h"

#include <sched.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <system_error>

namespace brindlemark::platform {

namespace {

std::optional<std::string> read_first_line(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

}  // namespace

std::optional<uint64_t> installed_memory_bytes(const std::filesystem::path& memory_root) {
  std::error_code ec;
  if (auto bs = read_first_line(memory_root / "block_size_bytes")) {
    uint64_t block = 0;
    try {
      // The file holds bare hexadecimal: "8000000" is 134217728 bytes, so 32 online blocks make 4
      // GiB. Text that does not parse leaves 0, which leads to the sysinfo fallback.
      block = std::stoull(*bs, nullptr, 16);
    } catch (...) {
      block = 0;
    }
    uint64_t online = 0;
    if (block) {
      for (auto it = std::filesystem::directory_iterator(memory_root, ec);
           !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        auto name = it->path().filename().string();
        if (name.rfind("memory", 0) != 0 || name.size() == 6) continue;
        auto st = read_first_line(it->path() / "online");
        if (st && *st == "1") ++online;
      }
    }
    if (online) return online * block;
  }
  struct sysinfo si {};
  if (sysinfo(&si) == 0 && si.totalram) return uint64_t(si.totalram) * si.mem_unit;
  return std::nullopt;
}

unsigned logical_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return unsigned(n);
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? unsigned(n) : 1;
}

unsigned physical_cores(const std::filesystem::path& cpu_root) {
  std::set<std::pair<std::string, std::string>> cores;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(cpu_root, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    auto name = it->path().filename().string();
    // Accepts cpu0 or cpu12 but not cpufreq or cpuidle.
    if (name.size() < 4 || name.rfind("cpu", 0) != 0 || name.find_first_not_of("0123456789", 3) != std::string::npos)
      continue;
    auto pkg = read_first_line(it->path() / "topology/physical_package_id");
    auto core = read_first_line(it->path() / "topology/core_id");
    // Two hardware threads of one core give the same pair, so 8 cpu folders can yield 4 cores.
    if (pkg && core) cores.emplace(*pkg, *core);
  }
  return cores.empty() ? logical_processors() : unsigned(cores.size());
}

}  // namespace brindlemark::platform
