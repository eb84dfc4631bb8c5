// Download throughput: one large file from a loopback HTTPS server, fetched
// by download_entry (written, hashed, synced and renamed) and by the curl
// command writing to /dev/null, alternately, in the same run.
//
//   bench_download [MiB=1024] [rounds=5] [folder=/dev/shm or the temp folder]
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "inference/download/download.h"
#include "tests/support/bench_figures.h"
#include "tests/support/bench_help.h"
#include "tests/support/https_server.h"

using namespace brindlemark;
namespace fs = std::filesystem;

namespace {

double cpu_seconds(const rusage& ru) {
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU time of this process so far: the server's threads, and during our
// own rounds the receiving and writing threads too.
double own_cpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return cpu_seconds(ru);
}

double thread_cpu() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return cpu_seconds(ru);
}

// CPU seconds spent: by the whole side, the server's share included, and
// by the thread that receives (download_entry's caller, or curl itself).
struct Cpu {
  double all = 0;
  double receiving = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs curl with an argument vector; false when it fails.
bool run_curl(const std::vector<std::string>& args, double* cpu) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  *cpu = cpu_seconds(ru);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (brindlemark::asked_for_help(
          argc, argv,
          "usage: bench_download [MiB] [rounds] [folder]\n  MiB     size of the download (default 1024)\n  rounds  "
          "default 5\n  folder  where it is written (default /dev/shm or the temporary folder)\n"))
    return 0;
  const uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 1024;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 5;
  fs::path folder =
      argc > 3 ? fs::path(argv[3]) : (fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path());
  folder /= "bm-bench-download-" + std::to_string(getpid());
  const uint64_t size = mib << 20;

  // The file: one random mebibyte repeated.
  std::string block(1 << 20, '\0');
  std::mt19937 rng(7);
  for (char& c : block) c = char(rng());
  auto fill = [&block](uint64_t off, char* out, size_t n) {
    while (n > 0) {
      const size_t at = size_t(off % block.size());
      const size_t k = std::min(n, block.size() - at);
      std::memcpy(out, block.data() + at, k);
      out += k;
      off += k;
      n -= k;
    }
  };
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  for (uint64_t i = 0; i < mib; ++i) EVP_DigestUpdate(md, block.data(), block.size());
  std::array<unsigned char, 32> d{};
  unsigned len = 0;
  EVP_DigestFinal_ex(md, d.data(), &len);
  EVP_MD_CTX_free(md);
  const std::string digest = download::hex_digest(d);

  download::ModelCatalogEntry entry{};
  entry.id = "bench";
  entry.primary_file = "big.bin";
  entry.primary_sha256 = digest;
  entry.primary_size = size;
  entry.hub_repo = "bench/big";
  entry.revision = "0000000000000000000000000000000000000000";
  const std::string url = entry.file_url("big.bin");
  const std::string host = url.substr(8, url.find('/', 8) - 8);

  testing::HttpsServer server({host});
  if (!server.error().empty()) {
    std::fprintf(stderr, "the loopback HTTPS server could not start: %s\n", server.error().c_str());
    return 1;
  }
  server.serve(url.substr(url.find('/', 8)), size, fill);
  download::ConnectionSettings settings;
  settings.connect_to = server.connect_to();
  settings.ca_file = server.ca_file();

  auto load = [] {
    double l[3] = {0, 0, 0};
    getloadavg(l, 3);
    return l[0];
  };
  std::printf("file %llu MiB over HTTPS on 127.0.0.1, written to %s, %d rounds; load average %.1f on %ld cores\n",
              (unsigned long long)mib, folder.parent_path().c_str(), rounds, load(), sysconf(_SC_NPROCESSORS_ONLN));
  auto ours_once = [&](Cpu* cpu) {
    fs::remove_all(folder);
    std::atomic<bool> cancel{false};
    const auto t = std::chrono::steady_clock::now();
    const double cpu0 = own_cpu(), thread0 = thread_cpu();
    auto got = download::download_entry(entry, folder, cancel, {}, settings);
    const double s = seconds_since(t);
    *cpu = {own_cpu() - cpu0, thread_cpu() - thread0};
    if (!got) std::fprintf(stderr, "download_entry failed: %s\n", got.error().display().c_str());
    return got ? double(size) / s / 1e6 : 0.0;
  };
  auto curl_once = [&](Cpu* cpu) {
    const auto t = std::chrono::steady_clock::now();
    const double cpu0 = own_cpu();
    const bool ok = run_curl({"curl", "-s", "-o", "/dev/null", "--cacert", server.ca_file().string(), "--connect-to",
                              settings.connect_to[0], url},
                             &cpu->receiving);
    const double s = seconds_since(t);
    cpu->all = cpu->receiving + own_cpu() - cpu0;
    if (!ok) std::fprintf(stderr, "curl failed\n");
    return ok ? double(size) / s / 1e6 : 0.0;
  };
  // Alternating which side goes first keeps a trend in the machine's load
  // from favouring one of them.
  std::vector<double> ours, theirs, ratios;
  for (int round = 0; round < rounds; ++round) {
    double a = 0, b = 0;
    Cpu cpu_a, cpu_b;
    if (round % 2 == 0) {
      a = ours_once(&cpu_a);
      b = curl_once(&cpu_b);
    } else {
      b = curl_once(&cpu_b);
      a = ours_once(&cpu_a);
    }
    if (a == 0 || b == 0) return 1;
    ours.push_back(a);
    theirs.push_back(b);
    ratios.push_back(a / b);
    // Without a free core the ratio follows the CPU each side spends per
    // byte in all; with free cores it follows the receiving threads.
    const double ns = 1e9 / double(size);
    std::printf(
        "round %d: download_entry %.0f MB/s, curl %.0f MB/s, ratio %.2f; CPU per byte in all %.2f and %.2f ns, "
        "receiving %.2f and %.2f ns\n",
        round + 1, a, b, a / b, cpu_a.all * ns, cpu_b.all * ns, cpu_a.receiving * ns, cpu_b.receiving * ns);
  }
  fs::remove_all(folder);
  std::printf(
      "median: download_entry %.0f MB/s (hashing, writing, syncing), curl %.0f MB/s (to /dev/null); "
      "median ratio %.2f; load average %.1f\n",
      median(ours), median(theirs), median(ratios), load());
  return 0;
}
