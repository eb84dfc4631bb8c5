// The embedding search: an exact scan of every chunk of the query's
// dimension, scored by dot product.
//
// The score of a chunk is fixed bit for bit: products rounded to 32 bits
// and added one by one in index order, starting from -0.0. That chain of
// additions cannot be reordered, so one chunk's sum is bound by the adder's
// latency; instead the scan scores kBatch chunks side by side, each lane
// still adding in index order. Only the best k hits are kept while the scan
// runs; ties are decided by the order the rows were read, which gives the
// same hits as sorting every hit stably and cutting the list to k.
#include <algorithm>
#include <bit>
#include <cstring>

#include "store/store.h"
#include "store/values.h"

namespace brindlemark {

namespace {

constexpr size_t kBatch = 8;

// Maps a float to an integer whose signed order is the IEEE 754 total
// order: -NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN.
int32_t total_order_key(float f) {
  auto b = std::bit_cast<int32_t>(f);
  return b ^ int32_t(uint32_t(b >> 31) >> 1);
}

struct Ranked {
  int32_t key;
  uint64_t index;  // position in the scan
  SearchHit hit;
};

// a ranks before b: higher score, then read earlier.
bool ranks_before(const Ranked& a, const Ranked& b) {
  return a.key != b.key ? a.key > b.key : a.index < b.index;
}

// One scanned row waiting for its score.
struct Pending {
  uint64_t index = 0;
  Uuid source_id;
  std::string title;
  std::string location;
  std::string text;
};

// out[j] = dot(q, rows[j]) for j < kBatch; rows are kBatch rows of d floats.
void score_batch(const float* q, const float* rows, size_t d, float* out) {
  float acc[kBatch];
  for (auto& a : acc) a = -0.0f;
  for (size_t i = 0; i < d; ++i) {
    const float qi = q[i];
    for (size_t j = 0; j < kBatch; ++j) acc[j] += qi * rows[j * d + i];
  }
  std::memcpy(out, acc, sizeof acc);
}

class TopK {
 public:
  explicit TopK(size_t k) : k_(k) {}

  // True when a row of this key and index would be kept.
  bool admits(int32_t key, uint64_t index) const {
    if (k_ == 0) return false;
    if (heap_.size() < k_) return true;
    const Ranked& worst = heap_.front();
    return key != worst.key ? key > worst.key : index < worst.index;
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

  std::vector<SearchHit> take() {
    std::sort(heap_.begin(), heap_.end(), ranks_before);
    std::vector<SearchHit> out;
    out.reserve(heap_.size());
    for (auto& r : heap_) out.push_back(std::move(r.hit));
    return out;
  }

 private:
  size_t k_;
  std::vector<Ranked> heap_;
};

}  // namespace

StoreResult<std::vector<SearchHit>> Store::search(std::span<const float> query, size_t k) {
  const size_t d = query.size();
  auto st = conn_.prepare(
      "SELECT c.source_id, s.title, s.location, c.text, c.embedding\n"
      "FROM chunks c JOIN sources s ON s.id = c.source_id WHERE c.dim = ?1");
  if (!st) return Err(std::move(st).error());
  BM_TRY(st->bind_int(1, int64_t(d)));

  TopK top(k);
  std::vector<Pending> pending(kBatch);
  std::vector<float> vectors(kBatch * d);
  size_t filled = 0;
  uint64_t index = 0;

  auto flush = [&] {
    float scores[kBatch];
    score_batch(query.data(), vectors.data(), d, scores);
    for (size_t j = 0; j < filled; ++j) {
      Pending& p = pending[j];
      int32_t key = total_order_key(scores[j]);
      if (!top.admits(key, p.index)) continue;
      top.add(Ranked{key, p.index, SearchHit{p.source_id, p.title, p.location, p.text, scores[j]}});
    }
    filled = 0;
  };

  while (true) {
    auto row = st->step();
    if (!row) return Err(std::move(row).error());
    if (!*row) break;
    auto source_id = st->text_view(0);
    auto title = st->text_view(1);
    auto location = st->text_view(2);
    auto text = st->text_view(3);
    auto blob = st->blob(4);
    BM_TRY(source_id);
    BM_TRY(title);
    BM_TRY(location);
    BM_TRY(text);
    BM_TRY(blob);
    // Whole floats only; a vector of another length belongs to another
    // model (or is damaged) and is passed over without a word.
    if (blob->size() / 4 != d) continue;
    auto id = stored::read_id(*source_id);
    if (!id) return Err(std::move(id).error());

    Pending& p = pending[filled];
    p.index = index++;
    p.source_id = *id;
    p.title.assign(*title);
    p.location.assign(*location);
    p.text.assign(*text);
    float* dst = vectors.data() + filled * d;
    if constexpr (std::endian::native == std::endian::little) {
      if (d) std::memcpy(dst, blob->data(), d * 4);
    } else {
      std::vector<float> v;
      stored::decode_embedding(*blob, v);
      std::copy(v.begin(), v.end(), dst);
    }
    if (++filled == kBatch) flush();
  }
  if (filled) flush();
  return top.take();
}

}  // namespace brindlemark
