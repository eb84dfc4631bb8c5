// Speed of the library pipeline. Prints two figures:
//  - adding a folder of 1,000 text documents (about 5 MB) end to end with
//    the placeholder search model: collecting, reading, cutting, embedding
//    and storing every source in an on-disk database, in documents per
//    second;
//  - one folder-watcher scan of 50,000 files in 500 folders, in
//    milliseconds (the median of several scans).
//
//   bench_library [runs]        (default 5 runs per figure)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "inference/mock.h"
#include "library/folders.h"
#include "library/watcher.h"
#include "store/store.h"
#include "tests/support/bench_help.h"

using namespace brindlemark;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string document(std::mt19937& rng) {
  static const char* words[] = {"budget", "harbour",  "bridge", "review", "quarter", "plan",  "team",
                                "launch", "customer", "ticket", "design", "spring",  "notes", "decision"};
  std::string text;
  while (text.size() < 5000) {
    for (int w = 0; w < 12; ++w) {
      text += words[rng() % 14];
      text += ' ';
    }
    text.back() = '.';
    text += (rng() % 4 == 0) ? "\n\n" : " ";
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (brindlemark::asked_for_help(argc, argv, "usage: bench_library [runs]\n  runs  rounds per figure (default 5)\n"))
    return 0;
  const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
  char tmpl[] = "/tmp/bench-library-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;

  // 1. Adding a folder of documents.
  std::mt19937 rng(7);
  uint64_t bytes = 0;
  for (int i = 0; i < 1000; ++i) {
    const fs::path p = root / "docs" / ("part" + std::to_string(i % 10)) / ("doc" + std::to_string(i) + ".txt");
    fs::create_directories(p.parent_path());
    const std::string text = document(rng);
    bytes += text.size();
    std::ofstream(p, std::ios::binary) << text;
  }
  MockEmbedder embedder(256);
  std::vector<double> rates;
  for (int r = 0; r < runs; ++r) {
    fs::remove(root / "library.sqlite");
    auto store = Store::open(root / "library.sqlite");
    if (!store) return 1;
    const auto t0 = Clock::now();
    auto sources = prepare::prepare_folder_collect(root / "docs", embedder);
    if (!sources || sources->size() != 1000) return 1;
    for (const PreparedSource& s : *sources)
      if (!store->add_source(s)) return 1;
    rates.push_back(1000.0 / std::chrono::duration<double>(Clock::now() - t0).count());
  }
  std::printf("add a folder of 1000 documents (%.1f MB): %.0f documents/s (median of %d)\n", double(bytes) / 1e6,
              median(rates), runs);

  // 2. One watcher scan of 50,000 files.
  for (int d = 0; d < 500; ++d) {
    const fs::path sub = root / "watched" / ("folder" + std::to_string(d));
    fs::create_directories(sub);
    for (int f = 0; f < 100; ++f) std::ofstream(sub / ("note" + std::to_string(f) + ".md")) << "x";
  }
  const std::vector<fs::path> roots{root / "watched"};
  auto previous = watch::snapshot_roots(roots);
  std::vector<double> ms;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = Clock::now();
    auto scan = watch::snapshot_roots(roots, &*previous);
    const auto changes = watch::changes_between(scan->files, previous->files);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (scan->files.size() != 50000 || !changes.empty()) return 1;
  }
  std::printf("one watcher scan of 50000 files: %.1f ms (median of %d)\n", median(ms), runs);
  fs::remove_all(root);
  return 0;
}
