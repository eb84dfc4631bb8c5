#include "store/passage_index.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <queue>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace brindlemark {

namespace {

float load_float(const uint8_t* p) {
  uint32_t bits;
  std::memcpy(&bits, p, 4);
  if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap32(bits);
  return std::bit_cast<float>(bits);
}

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
  float scale = 0, norm = 0, error = 0;
  bool exact = false;  // not finite, or too large: the bounds do not hold
};

// Codes v (as floats read by `at`) into out[0..d), -127..127 each.
template <class At>
Coded code_vector(size_t d, At at, int8_t* out) {
  Coded c;
  double largest = 0, sq = 0;
  for (size_t i = 0; i < d; ++i) {
    const float x = at(i);
    if (!std::isfinite(x)) {
      c.exact = true;
      std::fill(out, out + d, int8_t(0));
      return c;
    }
    largest = std::max(largest, double(std::fabs(x)));
    sq += double(x) * double(x);
  }
  const double norm = std::sqrt(sq) * kSlack;
  if (!(norm < kLargest)) {
    c.exact = true;
    std::fill(out, out + d, int8_t(0));
    return c;
  }
  c.scale = float(largest / 127.0);
  double err = 0;
  for (size_t i = 0; i < d; ++i) {
    const float x = at(i);
    long code = c.scale > 0 ? std::lround(double(x) / double(c.scale)) : 0;
    code = std::clamp(code, -127L, 127L);
    out[i] = int8_t(code);
    const double e = double(x) - double(c.scale) * double(code);
    err += e * e;
  }
  c.norm = round_up(norm);
  c.error = round_up(std::sqrt(err) * kSlack);
  return c;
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

}  // namespace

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
    n += g.rows.capacity() * 8 + g.codes.capacity() +
         (g.scale.capacity() + g.norm.capacity() + g.error.capacity()) * 4 + g.state.capacity();
  return n;
}

size_t PassageIndex::passages() const {
  std::lock_guard lock(search_mu_);
  size_t n = 0;
  for (const auto& [_, g] : groups_) n += g.rows.size() - g.dead;
  return n;
}

std::optional<size_t> PassageIndex::find(const Group& g, int64_t row) {
  auto it = std::lower_bound(g.rows.begin(), g.rows.end(), row);
  if (it == g.rows.end() || *it != row) return std::nullopt;
  return size_t(it - g.rows.begin());
}

void PassageIndex::encode(Group& g, size_t at, std::span<const uint8_t> blob) {
  int8_t* out = g.codes.data() + at * g.stride;
  std::fill(out, out + g.stride, int8_t(0));
  const Coded c = code_vector(
      g.dim, [&](size_t i) { return load_float(blob.data() + 4 * i); }, out);
  g.scale[at] = c.scale;
  g.norm[at] = c.norm;
  g.error[at] = c.error;
  g.state[at] = c.exact ? kExact : kLive;
}

void PassageIndex::add(int64_t row, std::span<const uint8_t> blob, size_t dim) {
  Group& g = groups_[dim];
  if (g.stride == 0) {
    g.dim = dim;
    g.stride = (dim + 31) / 32 * 32;
  }
  size_t at;
  if (auto found = find(g, row)) {
    // A row written again (its id reused): in place, where a scan reads it.
    at = *found;
    if (g.state[at] == kDead) --g.dead;
  } else {
    at = size_t(std::lower_bound(g.rows.begin(), g.rows.end(), row) - g.rows.begin());
    g.rows.insert(g.rows.begin() + std::ptrdiff_t(at), row);
    g.codes.insert(g.codes.begin() + std::ptrdiff_t(at * g.stride), g.stride, int8_t(0));
    g.scale.insert(g.scale.begin() + std::ptrdiff_t(at), 0.0f);
    g.norm.insert(g.norm.begin() + std::ptrdiff_t(at), 0.0f);
    g.error.insert(g.error.begin() + std::ptrdiff_t(at), 0.0f);
    g.state.insert(g.state.begin() + std::ptrdiff_t(at), kLive);
  }
  encode(g, at, blob);
}

void PassageIndex::remove(int64_t row) {
  for (auto& [_, g] : groups_)
    if (auto at = find(g, row); at && g.state[*at] != kDead) {
      g.state[*at] = kDead;
      ++g.dead;
    }
}

void PassageIndex::compact(Group& g) {
  size_t to = 0;
  for (size_t from = 0; from < g.rows.size(); ++from) {
    if (g.state[from] == kDead) continue;
    if (to != from) {
      g.rows[to] = g.rows[from];
      std::memcpy(g.codes.data() + to * g.stride, g.codes.data() + from * g.stride, g.stride);
      g.scale[to] = g.scale[from];
      g.norm[to] = g.norm[from];
      g.error[to] = g.error[from];
      g.state[to] = g.state[from];
    }
    ++to;
  }
  g.rows.resize(to);
  g.codes.resize(to * g.stride);
  g.scale.resize(to);
  g.norm.resize(to);
  g.error.resize(to);
  g.state.resize(to);
  g.dead = 0;
}

