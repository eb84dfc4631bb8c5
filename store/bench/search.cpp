// Speed of the embedding search against the floor set by SQLite itself: a
// scan that only reads the same vectors. Prints, for each library size, the
// median time of Store::search (k = 32), of the bare scan, and the median of
// the two's ratio in each round (the two alternate, so each round's pair
// saw the same machine).
//
//   bench_search [runs]        (default 9 runs per figure)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "store/store.h"

using namespace brindlemark;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kDim = 768;
constexpr size_t kChunksPerSource = 100;

std::vector<float> random_unit(std::mt19937& rng) {
  std::normal_distribution<float> n(0.0f, 1.0f);
  std::vector<float> v(kDim);
  double norm = 0;
  for (auto& x : v) {
    x = n(rng);
    norm += double(x) * x;
  }
  for (auto& x : v) x = float(x / std::sqrt(norm));
  return v;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool fill(Store& store, size_t chunks, std::mt19937& rng) {
  // Passages of a typical length: the chunker cuts at most 1200 bytes.
  std::string passage;
  while (passage.size() < 900) passage += "the quarterly plan moves the launch to May and keeps the budget flat; ";
  for (size_t s = 0; s * kChunksPerSource < chunks; ++s) {
    std::vector<EmbeddedChunk> batch;
    for (size_t c = 0; c < kChunksPerSource && s * kChunksPerSource + c < chunks; ++c)
      batch.push_back(EmbeddedChunk{passage, random_unit(rng)});
    auto r = store.add_source(SourceKind::File, "Document " + std::to_string(s), "/docs/" + std::to_string(s) + ".md",
                              std::nullopt, batch);
    if (!r) {
      std::fprintf(stderr, "add_source: %s\n", r.error().display().c_str());
      return false;
    }
  }
  return true;
}

// Reads every vector of the dimension and nothing else, on a connection of
// its own that stays open across runs like the store's.
class BareScan {
 public:
  explicit BareScan(const std::filesystem::path& file)
      : conn_(std::move(*sql::Connection::open(file.string(), SQLITE_OPEN_READONLY))),
        st_(std::move(*conn_.prepare("SELECT embedding FROM chunks WHERE dim = ?1"))) {
    (void)st_.bind_int(1, int64_t(kDim));
  }
  double run_ms(size_t* rows) {
    st_.reset();
    auto t0 = Clock::now();
    size_t n = 0;
    unsigned sink = 0;
    while (sqlite3_step(st_.handle()) == SQLITE_ROW) {
      auto p = static_cast<const uint8_t*>(sqlite3_column_blob(st_.handle(), 0));
      int len = sqlite3_column_bytes(st_.handle(), 0);
      if (p && len) sink += p[len - 1];
      ++n;
    }
    auto t1 = Clock::now();
    *rows = n;
    sink_ += sink;
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
  }
  unsigned sink_ = 0;

 private:
  sql::Connection conn_;
  sql::Statement st_;
};

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 9;
  std::string tmpl = (std::filesystem::temp_directory_path() / "bm-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  std::filesystem::path dir = tmpl;
  std::mt19937 rng(42);
  int status = 0;

  std::printf("%-8s %14s %14s %8s\n", "chunks", "search ms", "bare scan ms", "ratio");  // medians
  for (size_t chunks : {size_t(10000), size_t(100000)}) {
    auto file = dir / ("lib-" + std::to_string(chunks) + ".sqlite");
    auto store = Store::open(file);
    if (!store || !fill(*store, chunks, rng)) {
      status = 1;
      break;
    }
    auto query = random_unit(rng);
    std::vector<double> search_ms, scan_ms, ratios;
    size_t hits = 0, rows = 0;
    // Warm the page cache once for both, then alternate so both see the
    // same machine state.
    BareScan bare(file);
    (void)store->search(query, 32);
    (void)bare.run_ms(&rows);
    for (int r = 0; r < runs; ++r) {
      auto t0 = Clock::now();
      auto res = store->search(query, 32);
      auto t1 = Clock::now();
      if (!res) {
        std::fprintf(stderr, "search: %s\n", res.error().display().c_str());
        status = 1;
        break;
      }
      hits = res->size();
      search_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      scan_ms.push_back(bare.run_ms(&rows));
      ratios.push_back(search_ms.back() / scan_ms.back());
    }
    if (status) break;
    std::printf("%-8zu %14.2f %14.2f %8.2f   (%zu hits of %zu rows, %d rounds)\n", chunks, median(search_ms),
                median(scan_ms), median(ratios), hits, rows, runs);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}
