#include "store/passage_index.h"

#include <errno.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <queue>

#include <sys/mman.h>

#include "base/thread.h"
#include "store/values.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace brindlemark {

namespace {

// The float at or above x (x >= 0).
float round_up(double x) {
  float f = float(x);
  if (double(f) < x) f = std::nextafter(f, INFINITY);
  return f;
}

// Norms and values beyond this are left to the exact score: below it no sum
// of products of a query and a vector can leave the floats' range.
constexpr double kLargest = 0x1p50;
// A sum of squares computed in doubles, and its root, are within far less
// than this of the real value.
constexpr double kSlack = 1.0 + 0x1p-30;

struct Coded {
  float scale = 0, scale2 = 0, norm = 0, rest = 0, error = 0;
  bool exact = false;  // not finite, or too large: the bounds do not hold
};

// The nearest code to x / scale within -127..127; `inverse` is 1 / scale
// (0 for a zero scale). Any code would do for the bounds, which are taken
// from what the codes leave over; the nearest keeps them narrow.
int8_t code_of(double x, double inverse) {
  const double c = std::clamp(x * inverse, -127.0, 127.0);
  return int8_t(int(c + (c < 0 ? -0.5 : 0.5)));  // half away from zero
}

struct Layer {
  double largest = 0, sq = 0;  // magnitude and sum of squares of what is left
};

// Reads the stored floats of v from i on into rest, adding them to l's
// largest magnitude and sum of squares.
void look(size_t i, size_t d, const uint8_t* bytes, double* rest, Layer& l, bool& finite) {
  for (; i < d; ++i) {
    const double x = double(stored::load_float(bytes + 4 * i));
    rest[i] = x;
    finite = finite && std::isfinite(x);
    l.largest = std::max(l.largest, std::fabs(x));
    l.sq += x * x;
  }
}

// Codes rest[i..d) at `scale` (1 / scale: `inverse`) into out, leaving in
// rest what the codes do not hold, added to l.
Layer code_layer(size_t i, size_t d, double* rest, double scale, double inverse, int8_t* out, Layer l) {
  for (; i < d; ++i) {
    out[i] = code_of(rest[i], inverse);
    const double r = rest[i] - scale * double(out[i]);
    rest[i] = r;
    l.largest = std::max(l.largest, std::fabs(r));
    l.sq += r * r;
  }
  return l;
}

// The codes and bounds of a vector whose values are in rest[0..d) (their
// magnitude and squares in `v`), each layer coded by layer(rest, d, scale,
// inverse, out). Each rest is exact in doubles: a float less a float
// scale times a small integer needs far fewer than 53 bits.
template <class CodeLayer>
Coded code_rest(size_t d, double* rest, Layer v, bool finite, int8_t* out, int8_t* out2, CodeLayer layer) {
  Coded c;
  const double norm = std::sqrt(v.sq) * kSlack;
  if (!finite || !(norm < kLargest)) {
    // Scored exactly whatever its codes say; zero ones, all the same.
    std::fill(out, out + d, int8_t(0));
    std::fill(out2, out2 + d, int8_t(0));
    c.exact = true;
    return c;
  }
  c.scale = float(v.largest / 127.0);
  const Layer first = layer(rest, d, double(c.scale), c.scale > 0 ? 1.0 / double(c.scale) : 0.0, out);
  c.scale2 = float(first.largest / 127.0);
  const Layer second = layer(rest, d, double(c.scale2), c.scale2 > 0 ? 1.0 / double(c.scale2) : 0.0, out2);
  c.norm = round_up(norm);
  c.rest = round_up(std::sqrt(first.sq) * kSlack);
  c.error = round_up(std::sqrt(second.sq) * kSlack);
  return c;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) double sum_lanes(__m256d v) {
  const __m128d s = _mm_add_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
  return _mm_cvtsd_f64(_mm_add_sd(s, _mm_unpackhi_pd(s, s)));
}

__attribute__((target("avx2"))) double max_lane(__m256d v) {
  const __m128d m = _mm_max_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
  return _mm_cvtsd_f64(_mm_max_sd(m, _mm_unpackhi_pd(m, m)));
}

// One layer of codes of rest[0..d) at `scale` (1 / scale: `inverse`),
// leaving in rest what they do not hold. Each value takes code_of's steps
// and the same rest, four at a time.
__attribute__((target("avx2"))) Layer code_layer_avx2(double* rest, size_t d, double scale, double inverse,
                                                      int8_t* out) {
  const __m256d vs = _mm256_set1_pd(scale), vi = _mm256_set1_pd(inverse);
  const __m256d lo = _mm256_set1_pd(-127.0), hi = _mm256_set1_pd(127.0);
  const __m256d half = _mm256_set1_pd(0.5), minus_half = _mm256_set1_pd(-0.5), sign = _mm256_set1_pd(-0.0);
  __m256d big = _mm256_setzero_pd(), sq0 = _mm256_setzero_pd(), sq1 = _mm256_setzero_pd();
  size_t i = 0;
  for (; i + 8 <= d; i += 8) {
    __m128i code[2];
    for (int h = 0; h < 2; ++h) {
      const __m256d x = _mm256_loadu_pd(rest + i + 4 * h);
      // clamp(x * inverse, -127, 127), then half away from zero, truncated.
      const __m256d c = _mm256_min_pd(_mm256_max_pd(_mm256_mul_pd(x, vi), lo), hi);
      const __m256d away = _mm256_blendv_pd(half, minus_half, _mm256_cmp_pd(c, _mm256_setzero_pd(), _CMP_LT_OQ));
      code[h] = _mm256_cvttpd_epi32(_mm256_add_pd(c, away));
      const __m256d r = _mm256_sub_pd(x, _mm256_mul_pd(vs, _mm256_cvtepi32_pd(code[h])));
      _mm256_storeu_pd(rest + i + 4 * h, r);
      big = _mm256_max_pd(big, _mm256_andnot_pd(sign, r));
      if (h == 0)
        sq0 = _mm256_add_pd(sq0, _mm256_mul_pd(r, r));
      else
        sq1 = _mm256_add_pd(sq1, _mm256_mul_pd(r, r));
    }
    const __m128i pairs = _mm_packs_epi32(code[0], code[1]);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi16(pairs, pairs));
  }
  return code_layer(i, d, rest, scale, inverse, out, Layer{max_lane(big), sum_lanes(_mm256_add_pd(sq0, sq1))});
}

