// Download throughput: one large file from a loopback HTTPS server, fetched
// by download_entry (written, hashed, synced and renamed) and by the curl
// command writing to /dev/null, alternately, in the same run.
//
//   bench_download [MiB=1024] [rounds=3] [folder=/dev/shm or the temp folder]
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "inference/download/download.h"
#include "tests/support/https_server.h"

using namespace brindlemark;
namespace fs = std::filesystem;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs curl with an argument vector; false when it fails.
bool run_curl(const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 1024;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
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

  std::printf("file %llu MiB over HTTPS on 127.0.0.1, written to %s, %d rounds\n", (unsigned long long)mib,
              folder.parent_path().c_str(), rounds);
  std::vector<double> ours, theirs;
  for (int round = 0; round < rounds; ++round) {
    fs::remove_all(folder);
    std::atomic<bool> cancel{false};
    auto t = std::chrono::steady_clock::now();
    auto got = download::download_entry(entry, folder, cancel, {}, settings);
    const double a = seconds_since(t);
    if (!got) {
      std::fprintf(stderr, "download_entry failed: %s\n", got.error().display().c_str());
      return 1;
    }
    t = std::chrono::steady_clock::now();
    if (!run_curl({"curl", "-s", "-o", "/dev/null", "--cacert", server.ca_file().string(), "--connect-to",
                   settings.connect_to[0], url})) {
      std::fprintf(stderr, "curl failed\n");
      return 1;
    }
    const double b = seconds_since(t);
    ours.push_back(double(size) / a / 1e6);
    theirs.push_back(double(size) / b / 1e6);
    std::printf("round %d: download_entry %.0f MB/s, curl %.0f MB/s\n", round + 1, ours.back(), theirs.back());
  }
  fs::remove_all(folder);
  const double o = median(ours), c = median(theirs);
  std::printf(
      "median: download_entry %.0f MB/s (hashing, writing, syncing), curl %.0f MB/s (to /dev/null); "
      "ratio %.2f\n",
      o, c, o / c);
  return 0;
}
