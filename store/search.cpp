// The embedding search: the chunks of the query's dimension, scored by dot
// product. The copy in memory (PassageIndex) names the chunks that may
// rank; only those are read and scored exactly. Without it (a query it
// cannot bound) every chunk is read.
//
// The score of a chunk is fixed bit for bit: products rounded to 32 bits
// and added one by one in index order, starting from -0.0. That chain of
// additions cannot be reordered, so it costs the adder's full latency per
// element. Most chunks, though, only need to be shown to fall short of the
// k-th best score kept so far: a vectorised sum in another order, with a
// bound on how far any order of summation can stray, settles that, and only
// the chunks that may rank are scored exactly (and copied). Ties are decided
// by the order the rows were read in, which gives the same hits as sorting
// every hit stably and cutting the list to k.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "store/passage_index.h"
#include "store/store.h"
#include "store/values.h"

namespace brindlemark {

namespace {

// Maps a float to an integer whose signed order is the IEEE 754 total
// order: -NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN.
int32_t total_order_key(float f) {
  auto b = std::bit_cast<int32_t>(f);
  return b ^ int32_t(uint32_t(b >> 31) >> 1);
}

struct Ranked {
  int32_t key;
  uint64_t index;          // the chunk's id, made to order as a scan reads them
  std::string source_key;  // the source's id as stored
  SearchHit hit;
};

// a ranks before b: higher score, then read earlier.
bool ranks_before(const Ranked& a, const Ranked& b) { return a.key != b.key ? a.key > b.key : a.index < b.index; }

// The score as specified: -0.0, then each rounded product added in order.
float exact_score(std::span<const float> q, const uint8_t* v) {
  float acc = -0.0f;
  for (size_t i = 0; i < q.size(); ++i) acc += q[i] * stored::load_float(v + 4 * i);
  return acc;
}

// True when the exact score is certainly below `floor`. Both the exact sum
// and the vectorised one lie within gamma(d) * sum|q[i] v[i]| of the real
// dot product (gamma(d) ~ d * 2^-24), plus the error of results too small
// for normal floats; the bound used is twice that. Anything not finite, or
// large enough to overflow in some order, is left to the exact score.
bool certainly_below(std::span<const float> q, const uint8_t* v, float floor) {
  using v4 = float __attribute__((vector_size(16)));
  using v4u = uint32_t __attribute__((vector_size(16)));
  const size_t d = q.size();
  v4 acc0{}, acc1{}, abs0{}, abs1{};
  size_t i = 0;
  for (; i + 8 <= d; i += 8) {
    v4 a0, a1, b0, b1;
    std::memcpy(&a0, q.data() + i, 16);
    std::memcpy(&a1, q.data() + i + 4, 16);
    std::memcpy(&b0, v + 4 * i, 16);
    std::memcpy(&b1, v + 4 * i + 16, 16);
    if constexpr (std::endian::native == std::endian::big) {
      for (int l = 0; l < 4; ++l) b0[l] = stored::load_float(v + 4 * (i + size_t(l)));
      for (int l = 0; l < 4; ++l) b1[l] = stored::load_float(v + 4 * (i + 4 + size_t(l)));
    }
    v4 p0 = a0 * b0, p1 = a1 * b1;
    acc0 += p0;
    acc1 += p1;
    abs0 += (v4)((v4u)p0 & 0x7fffffffu);
    abs1 += (v4)((v4u)p1 & 0x7fffffffu);
  }
  v4 acc = acc0 + acc1, abs = abs0 + abs1;
  float sum = (acc[0] + acc[1]) + (acc[2] + acc[3]);
  float mag = (abs[0] + abs[1]) + (abs[2] + abs[3]);
  for (; i < d; ++i) {
    float p = q[i] * stored::load_float(v + 4 * i);
    sum += p;
    mag += std::fabs(p);
  }
  if (!(mag < 0x1p100f) || !std::isfinite(floor)) return false;
  const double bound = 4.0 * double(d + 1) * 0x1p-24 * double(mag) + double(d + 1) * 0x1p-146;
  return double(sum) + bound < double(floor);
}

class TopK {
 public:
  explicit TopK(size_t k) : k_(k) {}

  bool keeps_none() const { return k_ == 0; }

  // True when a row of this key and index would be kept.
  bool admits(int32_t key, uint64_t index) const {
    if (k_ == 0) return false;
    if (heap_.size() < k_) return true;
    const Ranked& worst = heap_.front();
    return key != worst.key ? key > worst.key : index < worst.index;
  }

  // The score a row must reach to be kept, once k hits are held.
  std::optional<float> floor() const {
    if (k_ == 0 || heap_.size() < k_) return std::nullopt;
    return heap_.front().hit.score;
  }