// code_stored of d stored floats (little-endian, as this machine's), eight
// at a time. The codes and scales are those of the portable path; only the
// sums of squares add in another order, which kSlack covers as it covers
// any order.
__attribute__((target("avx2"))) Coded code_stored_avx2(size_t d, const uint8_t* bytes, double* rest, int8_t* out,
                                                       int8_t* out2) {
  const __m256d sign = _mm256_set1_pd(-0.0), inf = _mm256_set1_pd(INFINITY);
  __m256d big = _mm256_setzero_pd(), sq0 = _mm256_setzero_pd(), sq1 = _mm256_setzero_pd();
  __m256d bad = _mm256_setzero_pd();
  size_t i = 0;
  for (; i + 8 <= d; i += 8) {
    const __m256 f = _mm256_loadu_ps(reinterpret_cast<const float*>(bytes + 4 * i));
    const __m256d a = _mm256_cvtps_pd(_mm256_castps256_ps128(f)), b = _mm256_cvtps_pd(_mm256_extractf128_ps(f, 1));
    _mm256_storeu_pd(rest + i, a);
    _mm256_storeu_pd(rest + i + 4, b);
    const __m256d fa = _mm256_andnot_pd(sign, a), fb = _mm256_andnot_pd(sign, b);
    // Not below infinity: infinite or not a number.
    bad = _mm256_or_pd(bad, _mm256_or_pd(_mm256_cmp_pd(fa, inf, _CMP_NLT_UQ), _mm256_cmp_pd(fb, inf, _CMP_NLT_UQ)));
    big = _mm256_max_pd(big, _mm256_max_pd(fa, fb));
    sq0 = _mm256_add_pd(sq0, _mm256_mul_pd(a, a));
    sq1 = _mm256_add_pd(sq1, _mm256_mul_pd(b, b));
  }
  bool finite = _mm256_movemask_pd(bad) == 0;
  Layer v{max_lane(big), sum_lanes(_mm256_add_pd(sq0, sq1))};
  look(i, d, bytes, rest, v, finite);
  return code_rest(d, rest, v, finite, out, out2, code_layer_avx2);
}
#endif

