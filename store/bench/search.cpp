// Speed of the embedding search against the floor of a search in memory:
// one thread scanning a plain float32 matrix of the same shape with
// vectorised dot products, keeping the k best. Prints the median time of
// Store::search (k = 32), of that floor and of a bare read of the vectors
// through SQLite, the median of the search's ratio to the floor in each
// round (the two alternate, so each pair saw the same machine), the making
// of the copy in memory (as the program makes it: on a reader of its own,
// on a thread at background priority; its time, the CPU time it took on
// every thread, and its ratio to a bare read of the vectors on that thread
// just before), that copy's size, and whether the hits equal those of a
// scan of every row.
//
//   bench_search [--chunks N]... [--dim D] [--runs R] [--busy N]
//   bench_search --help
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/platform/cpu_budget.h"
#include "store/passage_index.h"
#include "store/store.h"
#include "tests/support/bench_figures.h"
#include "tests/support/bench_scratch.h"
#include "tests/support/busy_cores.h"

using namespace brindlemark;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kChunksPerSource = 100;
constexpr size_t kTopK = 32;

const char kUsage[] =
    "usage: bench_search [--chunks N]... [--dim D] [--runs R] [--busy N]\n"
    "  --chunks N  passages in the library (repeat for several sizes; default 10000 and 100000)\n"
    "  --dim D     floats per vector (default 768)\n"
    "  --runs R    timed rounds per size (default 9)\n"
    "  --busy N    keep N cores busy with spinning threads meanwhile (default 0)\n"
    "Prints, per size, the medians of the search, of one thread scanning a float32\n"
    "matrix in memory (the floor), of a bare read of the vectors through SQLite, and\n"
    "the search's ratio to the floor; then the making of the search's copy in memory\n"
    "(time, CPU time, a bare read on the same thread and the ratio of the two), the\n"
    "copy's size and whether the hits equal those of a scan of every row.\n";