  void add(Ranked r) {
    // The heap's front is the worst kept hit.
    if (heap_.size() == k_) {
      std::pop_heap(heap_.begin(), heap_.end(), ranks_before);
      heap_.pop_back();
    }
    heap_.push_back(std::move(r));
    std::push_heap(heap_.begin(), heap_.end(), ranks_before);
  }

  std::vector<Ranked> take() {
    std::sort(heap_.begin(), heap_.end(), ranks_before);
    return std::move(heap_);
  }

 private:
  size_t k_;
  std::vector<Ranked> heap_;
};

// Offers the chunk of id `id` in the row to the k best: its source's id,
// text and embedding in columns 0 to 2 and, `joined`, its source's title
// and location in 4 and 5. A vector of another length belongs to another
// model (or is damaged) and is passed over without a word.
StoreResult<void> offer(TopK& top, const sql::Statement& row, int64_t id, std::span<const float> query, bool joined) {
  auto source_id = row.text_view(0);
  auto text = row.text_view(1);
  auto blob = row.blob(2);
  STORE_TRY(stored::all_read(source_id, text, blob));
  std::string_view title;
  std::string location;
  if (joined) {
    STORE_SET(title, row.text_view(4));
    STORE_SET(location, row.path(5));
  }
  // Whole floats only.
  if (blob->size() / 4 != query.size()) return {};
  auto sid = stored::read_id(*source_id);
  if (!sid) return Err(std::move(sid).error());
  if (top.keeps_none()) return {};
  if (auto floor = top.floor(); floor && certainly_below(query, blob->data(), *floor)) return {};
  const float score = exact_score(query, blob->data());
  const int32_t key = total_order_key(score);
  // Ids order as the scan reads them; as unsigned, negative ones first.
  const uint64_t at = uint64_t(id) ^ (uint64_t(1) << 63);
  if (top.admits(key, at))
    top.add(Ranked{key, at, std::string(*source_id),
                   SearchHit{*sid, std::string(title), std::move(location), std::string(*text), score}});
  return {};
}

// The scan over one query: either over the chunks alone (`joined` false),
// the sources' titles and locations left empty for the caller to fill, or
// over chunks joined to their sources. Chunks are read in id order, so that
// a passage that does not read (a damaged page of the library) is passed
// over: the index of the dimension names the one that failed, and the scan
// goes on past it. Those passed over are counted in `unreadable`.
StoreResult<std::vector<Ranked>> scan(sql::Connection& conn, std::span<const float> query, size_t k, bool joined,
                                      int64_t& unreadable) {
  const size_t d = query.size();
  auto st = conn.prepare(joined ? "SELECT c.source_id, c.text, c.embedding, c.id, s.title, s.location\n"
                                  "FROM chunks c JOIN sources s ON s.id = c.source_id\n"
                                  "WHERE c.dim = ?1 AND c.id > ?2 ORDER BY c.id"
                                : "SELECT c.source_id, c.text, c.embedding, c.id FROM chunks c\n"
                                  "WHERE c.dim = ?1 AND c.id > ?2 ORDER BY c.id");
  if (!st) return Err(std::move(st).error());

  TopK top(k);
  int64_t after = std::numeric_limits<int64_t>::min();
  auto take = [&](const sql::Statement& row) -> StoreResult<void> {
    after = sqlite3_column_int64(row.handle(), 3);
    return offer(top, row, after, query, joined);
  };
  while (true) {
    st->reset();
    STORE_TRY(st->bind_all(int64_t(d), after));
    auto walked = st->each_row(take);
    if (walked) break;
    if (walked.error().code != StoreError::kLibraryDamaged) return Err(std::move(walked).error());
    auto failed =
        conn.query_int("SELECT id FROM chunks INDEXED BY chunks_dim WHERE dim = ?1 AND id > ?2 ORDER BY id LIMIT 1",
                       int64_t(d), after);
    if (!failed && failed.error().code == StoreError::kNoRow) break;
    if (!failed) return Err(std::move(walked).error());
    ++unreadable;
    after = *failed;
  }
  return top.take();
}

// The chunks the copy names, read by id in its order (the order a scan
// reads them) and scored exactly; none when the copy cannot decide.
StoreResult<std::optional<std::vector<Ranked>>> scan_named(sql::Connection& conn, PassageIndex& index,
                                                           std::span<const float> query, size_t k,
                                                           int64_t& unreadable) {
  auto rows = index.candidates(conn, query, k);
  if (!rows) return Err(std::move(rows).error());
  if (!*rows) return std::optional<std::vector<Ranked>>();
  auto st = conn.prepare("SELECT source_id, text, embedding FROM chunks WHERE id = ?1 AND dim = ?2");
  if (!st) return Err(std::move(st).error());
  TopK top(k);
  for (int64_t id : **rows) {
    st->reset();
    STORE_TRY(st->bind_all(id, int64_t(query.size())));
    auto found = st->step();
    if (!found && found.error().code == StoreError::kLibraryDamaged) {
      ++unreadable;
      continue;
    }
    STORE_TRY(found);
    // Gone or changed since the copy was brought up to date: a write that
    // ended after this search began.
    if (!*found) continue;
    STORE_TRY(offer(top, *st, id, query, false));
  }
  return std::optional<std::vector<Ranked>>(top.take());
}

// A read transaction over one search, so that the copy's update and the
// rows read after it see the same state of the file.
class ReadSnapshot {
 public:
  // Straight to SQLite: the reads inside say what they met, each judged by
  // the tables it touches, and an end that passes on a read's damaged
  // library page must not take the whole file for damaged.
  explicit ReadSnapshot(sql::Connection& conn) : conn_(conn) {
    if (sqlite3_get_autocommit(conn_.handle()) != 0)
      open_ = sqlite3_exec(conn_.handle(), "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~ReadSnapshot() {
    if (open_ && sqlite3_exec(conn_.handle(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
      sqlite3_exec(conn_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;

 private:
  sql::Connection& conn_;
  bool open_ = false;
};

StoreResult<std::vector<SearchHit>> with_sources(sql::Connection& conn, std::vector<Ranked> ranked,
                                                 std::span<const float> query, size_t k, int64_t unreadable) {
  // Joining every chunk to its source costs two B-tree lookups a row, so
  // the scan reads the chunks alone and only the k hits kept look up their
  // source afterwards. A chunk whose source is missing (only possible with
  // foreign keys off) would have been left out by the join: then the
  // joined scan runs instead, so the hits are the same either way.
  auto st = conn.prepare("SELECT title, location FROM sources WHERE id = ?1");
  if (!st) return Err(std::move(st).error());
  std::vector<SearchHit> out;
  out.reserve(ranked.size());
  for (Ranked& r : ranked) {
    st->reset();
    STORE_TRY(st->bind_all(r.source_key));
    auto found = st->step();
    // A source that does not read leaves its passage out, counted.
    if (!found && found.error().code == StoreError::kLibraryDamaged) {
      ++unreadable;
      continue;
    }
    STORE_TRY(found);
    if (!*found) {
      unreadable = 0;
      auto joined = scan(conn, query, k, true, unreadable);
      STORE_TRY(joined);
      out.clear();
      for (Ranked& j : *joined) out.push_back(std::move(j.hit));
      break;
    }
    STORE_SET(r.hit.source_title, st->text(0));
    STORE_SET(r.hit.source_location, st->path(1));
    out.push_back(std::move(r.hit));
  }
  conn.set_unreadable_passages(unreadable);
  return out;
}

StoreResult<std::vector<SearchHit>> every_row(sql::Connection& conn, std::span<const float> query, size_t k) {
  int64_t unreadable = 0;
  auto ranked = scan(conn, query, k, false, unreadable);
  STORE_TRY(ranked);
  return with_sources(conn, std::move(*ranked), query, k, unreadable);
}

}  // namespace

StoreResult<std::vector<SearchHit>> Store::search(std::span<const float> query, size_t k) {
  ReadSnapshot snapshot(conn_);
  int64_t unreadable = 0;
  auto named = passages_ ? scan_named(conn_, passages_->index(), query, k, unreadable)
                         : StoreResult<std::optional<std::vector<Ranked>>>(std::nullopt);
  // A copy that cannot be brought up to date because passages do not read
  // leaves the search to the full scan, which skips and counts them.
  if (!named && named.error().code != StoreError::kLibraryDamaged) return Err(std::move(named).error());
  if (named && *named && unreadable == 0) return with_sources(conn_, std::move(**named), query, k, 0);
  // A candidate that does not read: the full scan counts every such
  // passage, so the count said is the library's, not the candidates'.
  return every_row(conn_, query, k);
}

StoreResult<std::vector<SearchHit>> Store::search_every_row(std::span<const float> query, size_t k) {
  ReadSnapshot snapshot(conn_);
  return every_row(conn_, query, k);
}

StoreResult<void> Store::prepare_search() {
  if (!passages_) return {};
  ReadSnapshot snapshot(conn_);
  return passages_->index().bring_up_to_date(conn_);
}

void Store::watch_passages(const std::string& place) {
  passages_ = std::make_shared<PassageWatch>(conn_.handle(), PassageIndex::shared(place));
}

}  // namespace brindlemark