// Codes the d floats of v as stored (little-endian) into out[0..d) and
// out2[0..d), -127..127 each, on the widest instructions this machine has.
Coded code_stored(size_t d, const uint8_t* bytes, int8_t* out, int8_t* out2) {
  thread_local std::vector<double> rest;
  rest.resize(d);
#if defined(__x86_64__)
  static const bool wide = __builtin_cpu_supports("avx2");
  if (wide) return code_stored_avx2(d, bytes, rest.data(), out, out2);
#endif
  Layer v;
  bool finite = true;
  look(0, d, bytes, rest.data(), v, finite);
  return code_rest(d, rest.data(), v, finite, out, out2,
                   [](double* r, size_t n, double scale, double inverse, int8_t* o) {
                     return code_layer(0, n, r, scale, inverse, o, {});
                   });
}

// Integer dot products of the query's codes with n rows of codes; each row
// is `stride` codes (a multiple of 32), all within -127..127, so no sum of
// a pair overflows 16 bits and no total 32.
[[maybe_unused]] void dots_portable(const int8_t* q, const int8_t* codes, size_t stride, size_t n, int32_t* out) {
  for (size_t r = 0; r < n; ++r) {
    const int8_t* c = codes + r * stride;
    int32_t acc = 0;
    for (size_t i = 0; i < stride; ++i) acc += int32_t(q[i]) * int32_t(c[i]);
    out[r] = acc;
  }
}

#if defined(__x86_64__)
void dots_sse2(const int8_t* q, const int8_t* codes, size_t stride, size_t n, int32_t* out) {
  for (size_t r = 0; r < n; ++r) {
    const int8_t* c = codes + r * stride;
    __m128i acc = _mm_setzero_si128();
    for (size_t i = 0; i < stride; i += 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i));
      // Each byte widened to 16 bits with its sign.
      const __m128i alo = _mm_srai_epi16(_mm_unpacklo_epi8(a, a), 8), ahi = _mm_srai_epi16(_mm_unpackhi_epi8(a, a), 8);
      const __m128i blo = _mm_srai_epi16(_mm_unpacklo_epi8(b, b), 8), bhi = _mm_srai_epi16(_mm_unpackhi_epi8(b, b), 8);
      acc = _mm_add_epi32(acc, _mm_add_epi32(_mm_madd_epi16(alo, blo), _mm_madd_epi16(ahi, bhi)));
    }
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0x4e));
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0xb1));
    out[r] = _mm_cvtsi128_si32(acc);
  }
}

__attribute__((target("avx2"))) void dots_avx2(const int8_t* q, const int8_t* codes, size_t stride, size_t n,
                                               int32_t* out) {
  const __m256i ones = _mm256_set1_epi16(1);
  for (size_t r = 0; r < n; ++r) {
    const int8_t* c = codes + r * stride;
    __m256i acc = _mm256_setzero_si256();
    for (size_t i = 0; i < stride; i += 32) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + i));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + i));
      // |a| times b with a's sign: unsigned by signed pairs, as the
      // instruction takes them; 2 * 127 * 127 fits 16 bits.
      const __m256i p = _mm256_maddubs_epi16(_mm256_sign_epi8(a, a), _mm256_sign_epi8(b, a));
      acc = _mm256_add_epi32(acc, _mm256_madd_epi16(p, ones));
    }
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
    out[r] = _mm_cvtsi128_si32(s);
  }
}
#endif

using DotsFn = void (*)(const int8_t*, const int8_t*, size_t, size_t, int32_t*);

DotsFn pick_dots() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return dots_avx2;
  return dots_sse2;
#else
  return dots_portable;
#endif
}

const DotsFn dots = pick_dots();

// Blocks from this size on come from the system in 2 MiB pages; smaller
// ones from the heap.
constexpr size_t kLargePage = size_t(2) << 20;
constexpr size_t kPagesFrom = kLargePage;

size_t whole_pages(size_t bytes) { return (bytes + kLargePage - 1) / kLargePage * kLargePage; }

// Makes the pages of some blocks present, a large page of each in turn from
// the front, on a thread of its own: beside the read that fills the blocks
// from the front, it takes their first touch (the kernel's zeroing and, in
// a virtual machine, the host's mapping) off the reading thread. Only a
// head start: a page it has not reached yet is made present by the write
// that needs it, and a system without the call leaves them all to those.
class Prefault {
 public:
  explicit Prefault(std::vector<std::pair<void*, size_t>> blocks) {
    size_t total = 0;
    for (const auto& [_, n] : blocks) total += n;
    if (total < 4 * kLargePage) return;
    auto started = spawn_joinable("passage-pages", [this, blocks = std::move(blocks)] {
      size_t longest = 0;
      for (const auto& [_, n] : blocks) longest = std::max(longest, n);
      for (size_t at = 0; at < longest; at += kLargePage)
        for (const auto& [p, n] : blocks) {
          if (stop_.load(std::memory_order_relaxed)) return;
          if (at >= n) continue;
          if (::madvise(static_cast<char*>(p) + at, std::min(kLargePage, n - at), MADV_POPULATE_WRITE) != 0 &&
              errno == EINVAL)
            return;
        }
    });
    if (started) thread_ = std::move(*started);
  }
  // Before the blocks may go.
  ~Prefault() {
    stop_ = true;
    thread_.join();
  }
  Prefault(const Prefault&) = delete;
  Prefault& operator=(const Prefault&) = delete;