Result<void, StoreError> PassageIndex::build(sql::Connection& conn) {
  groups_.clear();
  auto st = conn.prepare("SELECT id, dim, embedding FROM chunks ORDER BY id");
  if (!st) return Err(std::move(st).error());
  auto read = st->each_row([&](const sql::Statement& row) -> Result<void, StoreError> {
    auto id = row.int64(0);
    auto dim = row.int64(1);
    auto blob = row.blob(2);
    if (!id) return Err(std::move(id).error());
    if (!dim) return Err(std::move(dim).error());
    if (!blob) return Err(std::move(blob).error());
    // As the scan takes them: whole floats of the stated dimension.
    if (*dim > 0 && blob->size() / 4 == uint64_t(*dim)) {
      Group& g = groups_[size_t(*dim)];
      if (g.stride == 0) {
        g.dim = size_t(*dim);
        g.stride = (g.dim + 31) / 32 * 32;
      }
      const size_t at = g.rows.size();
      g.rows.push_back(*id);
      g.codes.resize(g.codes.size() + g.stride);
      g.scale.push_back(0);
      g.norm.push_back(0);
      g.error.push_back(0);
      g.state.push_back(kLive);
      encode(g, at, *blob);
    }
    return {};
  });
  if (!read) {
    groups_.clear();
    return Err(std::move(read).error());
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
    if (!dim) return Err(std::move(dim).error());
    if (!blob) return Err(std::move(blob).error());
    if (*dim > 0 && blob->size() / 4 == uint64_t(*dim)) add(row, *blob, size_t(*dim));
  }
  for (auto& [_, g] : groups_)
    if (g.dead * 4 > g.rows.size()) compact(g);
  return {};
}

Result<std::optional<std::vector<int64_t>>, StoreError> PassageIndex::candidates(sql::Connection& conn,
                                                                                 std::span<const float> query,
                                                                                 size_t k) {
  std::lock_guard lock(search_mu_);
  std::vector<int64_t> rows;
  {
    std::lock_guard t(touched_mu_);
    // From here on every write that ends is reported, so that a copy made
    // from the snapshot that follows can be brought up to date.
    watching_ = true;
    rows.swap(touched_);
  }
  if (!built_) {
    if (auto b = build(conn); !b) return Err(std::move(b).error());
    built_ = true;
  } else if (auto r = refresh(conn, std::move(rows)); !r) {
    // Half brought up to date: made again whole at the next search.
    built_ = false;
    groups_.clear();
    return Err(std::move(r).error());
  }

  const size_t d = query.size();
  if (d == 0) return std::optional<std::vector<int64_t>>();
  // The query's own codes and bounds; a query the bounds cannot hold for is
  // scanned in full.
  auto found = groups_.find(d);
  if (found == groups_.end()) return std::optional<std::vector<int64_t>>(std::vector<int64_t>{});
  Group& g = found->second;
  std::vector<int8_t> qcodes(g.stride, 0);
  const Coded qc = code_vector(
      d, [&](size_t i) { return query[i]; }, qcodes.data());
  if (qc.exact) return std::optional<std::vector<int64_t>>();
  double qq = 0;
  for (size_t i = 0; i < d; ++i) qq += double(qcodes[i]) * double(qcodes[i]);
  const double code_norm = std::sqrt(qq) * kSlack;

  // With q = sq*cq + eq and v = sv*cv + ev, the real dot product is
  // sq*sv*<cq,cv> + <eq,v> + sq*<cq,ev>, within |eq|*|v| + sq*|cq|*|ev| of
  // the first term. The exact score strays from the real dot product by at
  // most gamma * sum|q[i] v[i]| <= gamma * |q|*|v| (gamma covers d
  // roundings; here twice over), plus the errors of results too small for
  // normal floats. The bound is widened once more for its own rounding.
  const double gamma = 2.0 * double(d + 1) * 0x1p-24;
  const double per_norm = double(qc.error) + gamma * double(qc.norm);
  const double per_error = double(qc.scale) * code_norm;
  const double tiny = double(d + 1) * 0x1p-146;
  const double sq = double(qc.scale);

  // Lower ends of the k best so far (a min-heap), and the rows whose upper
  // end reaches the k-th of them at the time they are seen.
  std::priority_queue<double, std::vector<double>, std::greater<double>> lows;
  std::vector<std::pair<double, size_t>> maybe;
  double floor = -INFINITY;
  constexpr size_t kBlock = 256;
  int32_t dot[kBlock];
  for (size_t start = 0; start < g.rows.size(); start += kBlock) {
    const size_t n = std::min(kBlock, g.rows.size() - start);
    dots(qcodes.data(), g.codes.data() + start * g.stride, g.stride, n, dot);
    for (size_t j = 0; j < n; ++j) {
      const size_t i = start + j;
      const uint8_t state = g.state[i];
      if (state == kDead) continue;
      double lo = -INFINITY, hi = INFINITY;
      if (state == kLive) {
        const double a = sq * double(g.scale[i]) * double(dot[j]);
        const double m = (per_norm * double(g.norm[i]) + per_error * double(g.error[i])) * (1.0 + 0x1p-20) +
                         std::fabs(a) * 0x1p-40 + tiny;
        lo = a - m;
        hi = a + m;
      }
      if (hi < floor) continue;
      maybe.emplace_back(hi, i);
      if (k == 0) continue;
      if (lows.size() < k) {
        lows.push(lo);
      } else if (lo > lows.top()) {
        lows.pop();
        lows.push(lo);
      }
      if (lows.size() == k) floor = lows.top();
    }
  }
  std::vector<int64_t> out;
  // k rows score at least `floor`; a row whose upper end is below it ranks
  // after all of them.
  for (const auto& [hi, i] : maybe)
    if (!(hi < floor)) out.push_back(g.rows[i]);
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
  auto* w = static_cast<PassageWatch*>(self);
  w->committing_.insert(w->committing_.end(), w->pending_.begin(), w->pending_.end());
  w->pending_.clear();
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