std::vector<float> random_unit(std::mt19937& rng, size_t dim) {
  std::normal_distribution<float> n(0.0f, 1.0f);
  std::vector<float> v(dim);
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

// CPU time of every thread of the process: the search's copy is made on
// several.
double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

bool fill(Store& store, size_t chunks, size_t dim, std::mt19937& rng, std::vector<float>& matrix) {
  // Passages of a typical length: the chunker cuts at most 1200 bytes.
  std::string passage;
  while (passage.size() < 900) passage += "the quarterly plan moves the launch to May and keeps the budget flat; ";
  matrix.reserve(chunks * dim);
  for (size_t s = 0; s * kChunksPerSource < chunks; ++s) {
    std::vector<EmbeddedChunk> batch;
    for (size_t c = 0; c < kChunksPerSource && s * kChunksPerSource + c < chunks; ++c) {
      batch.push_back(EmbeddedChunk{passage, random_unit(rng, dim)});
      matrix.insert(matrix.end(), batch.back().embedding.begin(), batch.back().embedding.end());
    }
    auto r = store.add_source(SourceKind::File, "Document " + std::to_string(s), "/docs/" + std::to_string(s) + ".md",
                              std::nullopt, batch);
    if (!r) {
      std::fprintf(stderr, "add_source: %s\n", r.error().display().c_str());
      return false;
    }
  }
  return true;
}

// The floor: a dot product of each row, eight lanes at a time, and the k
// best kept in a heap.
using v8 = float __attribute__((vector_size(32)));

template <bool Wide>
__attribute__((always_inline)) inline float dot_rows(const float* a, const float* b, size_t d) {
  v8 acc0{}, acc1{};
  size_t i = 0;
  for (; i + 16 <= d; i += 16) {
    v8 a0, a1, b0, b1;
    std::memcpy(&a0, a + i, 32);
    std::memcpy(&a1, a + i + 8, 32);
    std::memcpy(&b0, b + i, 32);
    std::memcpy(&b1, b + i + 8, 32);
    acc0 += a0 * b0;
    acc1 += a1 * b1;
  }
  v8 acc = acc0 + acc1;
  float s = 0;
  for (int l = 0; l < 8; ++l) s += acc[l];
  for (; i < d; ++i) s += a[i] * b[i];
  return s;
}

template <bool Wide>
__attribute__((always_inline)) inline size_t scan_matrix_impl(const std::vector<float>& m, const std::vector<float>& q,
                                                              size_t k) {
  const size_t d = q.size(), n = m.size() / d;
  std::vector<std::pair<float, size_t>> heap;  // worst kept first
  auto worse = [](const auto& a, const auto& b) { return a.first > b.first; };
  for (size_t r = 0; r < n; ++r) {
    const float s = dot_rows<Wide>(q.data(), m.data() + r * d, d);
    if (heap.size() < k) {
      heap.emplace_back(s, r);
      std::push_heap(heap.begin(), heap.end(), worse);
    } else if (s > heap.front().first) {
      std::pop_heap(heap.begin(), heap.end(), worse);
      heap.back() = {s, r};
      std::push_heap(heap.begin(), heap.end(), worse);
    }
  }
  return heap.empty() ? 0 : heap.front().second;
}

__attribute__((target("avx2,fma"))) size_t scan_matrix_avx2(const std::vector<float>& m, const std::vector<float>& q,
                                                            size_t k) {
  return scan_matrix_impl<true>(m, q, k);
}

size_t scan_matrix(const std::vector<float>& m, const std::vector<float>& q, size_t k) {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return scan_matrix_avx2(m, q, k);
#endif
  return scan_matrix_impl<false>(m, q, k);
}

// Reads every vector of the dimension and nothing else, on a connection of
// its own that stays open across runs like the store's.
class BareScan {
 public:
  BareScan(const std::filesystem::path& file, size_t dim)
      : conn_(std::move(*sql::Connection::open(file.string(), SQLITE_OPEN_READONLY))),
        st_(std::move(*conn_.prepare("SELECT embedding FROM chunks WHERE dim = ?1"))) {
    (void)st_.bind_int(1, int64_t(dim));
  }
  double run_ms() {
    st_.reset();
    auto t0 = Clock::now();
    unsigned sink = 0;
    while (sqlite3_step(st_.handle()) == SQLITE_ROW) {
      auto p = static_cast<const uint8_t*>(sqlite3_column_blob(st_.handle(), 0));
      int len = sqlite3_column_bytes(st_.handle(), 0);
      if (p && len) sink += p[len - 1];
    }
    sink_ += sink;
    return ms_since(t0);
  }
  unsigned sink_ = 0;

 private:
  sql::Connection conn_;
  sql::Statement st_;
};

bool same_hits(const std::vector<SearchHit>& a, const std::vector<SearchHit>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].source_id != b[i].source_id || a[i].text != b[i].text ||
        std::bit_cast<uint32_t>(a[i].score) != std::bit_cast<uint32_t>(b[i].score))
      return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes;
  size_t dim = 768;
  int runs = 9, busy = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> long {
      if (i + 1 >= argc) return -1;
      char* end = nullptr;
      const long v = std::strtol(argv[++i], &end, 10);
      return end && *end == 0 ? v : -1;
    };
    long v = 0;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--chunks" && (v = value()) > 0) {
      sizes.push_back(size_t(v));
    } else if (a == "--dim" && (v = value()) > 0) {
      dim = size_t(v);
    } else if (a == "--runs" && (v = value()) > 0) {
      runs = int(v);
    } else if (a == "--busy" && (v = value()) >= 0) {
      busy = int(v);
    } else {
      std::fprintf(stderr, "bench_search: unknown or incomplete option %s\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  if (sizes.empty()) sizes = {10000, 100000};

  auto& scratch = ScratchFolders::start();
  const std::filesystem::path dir = scratch.make("bm-bench-");
  if (dir.empty()) return 1;
  std::mt19937 rng(42);
  int status = 0;
  const auto started = Clock::now();
  BusyCores spinners(busy);
  if (busy > 0) std::printf("%d cores kept busy\n", busy);

  std::printf("%-8s %5s %10s %10s %7s %10s %9s %9s %9s %7s %8s %9s %5s\n", "chunks", "dim", "search ms", "floor ms",
              "ratio", "sqlite ms", "making ms", "its cpu", "read ms", "x read", "copy MB", "B/passage", "same");
  for (size_t chunks : sizes) {
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm"})
      std::filesystem::remove(dir / (std::string("lib.sqlite") + suffix), ec);
    auto file = dir / "lib.sqlite";
    std::vector<float> matrix;
    double making_ms = 0, making_cpu_ms = 0, read_ms = 0, copy_mb = 0, per_passage = 0;
    bool same = true;
    std::vector<double> search_ms, floor_ms, sqlite_ms, ratios;
    {
      auto store = Store::open(file);
      if (!store || !fill(*store, chunks, dim, rng, matrix)) {
        status = 1;
        break;
      }
      auto query = random_unit(rng, dim);
      BareScan bare(file, dim);
      (void)bare.run_ms();  // the page cache warmed for both
      // The copy in memory is made as the program makes it in the
      // background: on a reader of its own, on a thread below the window's
      // priority, after a bare read of the vectors on that thread to
      // compare it with.
      bool made = false;
      std::thread([&] {
        cpu::enter_background();
        read_ms = bare.run_ms();
        auto maker = Store::open_reader(*store->read_place());
        if (!maker) return;
        const double cpu0 = cpu_ms() - spinners.cpu_ms();
        const auto t0 = Clock::now();
        made = bool(maker->prepare_search());
        making_ms = ms_since(t0);
        making_cpu_ms = cpu_ms() - spinners.cpu_ms() - cpu0;
      }).join();
      auto reader = Store::open_reader(*store->read_place());
      if (!made || !reader) {
        std::fprintf(stderr, "the search's copy could not be made\n");
        status = 1;
        break;
      }
      auto first = reader->search(query, kTopK);
      auto every = store->search_every_row(query, kTopK);
      if (!first || !every) {
        std::fprintf(stderr, "search failed\n");
        status = 1;
        break;
      }
      same = same_hits(*first, *every);
      {
        auto index = PassageIndex::shared(store->read_place()->uri);
        copy_mb = double(index->bytes()) / 1e6;
        per_passage = double(index->bytes()) / double(std::max<size_t>(1, index->passages()));
      }
      size_t sink = 0;
      for (int r = 0; r < runs; ++r) {
        auto q = random_unit(rng, dim);
        auto t0 = Clock::now();
        auto res = reader->search(q, kTopK);
        search_ms.push_back(ms_since(t0));
        if (!res) {
          std::fprintf(stderr, "search: %s\n", res.error().display().c_str());
          status = 1;
          break;
        }
        t0 = Clock::now();
        sink += scan_matrix(matrix, q, kTopK);
        floor_ms.push_back(ms_since(t0));
        ratios.push_back(search_ms.back() / floor_ms.back());
        sqlite_ms.push_back(bare.run_ms());
        if (r == 0) same = same && same_hits(*res, *store->search_every_row(q, kTopK));
      }
      if (sink == size_t(-1)) std::puts("");
    }
    if (status) break;
    std::printf("%-8zu %5zu %10.2f %10.2f %7.2f %10.2f %9.1f %9.1f %9.1f %7.2f %8.1f %9.0f %5s\n", chunks, dim,
                median(search_ms), median(floor_ms), median(ratios), median(sqlite_ms), making_ms, making_cpu_ms,
                read_ms, making_ms / read_ms, copy_mb, per_passage, same ? "yes" : "NO");
    std::fflush(stdout);
  }
  std::printf("(%d rounds per size, k = %zu; %.0f s, load average %s)\n", runs, kTopK, seconds_since(started),
              load_average().c_str());
  scratch.remove(dir);
  return status;
}