 private:
  std::atomic<bool> stop_{false};
  Thread thread_;
};

// Rows read on one thread and taken in batches on another, so that the read
// (SQLite's) and what is done with the rows overlap: while one batch is
// taken, the next fills. Where no thread can be started, each batch is
// taken on the reading thread.
class Handoff {
 public:
  struct Batch {
    std::vector<int64_t> rows;
    std::vector<uint8_t> bytes;  // the rows' blobs, one after another
  };
  using Take = std::function<void(const Batch&)>;

  // Batches of rows_per_batch rows of row_bytes each, made once: memory
  // touched anew costs more than the copy into it.
  Handoff(size_t rows_per_batch, size_t row_bytes, Take take) : per_batch_(rows_per_batch), take_(std::move(take)) {
    for (Batch& b : batch_) {
      b.rows.reserve(rows_per_batch);
      b.bytes.reserve(rows_per_batch * row_bytes);
    }
  }
  // A read that fails leaves the batch being taken to end here, before
  // what it fills may go.
  ~Handoff() { taking_.join(); }
  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;

  void add(int64_t row, std::span<const uint8_t> blob) {
    Batch& b = batch_[filling_];
    b.rows.push_back(row);
    b.bytes.insert(b.bytes.end(), blob.begin(), blob.end());
    if (b.rows.size() >= per_batch_) hand_over();
  }
  // Every row added taken; what the taking threw is thrown here.
  void finish() {
    if (!batch_[filling_].rows.empty()) hand_over();
    taking_.join();
    if (failed_) std::rethrow_exception(std::exchange(failed_, nullptr));
  }

 private:
  void take(const Batch& b) {
    if (failed_) return;  // the rest is dropped at finish
    try {
      take_(b);
    } catch (...) {
      failed_ = std::current_exception();
    }
  }
  // The batch handed over before is taken first: one thread at a time
  // touches what the batches fill.
  void hand_over() {
    taking_.join();
    const Batch& b = batch_[filling_];
    if (auto started = spawn_joinable("passage-codes", [this, &b] { take(b); }))
      taking_ = std::move(*started);
    else
      take(b);
    filling_ = 1 - filling_;
    batch_[filling_].rows.clear();
    batch_[filling_].bytes.clear();
  }

  const size_t per_batch_;
  const Take take_;
  Batch batch_[2];
  int filling_ = 0;
  Thread taking_;              // takes the batch handed over last
  std::exception_ptr failed_;  // set while taking, read once it is joined
};

// Rows a batch of the copy's first making holds: 768 KB of 768 floats, so
// that the batch the coding reads is still in the cache the read wrote it
// through.
constexpr size_t kBatchRows = 256;

}  // namespace

void* take_pages(size_t bytes) {
  if (bytes < kPagesFrom) return ::operator new(bytes);
  // Aligned to a large page, so that every page of the block can be one.
  const size_t size = whole_pages(bytes);
  void* got = ::mmap(nullptr, size + kLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (got == MAP_FAILED) throw std::bad_alloc();
  const auto base = reinterpret_cast<uintptr_t>(got);
  const uintptr_t start = (base + kLargePage - 1) / kLargePage * kLargePage;
  if (start > base) ::munmap(got, start - base);
  ::munmap(reinterpret_cast<void*>(start + size), base + kLargePage - start);
  // Only advice: the block works as well in small pages.
  (void)::madvise(reinterpret_cast<void*>(start), size, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(start);
}

void give_pages(void* p, size_t bytes) {
  if (!p) return;
  if (bytes < kPagesFrom)
    ::operator delete(p);
  else
    ::munmap(p, whole_pages(bytes));
}

std::shared_ptr<PassageIndex> PassageIndex::shared(const std::string& place) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<PassageIndex>> all;
  std::lock_guard lock(mu);
  std::erase_if(all, [](const auto& e) { return e.second.expired(); });
  if (auto found = all.find(place); found != all.end())
    if (auto held = found->second.lock()) return held;
  auto made = std::make_shared<PassageIndex>();
  if (!place.empty()) all[place] = made;
  return made;
}

void PassageIndex::touched(std::span<const int64_t> rows) {
  std::lock_guard lock(touched_mu_);
  if (watching_) touched_.insert(touched_.end(), rows.begin(), rows.end());
}

size_t PassageIndex::bytes() const {
  std::lock_guard lock(search_mu_);
  size_t n = sizeof(*this);
  for (const auto& [_, g] : groups_)
    n += g.rows.capacity() * sizeof(int64_t) + g.codes.capacity() + g.codes2.capacity() +
         g.meta.capacity() * sizeof(Meta);
  return n;
}

size_t PassageIndex::passages() const {
  std::lock_guard lock(search_mu_);
  size_t n = 0;
  for (const auto& [_, g] : groups_) n += g.rows.size() - g.dead;
  return n;
}

void PassageIndex::encode(Group& g, size_t at, std::span<const uint8_t> blob) {
  const Coded c = code_stored(g.dim, blob.data(), g.codes.data() + at * g.stride, g.codes2.data() + at * g.stride);
  g.meta[at] = Meta{c.scale, c.scale2, c.norm, c.rest, c.error, c.exact ? kExact : kLive};
}

void PassageIndex::make_room(Group& g, size_t more) {
  // Grown by an eighth, not doubled as a vector grows by itself: passages
  // added one at a time (a folder stored file by file) keep the copy
  // within an eighth of 2d + 32 bytes a passage.
  const size_t n = g.rows.size() + more;
  if (n <= g.rows.capacity() && n * g.stride <= g.codes.capacity() && n * g.stride <= g.codes2.capacity() &&
      n <= g.meta.capacity())
    return;
  const size_t to = n + std::max<size_t>(g.rows.size() / 8, kGrowRows);
  g.rows.reserve(to);
  g.codes.reserve(to * g.stride);
  g.codes2.reserve(to * g.stride);
  g.meta.reserve(to);
}

void PassageIndex::fit(Group& g) {
  // What compacting or a first making left over is given back.
  const size_t n = g.rows.size(), slack = std::max<size_t>(n / 8, kGrowRows);
  if (g.rows.capacity() <= n + slack && g.codes.capacity() <= (n + slack) * g.stride &&
      g.codes2.capacity() <= (n + slack) * g.stride && g.meta.capacity() <= n + slack)
    return;
  g.rows.shrink_to_fit();
  g.codes.shrink_to_fit();
  g.codes2.shrink_to_fit();
  g.meta.shrink_to_fit();
}

void PassageIndex::add(int64_t row, std::span<const uint8_t> blob, size_t dim) {
  Group& g = groups_.try_emplace(dim, dim).first->second;
  make_room(g, 1);
  const auto it = std::lower_bound(g.rows.begin(), g.rows.end(), row);
  const size_t at = size_t(it - g.rows.begin());
  if (it != g.rows.end() && *it == row) {
    // A row written again (its id reused): in place, where a scan reads it.
    if (g.meta[at].state == kDead) --g.dead;
  } else {
    g.rows.insert(it, row);
    g.codes.insert(g.codes.begin() + std::ptrdiff_t(at * g.stride), g.stride, int8_t(0));
    g.codes2.insert(g.codes2.begin() + std::ptrdiff_t(at * g.stride), g.stride, int8_t(0));
    g.meta.insert(g.meta.begin() + std::ptrdiff_t(at), Meta{});
  }
  encode(g, at, blob);
}

void PassageIndex::remove(int64_t row) {
  for (auto& [_, g] : groups_) {
    const auto it = std::lower_bound(g.rows.begin(), g.rows.end(), row);
    if (it == g.rows.end() || *it != row) continue;
    if (Meta& m = g.meta[size_t(it - g.rows.begin())]; m.state != kDead) {
      m.state = kDead;
      ++g.dead;
    }
  }
}

void PassageIndex::compact(Group& g) {
  size_t to = 0;
  for (size_t from = 0; from < g.rows.size(); ++from) {
    if (g.meta[from].state == kDead) continue;
    if (to != from) {
      g.rows[to] = g.rows[from];
      std::memcpy(g.codes.data() + to * g.stride, g.codes.data() + from * g.stride, g.stride);
      std::memcpy(g.codes2.data() + to * g.stride, g.codes2.data() + from * g.stride, g.stride);
      g.meta[to] = g.meta[from];
    }
    ++to;
  }
  g.rows.resize(to);
  g.codes.resize(to * g.stride);
  g.codes2.resize(to * g.stride);
  g.meta.resize(to);
  g.dead = 0;
  fit(g);
}

Result<void, StoreError> PassageIndex::build(sql::Connection& conn) {
  groups_.clear();
  // One dimension at a time through its index, as a search reads them:
  // the dimension then comes from the index, not from the end of each row.
  // With their counts, so that each group's arrays are made once at their
  // size rather than grown row by row (each growth a copy of all before).
  auto listed = stored::collect<std::pair<int64_t, int64_t>>(
      conn, "SELECT dim, count(*) FROM chunks WHERE dim > 0 GROUP BY dim",
      [](const sql::Statement& row) -> Result<std::pair<int64_t, int64_t>, StoreError> {
        auto dim = row.int64(0);
        auto n = row.int64(1);
        STORE_TRY(stored::all_read(dim, n));
        return std::pair{*dim, *n};
      });
  if (!listed) return Err(std::move(listed).error());
  auto st = conn.prepare("SELECT id, embedding FROM chunks WHERE dim = ?1");
  if (!st) return Err(std::move(st).error());
  for (const auto& [dim, count] : *listed) {
    Group& g = groups_.try_emplace(size_t(dim), size_t(dim)).first->second;
    const size_t n = size_t(std::max<int64_t>(count, 0));
    g.rows.reserve(n);
    g.codes.reserve(n * g.stride);
    g.codes2.reserve(n * g.stride);
    g.meta.reserve(n);
    std::optional<Prefault> ahead;
    ahead.emplace(std::vector<std::pair<void*, size_t>>{{g.codes.data(), g.codes.capacity()},
                                                        {g.codes2.data(), g.codes2.capacity()}});
    st->reset();
    if (auto b = st->bind_int(1, dim); !b) return Err(std::move(b).error());
    // Each vector is copied from SQLite's page and coded on another thread,
    // which alone touches the group until the read ends: the read then
    // takes the time of the whole.
    const size_t bytes = g.dim * 4;
    Handoff coder(kBatchRows, bytes, [&](const Handoff::Batch& batch) {
      for (size_t i = 0; i < batch.rows.size(); ++i) {
        const size_t at = g.rows.size();
        // More rows than counted (a read outside one snapshot): the blocks
        // are about to move.
        if (g.codes.size() == g.codes.capacity()) ahead.reset();
        g.rows.push_back(batch.rows[i]);
        g.codes.resize(g.codes.size() + g.stride);
        g.codes2.resize(g.codes2.size() + g.stride);
        g.meta.emplace_back();
        encode(g, at, std::span<const uint8_t>(batch.bytes.data() + i * bytes, bytes));
      }
    });
    auto read = st->each_row([&](const sql::Statement& row) -> Result<void, StoreError> {
      auto id = row.int64(0);
      auto blob = row.blob(1);
      STORE_TRY(stored::all_read(id, blob));
      // As the scan takes them: whole floats of the stated dimension.
      if (blob->size() / 4 != uint64_t(dim)) return {};
      coder.add(*id, blob->first(bytes));
      return {};
    });
    if (!read) return Err(std::move(read).error());
    coder.finish();
    // Rows come in id order within a dimension; kept sorted all the same.
    if (!std::is_sorted(g.rows.begin(), g.rows.end()))
      return Err(StoreError::corrupt_row("the passages' index is out of order"));
  }
  for (auto& [_, g] : groups_) {
    g.rows.shrink_to_fit();
    g.codes.shrink_to_fit();
    g.codes2.shrink_to_fit();
    g.meta.shrink_to_fit();
  }
  return {};
}

Result<void, StoreError> PassageIndex::refresh(sql::Connection& conn, std::vector<int64_t> rows) {
  if (rows.empty()) return {};
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  auto st = conn.prepare("SELECT dim, embedding FROM chunks WHERE id = ?1");
  if (!st) return Err(std::move(st).error());
  for (int64_t row : rows) {
    st->reset();
    if (auto b = st->bind_int(1, row); !b) return Err(std::move(b).error());
    auto found = st->step();
    if (!found) return Err(std::move(found).error());
    remove(row);
    if (!*found) continue;
    auto dim = st->int64(0);
    auto blob = st->blob(1);
    STORE_TRY(stored::all_read(dim, blob));
    if (*dim > 0 && blob->size() / 4 == uint64_t(*dim)) add(row, *blob, size_t(*dim));
  }
  for (auto& [_, g] : groups_)
    if (g.dead * 8 > g.rows.size()) compact(g);
  return {};
}

Result<void, StoreError> PassageIndex::bring_up_to_date(sql::Connection& conn) {
  std::lock_guard lock(search_mu_);
  return sync(conn);
}

Result<void, StoreError> PassageIndex::sync(sql::Connection& conn) {
  std::vector<int64_t> rows;
  {
    std::lock_guard t(touched_mu_);
    // From here on every write that ends is reported, so that a copy made
    // from the snapshot that follows can be brought up to date.
    watching_ = true;
    rows.swap(touched_);
  }
  Result<void, StoreError> r;
  if (!built_) {
    making_ = true;
    struct Made {
      std::atomic<bool>& making;
      ~Made() { making = false; }
    } made{making_};
    r = build(conn);
  } else {
    r = refresh(conn, std::move(rows));
  }
  // Half made or brought up to date: made again whole at the next search.
  built_ = bool(r);
  if (!r) groups_.clear();
  return r;
}

Result<std::optional<std::vector<int64_t>>, StoreError> PassageIndex::candidates(sql::Connection& conn,
                                                                                 std::span<const float> query,
                                                                                 size_t k) {
  std::unique_lock lock(search_mu_, std::try_to_lock);
  if (!lock.owns_lock()) {
    if (making_) return std::optional<std::vector<int64_t>>();
    lock.lock();
  }
  if (auto synced = sync(conn); !synced) return Err(std::move(synced).error());

  const size_t d = query.size();
  if (d == 0) return std::optional<std::vector<int64_t>>();
  auto found = groups_.find(d);
  if (k == 0 || found == groups_.end()) return std::optional<std::vector<int64_t>>(std::vector<int64_t>{});
  Group& g = found->second;
  // The query's own codes and bounds; a query the bounds cannot hold for is
  // scanned in full.
  std::vector<int8_t> q1(g.stride, 0), q2(g.stride, 0);
  const Coded qc = code_stored(d, stored::encode_embedding(query).data(), q1.data(), q2.data());
  if (qc.exact) return std::optional<std::vector<int64_t>>();
  double c1_sq = 0;
  for (size_t i = 0; i < d; ++i) c1_sq += double(q1[i]) * double(q1[i]);
  const double c1_norm = std::sqrt(c1_sq) * kSlack;

  // Write q = a1*p1 + r (r the query's first rest) and v = s1*c1 + w. Then
  // <q,v> = a1*s1*<p1,c1> + <r,v> + a1*<p1,w>, within |r|*|v| +
  // a1*|p1|*|w| of the first term; with both layers, q = a1*p1 + a2*p2 + f
  // and v = s1*c1 + s2*c2 + e, <q,v> is the sum of the four code products
  // scaled, within |f|*|v| + |q - f|*|e| of it. The exact score strays
  // from the real dot product by at most gamma * sum|q[i] v[i]| <= gamma *
  // |q| * |v| (gamma covers d roundings, here twice over), plus the errors
  // of results too small for normal floats. Each bound is widened once
  // more for its own rounding in doubles.
  const double gamma = 2.0 * double(d + 1) * 0x1p-24;
  const double tiny = double(d + 1) * 0x1p-146;
  const double a1 = double(qc.scale), a2 = double(qc.scale2);
  const double by_norm1 = double(qc.rest) + gamma * double(qc.norm);
  const double by_rest1 = a1 * c1_norm;
  const double by_norm2 = double(qc.error) + gamma * double(qc.norm);
  const double by_error2 = double(qc.norm) + double(qc.error);
  constexpr double kWiden = 1.0 + 0x1p-20;

  // First layer: the lower ends of the k best so far (a min-heap), and the
  // rows whose upper end reaches the k-th of them when they are seen.
  std::priority_queue<double, std::vector<double>, std::greater<double>> lows;
  struct Maybe {
    size_t at;
    double lo, hi;
    int32_t dot11;
  };
  std::vector<Maybe> maybe;
  double floor = -INFINITY;
  auto keep_low = [&](double lo) {
    if (lows.size() < k) {
      lows.push(lo);
    } else if (lo > lows.top()) {
      lows.pop();
      lows.push(lo);
    }
    if (lows.size() == k) floor = lows.top();
  };
  constexpr size_t kBlock = 256;
  int32_t dot[kBlock];
  for (size_t start = 0; start < g.rows.size(); start += kBlock) {
    const size_t n = std::min(kBlock, g.rows.size() - start);
    dots(q1.data(), g.codes.data() + start * g.stride, g.stride, n, dot);
    for (size_t j = 0; j < n; ++j) {
      const size_t i = start + j;
      const Meta& m = g.meta[i];
      if (m.state == kDead) continue;
      double lo = -INFINITY, hi = INFINITY;
      if (m.state == kLive) {
        const double a = a1 * double(m.scale) * double(dot[j]);
        const double w =
            (by_norm1 * double(m.norm) + by_rest1 * double(m.rest)) * kWiden + std::fabs(a) * 0x1p-40 + tiny;
        lo = a - w;
        hi = a + w;
      }
      if (hi < floor) continue;
      maybe.push_back(Maybe{i, lo, hi, dot[j]});
      keep_low(lo);
    }
  }

  // Second layer, for those only: a narrower interval, and the k-th best
  // lower end over both layers (k rows reach it, whichever layer gave it).
  std::erase_if(maybe, [&](const Maybe& m) { return m.hi < floor; });
  lows = {};
  floor = -INFINITY;
  for (Maybe& c : maybe) {
    const Meta& m = g.meta[c.at];
    if (m.state == kLive) {
      int32_t d12 = 0, d21 = 0, d22 = 0;
      const int8_t* c1 = g.codes.data() + c.at * g.stride;
      const int8_t* c2 = g.codes2.data() + c.at * g.stride;
      dots(q1.data(), c2, g.stride, 1, &d12);
      dots(q2.data(), c1, g.stride, 1, &d21);
      dots(q2.data(), c2, g.stride, 1, &d22);
      const double s1 = double(m.scale), s2 = double(m.scale2);
      const double t11 = a1 * s1 * double(c.dot11), t12 = a1 * s2 * double(d12), t21 = a2 * s1 * double(d21),
                   t22 = a2 * s2 * double(d22);
      const double a = ((t11 + t12) + t21) + t22;
      const double w = (by_norm2 * double(m.norm) + by_error2 * double(m.error)) * kWiden +
                       (std::fabs(t11) + std::fabs(t12) + std::fabs(t21) + std::fabs(t22)) * 0x1p-40 + tiny;
      c.lo = std::max(c.lo, a - w);
      c.hi = std::min(c.hi, a + w);
    }
    keep_low(c.lo);
  }
  std::vector<int64_t> out;
  // k rows score at least `floor`; a row whose upper end is below it ranks
  // after all of them.
  for (const Maybe& c : maybe)
    if (!(c.hi < floor)) out.push_back(g.rows[c.at]);
  return std::optional<std::vector<int64_t>>(std::move(out));
}

// ---- Watching a connection's writes ----------------------------------------

PassageWatch::PassageWatch(sqlite3* db, std::shared_ptr<PassageIndex> index) : db_(db), index_(std::move(index)) {
  sqlite3_update_hook(db_, &PassageWatch::on_update, this);
  sqlite3_commit_hook(db_, &PassageWatch::on_commit, this);
  sqlite3_rollback_hook(db_, &PassageWatch::on_rollback, this);
  sqlite3_trace_v2(db_, SQLITE_TRACE_PROFILE, &PassageWatch::on_statement, this);
}

void PassageWatch::on_update(void* self, int, const char* db, const char* table, sqlite3_int64 row) {
  if (std::strcmp(db, "main") != 0 || std::strcmp(table, "chunks") != 0) return;
  static_cast<PassageWatch*>(self)->pending_.push_back(row);
}

int PassageWatch::on_commit(void* self) {
  auto* w = static_cast<PassageWatch*>(self);
  // The commit is not done yet: the rows are told once its statement ends.
  w->committing_.insert(w->committing_.end(), w->pending_.begin(), w->pending_.end());
  w->pending_.clear();
  return 0;
}

void PassageWatch::on_rollback(void* self) {
  // Called once the rollback is done; reading the rows again finds them as
  // they were, also those of a commit that failed.
  on_commit(self);
  auto* w = static_cast<PassageWatch*>(self);
  w->publish(w->committing_);
}

int PassageWatch::on_statement(unsigned, void* self, void*, void*) {
  auto* w = static_cast<PassageWatch*>(self);
  // A commit that failed with the transaction still open is told at its
  // next end instead.
  if (!w->committing_.empty() && sqlite3_get_autocommit(w->db_) != 0) w->publish(w->committing_);
  return 0;
}

void PassageWatch::publish(std::vector<int64_t>& rows) {
  if (rows.empty()) return;
  index_->touched(rows);
  rows.clear();
}

}  // namespace brindlemark
