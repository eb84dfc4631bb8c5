#include "asr/whisper/step_ops.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "asr/ggml/layers.h"
#include "base/platform/cpu_budget.h"

namespace brindlemark::whisper {

namespace {

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define BM_STEP_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define BM_STEP_CLONES
#endif

// out[r] = dot(row r of w, x) for `rows` rows of n floats, `ld` bytes
// apart. One row after the other, so contiguous rows are one stream for
// the prefetcher; four sums of eight lanes each.
BM_STEP_CLONES void dot_rows(const char* w, size_t ld, int64_t rows, const float* x, int64_t n, float* out) {
  typedef float v8 __attribute__((vector_size(32)));
  const int64_t n32 = n & ~int64_t(31), n8 = n & ~int64_t(7);
  for (int64_t r = 0; r < rows; ++r) {
    const float* wr = reinterpret_cast<const float*>(w + size_t(r) * ld);
    v8 a0 = {}, a1 = {}, a2 = {}, a3 = {};
    int64_t k = 0;
    for (; k < n32; k += 32) {
      v8 x0, x1, x2, x3, t0, t1, t2, t3;
      std::memcpy(&x0, x + k, sizeof x0);
      std::memcpy(&x1, x + k + 8, sizeof x1);
      std::memcpy(&x2, x + k + 16, sizeof x2);
      std::memcpy(&x3, x + k + 24, sizeof x3);
      std::memcpy(&t0, wr + k, sizeof t0);
      std::memcpy(&t1, wr + k + 8, sizeof t1);
      std::memcpy(&t2, wr + k + 16, sizeof t2);
      std::memcpy(&t3, wr + k + 24, sizeof t3);
      a0 += t0 * x0;
      a1 += t1 * x1;
      a2 += t2 * x2;
      a3 += t3 * x3;
    }
    for (; k < n8; k += 8) {
      v8 x0, t0;
      std::memcpy(&x0, x + k, sizeof x0);
      std::memcpy(&t0, wr + k, sizeof t0);
      a0 += t0 * x0;
    }
    const v8 a = (a0 + a1) + (a2 + a3);
    float s = 0;
    for (int j = 0; j < 8; ++j) s += a[j];
    for (; k < n; ++k) s += wr[k] * x[k];
    out[r] = s;
  }
}

// acc[0, n) = sum over r of p[r] * row r of w (`rows` rows, `ld` bytes
// apart): the weighted sum of value vectors stored one per key.
BM_STEP_CLONES void weighted_rows(const char* w, size_t ld, int64_t rows, const float* p, int64_t n, float* acc) {
  typedef float v8 __attribute__((vector_size(32)));
  const int64_t n8 = n & ~int64_t(7);
  for (int64_t k = 0; k < n8; k += 8) {
    v8 a = {};
    for (int64_t r = 0; r < rows; ++r) {
      v8 t;
      std::memcpy(&t, reinterpret_cast<const float*>(w + size_t(r) * ld) + k, sizeof t);
      a += t * p[r];
    }
    std::memcpy(acc + k, &a, sizeof a);
  }
  for (int64_t k = n8; k < n; ++k) {
    float a = 0;
    for (int64_t r = 0; r < rows; ++r) a += reinterpret_cast<const float*>(w + size_t(r) * ld)[k] * p[r];
    acc[k] = a;
  }
}

// The attention of one head of 64 over a block of keys, in vector lanes:
// scores of eight keys at a time (their sums reduced together), the
// exponentials, and the weighted sum of the values held in eight registers.
// Returns the block's maximum score and writes the sum of the weights and
// the weighted values.
BM_STEP_CLONES float attend_block64(const char* k, size_t k_ld, const char* v, size_t v_ld, int64_t n, const float* q,
                                    float* weight_sum, float* acc) {
  typedef float v8 __attribute__((vector_size(32)));
  typedef int v8i __attribute__((vector_size(32)));
  v8 qv[8];
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) std::memcpy(&qv[i], q + 8 * i, sizeof(v8));
  float scores[kKeyBlock + 8];
  // Lane sums of one key's products with q (macros: no helper calls that
  // would take vectors outside the vector clone).
#define BM_KEY_SUM(out, t)                                                                   \
  do {                                                                                       \
    const float* kr = reinterpret_cast<const float*>(k + size_t(t) * k_ld);                  \
    v8 kq_[8];                                                                               \
    _Pragma("GCC unroll 8") for (int i = 0; i < 8; ++i) {                                    \
      std::memcpy(&kq_[i], kr + 8 * i, sizeof(v8));                                          \
      kq_[i] *= qv[i];                                                                       \
    }                                                                                        \
    out = ((kq_[0] + kq_[1]) + (kq_[2] + kq_[3])) + ((kq_[4] + kq_[5]) + (kq_[6] + kq_[7])); \
  } while (0)
  // Pairwise sums of x and y, interleaved per 128-bit half.
#define BM_PAIR(x, y) \
  (__builtin_shuffle(x, y, v8i{0, 2, 8, 10, 4, 6, 12, 14}) + __builtin_shuffle(x, y, v8i{1, 3, 9, 11, 5, 7, 13, 15}))
  int64_t t = 0;
  for (; t + 8 <= n; t += 8) {
    v8 s[8];
    // The values of these keys are fetched while their scores are summed,
    // so both streams are in flight at once.
    for (int j = 0; j < 8; ++j) {
      const char* vr = v + size_t(t + j) * v_ld;
      for (int line = 0; line < 256; line += 64) __builtin_prefetch(vr + line);
    }
    for (int j = 0; j < 8; ++j) BM_KEY_SUM(s[j], t + j);
    const v8 s01 = BM_PAIR(s[0], s[1]), s23 = BM_PAIR(s[2], s[3]), s45 = BM_PAIR(s[4], s[5]), s67 = BM_PAIR(s[6], s[7]);
    const v8 u = BM_PAIR(s01, s23), w = BM_PAIR(s45, s67);
    const v8 r = __builtin_shuffle(u, w, v8i{0, 1, 2, 3, 8, 9, 10, 11}) +
                 __builtin_shuffle(u, w, v8i{4, 5, 6, 7, 12, 13, 14, 15});
    std::memcpy(scores + t, &r, sizeof r);
  }
  for (; t < n; ++t) {
    v8 a;
    BM_KEY_SUM(a, t);
    float s = 0;
    for (int j = 0; j < 8; ++j) s += a[j];
    scores[t] = s;
  }
#undef BM_PAIR
#undef BM_KEY_SUM
  float m = -std::numeric_limits<float>::infinity();
  for (t = 0; t < n; ++t) m = std::max(m, scores[t]);
  // exp(s - m) as 2^j * e^r, |r| <= ln 2 / 2, e^r by its series to r^6
  // (within 2e-7); s - m is never above 0.
  for (t = n; t < ((n + 7) & ~int64_t(7)); ++t) scores[t] = m;
  float sum = 0;
  for (t = 0; t < n; t += 8) {
    v8 x;
    std::memcpy(&x, scores + t, sizeof x);
    x -= m;
    x = x < -87.0f ? v8{} - 87.0f : x;
    const v8 shifted = x * 1.44269504088896341f + 12582912.0f;
    const v8 j = shifted - 12582912.0f;
    const v8 r = (x - j * 0.693145751953125f) - j * 1.428606765330187e-06f;
    v8 p = r * (1.0f / 720) + (1.0f / 120);
    p = p * r + (1.0f / 24);
    p = p * r + (1.0f / 6);
    p = p * r + 0.5f;
    p = p * r + 1.0f;
    p = p * r + 1.0f;
    const v8i bits = (v8i)p + (((v8i)shifted - 0x4b400000) << 23);
    std::memcpy(scores + t, &bits, sizeof bits);
    for (int64_t l = 0; l < 8 && t + l < n; ++l) sum += scores[t + l];
  }
  v8 o[8] = {};
  for (t = 0; t < n; ++t) {
    const float* vr = reinterpret_cast<const float*>(v + size_t(t) * v_ld);
    const float w = scores[t];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
      v8 vv;
      std::memcpy(&vv, vr + 8 * i, sizeof vv);
      o[i] += vv * w;
    }
  }
  for (int i = 0; i < 8; ++i) std::memcpy(acc + 8 * i, &o[i], sizeof(v8));
  *weight_sum = sum;
  return m;
}

const float* f32(const ggml_tensor* t) { return static_cast<const float*>(t->data); }

// The attention of head h merged from its blocks' partial results.
void merge_head(const Partials& parts, int64_t h, float* out) {
  const int64_t hd = parts.head_size, blocks = parts.blocks;
  const float* p = parts.data + h * blocks * (hd + 2);
  float m = -std::numeric_limits<float>::infinity();
  for (int64_t b = 0; b < blocks; ++b) m = std::max(m, p[b * (hd + 2)]);
  float* o = out + h * hd;
  std::fill(o, o + hd, 0.0f);
  float sum = 0;
  for (int64_t b = 0; b < blocks; ++b) {
    const float* pb = p + b * (hd + 2);
    const float f = std::exp(pb[0] - m);
    sum += pb[1] * f;
    for (int64_t i = 0; i < hd; ++i) o[i] += pb[2 + i] * f;
  }
  const float inv = 1.0f / sum;
  for (int64_t i = 0; i < hd; ++i) o[i] *= inv;
}

constexpr int64_t kRowBlock = 16;

class ProductJob final : public Job {
 public:
  const char* kind() const override { return "product"; }
  ProductInput in;
  ProductPart parts[kMaxProductParts];
  size_t n_parts = 0;
  int64_t out_offset[kMaxProductParts] = {};
  Epilogue epilogue = Epilogue::None;
  float* out = nullptr;  // the residual itself for Epilogue::Residual

  // About four chunks per thread and part, in whole blocks of rows: each
  // chunk is one contiguous stretch of weights.
  int64_t chunk_rows(size_t p, int threads) const {
    return std::clamp<int64_t>((parts[p].linear->out / (4 * threads) + kRowBlock - 1) / kRowBlock * kRowBlock,
                               kRowBlock, kRowBlock * 16);
  }
  int64_t part_chunks(size_t p, int threads) const {
    const int64_t rows = chunk_rows(p, threads);
    return (parts[p].linear->out + rows - 1) / rows;
  }
  int64_t chunks(int threads) const override {
    int64_t n = 0;
    for (size_t p = 0; p < n_parts; ++p) n += part_chunks(p, threads);
    return n;
  }

  void run(int64_t chunk, int threads, bool first) override {
    thread_local std::vector<float> buffer;
    const int64_t in_size = parts[0].linear->in;
    if (first && in.norm) {
      buffer.resize(size_t(in_size));
      layers::layer_norm_values(buffer.data(), in.x, in_size, f32(in.norm->weight), f32(in.norm->bias), in.norm->eps);
    }
    const float* x = in.norm ? buffer.data() : in.x;
    size_t p = 0;
    for (int64_t n = part_chunks(0, threads); chunk >= n; n = part_chunks(++p, threads)) chunk -= n;
    const ProductPart& part = parts[p];
    const tensor::Linear& l = *part.linear;
    const int64_t rows = chunk_rows(p, threads), c0 = chunk * rows, c1 = std::min(c0 + rows, l.out);
    const size_t ld = l.weight->nb[1];
    float y[kRowBlock];
    for (int64_t r0 = c0; r0 < c1; r0 += kRowBlock) {
      const int64_t n = std::min(kRowBlock, c1 - r0);
      dot_rows(static_cast<const char*>(l.weight->data) + size_t(r0) * ld, ld, n, x, in_size, y);
      if (l.bias)
        for (int64_t i = 0; i < n; ++i) y[i] += f32(l.bias)[r0 + i];
      if (part.scale != 1.0f)
        for (int64_t i = 0; i < n; ++i) y[i] *= part.scale;
      if (epilogue == Epilogue::Gelu) layers::gelu_erf_values(y, y, n);
      if (!part.to) {
        float* o = out + out_offset[p] + r0;
        if (epilogue == Epilogue::Residual)
          for (int64_t i = 0; i < n; ++i) o[i] = o[i] + y[i];
        else
          std::memcpy(o, y, size_t(n) * sizeof(float));
        continue;
      }
      for (int64_t i = 0; i < n; ++i) {
        const int64_t r = r0 + i;
        std::memcpy(part.to + size_t(r % part.group) * part.stride + size_t(r / part.group) * part.group_stride, &y[i],
                    sizeof(float));
      }
    }
  }
};

class AttentionJob final : public Job {
 public:
  const char* kind() const override { return "attention"; }
  const float* q = nullptr;
  const ggml_tensor* keys = nullptr;
  const ggml_tensor* values = nullptr;
  int64_t positions = 0, block = 0;
  Partials* out = nullptr;
  float* merged = nullptr;
  // Blocks not yet done, per head: the thread that does a head's last
  // block merges that head.
  std::unique_ptr<std::atomic<int64_t>[]> remaining;

  int64_t chunks(int) const override { return out->heads * out->blocks; }

  void run(int64_t item, int, bool) override {
    const int64_t hd = out->head_size;
    float scores[kKeyBlock];
    float acc[kMaxHeadSize];
    const int64_t h = item / out->blocks, b = item % out->blocks;
    const int64_t t0 = b * block, n = std::min(block, positions - t0);
    const char* k = static_cast<const char*>(keys->data) + size_t(h) * keys->nb[2] + size_t(t0) * keys->nb[1];
    if (hd == 64 && values->ne[0] == hd) {
      float* o = out->data + item * (hd + 2);
      o[0] = attend_block64(
          k, keys->nb[1],
          static_cast<const char*>(values->data) + size_t(h) * values->nb[2] + size_t(t0) * values->nb[1],
          values->nb[1], n, q + h * hd, &o[1], o + 2);
      done(h);
      return;
    }
    dot_rows(k, keys->nb[1], n, q + h * hd, hd, scores);
    float m = -std::numeric_limits<float>::infinity();
    for (int64_t t = 0; t < n; ++t) m = std::max(m, scores[t]);
    float sum = 0;
    for (int64_t t = 0; t < n; ++t) sum += scores[t] = std::exp(scores[t] - m);
    const char* v = static_cast<const char*>(values->data) + size_t(h) * values->nb[2];
    if (values->ne[0] == hd)
      weighted_rows(v + size_t(t0) * values->nb[1], values->nb[1], n, scores, hd, acc);
    else
      dot_rows(v + size_t(t0) * values->nb[0], values->nb[1], hd, scores, n, acc);
    float* o = out->data + item * (hd + 2);
    o[0] = m;
    o[1] = sum;
    std::memcpy(o + 2, acc, size_t(hd) * sizeof(float));
    done(h);
  }

 private:
  void done(int64_t h) {
    if (remaining[h].fetch_sub(1, std::memory_order_acq_rel) == 1) merge_head(*out, h, merged);
  }
};

class NormJob final : public Job {
 public:
  const char* kind() const override { return "norm"; }
  const float* x = nullptr;
  int64_t n = 0;
  const tensor::LayerNorm* ln = nullptr;
  float* out = nullptr;
  int64_t chunks(int) const override { return 1; }
  void run(int64_t, int, bool) override {
    layers::layer_norm_values(out, x, n, f32(ln->weight), f32(ln->bias), ln->eps);
  }
};

void pause() {
#if defined(__x86_64__)
  __builtin_ia32_pause();
#endif
}

// Spins while `busy()` for about `budget`, checking the clock now and then.
template <class F>
bool spin_while(F&& busy, std::chrono::microseconds budget) {
  const auto end = std::chrono::steady_clock::now() + budget;
  for (int i = 1;; ++i) {
    if (!busy()) return true;
    pause();
    if (i % 64 == 0 && std::chrono::steady_clock::now() > end) return false;
  }
}

constexpr uint64_t kCountMask = 0xffffffffu;
constexpr size_t kMaxJobs = 1024;
// How long a thread spins before it sleeps: at the end of a job (the last
// chunks take a few microseconds on a quiet machine) and between runs (the
// caller picks the token in between).
constexpr std::chrono::microseconds kJobSpin{50}, kRunSpin{300};

}  // namespace

void StepOps::clear() {
  owned_.clear();
  jobs_.clear();
  partials_.clear();
  next_buffer_ = 0;
}

float* StepOps::buffer(size_t n) {
  if (next_buffer_ == buffers_.size()) buffers_.emplace_back();
  std::vector<float>& b = buffers_[next_buffer_++];
  if (b.size() < n) b.resize(n);
  return b.data();
}

float* StepOps::product(const ProductInput& in, std::initializer_list<ProductPart> parts, Epilogue epilogue,
                        float* residual, float* out) {
  auto job = std::make_unique<ProductJob>();
  job->in = in;
  job->epilogue = epilogue;
  int64_t out_rows = 0;
  for (const ProductPart& p : parts) {
    if (job->n_parts == kMaxProductParts) break;
    job->out_offset[job->n_parts] = out_rows;
    job->parts[job->n_parts++] = p;
    if (!p.to) out_rows += p.linear->out;
  }
  job->out = epilogue == Epilogue::Residual ? residual : out ? out : buffer(size_t(out_rows));
  float* result = job->out;
  jobs_.push_back(job.get());
  owned_.push_back(std::move(job));
  return result;
}

const float* StepOps::attend(const float* q, const ggml_tensor* keys, const ggml_tensor* values, int64_t positions) {
  Partials& parts = partials_.emplace_back();
  parts.head_size = keys->ne[0];
  parts.heads = keys->ne[2];
  parts.blocks = (positions + kKeyBlock - 1) / kKeyBlock;
  parts.data = buffer(size_t(parts.heads * parts.blocks * (parts.head_size + 2)));
  auto job = std::make_unique<AttentionJob>();
  job->q = q;
  job->keys = keys;
  job->values = values;
  job->positions = positions;
  job->block = (positions + parts.blocks - 1) / parts.blocks;
  job->out = &parts;
  job->merged = buffer(size_t(parts.heads * parts.head_size));
  job->remaining = std::make_unique<std::atomic<int64_t>[]>(size_t(parts.heads));
  for (int64_t h = 0; h < parts.heads; ++h) job->remaining[h].store(parts.blocks, std::memory_order_relaxed);
  const float* merged = job->merged;
  jobs_.push_back(job.get());
  owned_.push_back(std::move(job));
  return merged;
}

float* StepOps::norm(const float* x, int64_t n, const tensor::LayerNorm& ln) {
  auto job = std::make_unique<NormJob>();
  job->x = x;
  job->n = n;
  job->ln = &ln;
  job->out = buffer(size_t(n));
  float* out = job->out;
  jobs_.push_back(job.get());
  owned_.push_back(std::move(job));
  return out;
}

// ---------------------------------------------------------------- runner
//
// Counters carry the run's tag in their upper half, so a thread that comes
// late from an earlier run finds a tag not its own and leaves without
// touching the new run's jobs.

StepRunner::StepRunner(unsigned threads)
    : capacity_(kMaxJobs),
      next_(new Counter[kMaxJobs]),
      done_(new Counter[kMaxJobs]),
      totals_(new std::atomic<int64_t>[kMaxJobs]),
      cpus_(new std::atomic<int>[std::max(threads, 1u)]) {
  for (size_t i = 0; i < capacity_; ++i) totals_[i].store(0);
  for (unsigned i = 0; i < std::max(threads, 1u); ++i) cpus_[i].store(-1);
  for (unsigned i = 1; i < std::max(threads, 1u); ++i) workers_.emplace_back([this, i] { work(int(i)); });
}

StepRunner::~StepRunner() {
  stop_.store(true);
  generation_.fetch_add(1);
  generation_.notify_all();
  for (size_t i = 0; i < capacity_; ++i) {
    done_[i].v.fetch_add(uint64_t(1) << 32);
    done_[i].v.notify_all();
  }
  for (std::thread& t : workers_) t.join();
}

void StepRunner::run(std::span<Job* const> jobs, std::vector<double>* seconds) {
  const auto computing = cpu::Budget::shared().enter(cpu::Engine::Transcription);
  const cpu::Budget::Grant grant = cpu::Budget::shared().grant(cpu::Engine::Transcription);
  const int threads = int(std::clamp(grant.threads, 1u, this->threads()));
  if (jobs.size() > capacity_ || threads == 1) {
    for (size_t i = 0; i < jobs.size(); ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      const int64_t n = jobs[i]->chunks(1);
      for (int64_t c = 0; c < n; ++c) jobs[i]->run(c, 1, c == 0);
      if (seconds && seconds->size() >= jobs.size())
        (*seconds)[i] += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    return;
  }
  // ggml's threads would spin on the same cores for a while yet.
  tensor::release_graph_threads();
  // Each thread on its own core, or all of them anywhere (see cpu::Budget).
  const std::span<const unsigned> cpus = grant.first(size_t(threads));
  std::optional<cpu::OnCpu> on_core;
  if (!cpus.empty()) on_core.emplace(cpus[0]);
  for (int i = 1; i < threads; ++i)
    cpus_[size_t(i)].store(cpus.empty() ? -1 : int(cpus[size_t(i)]), std::memory_order_relaxed);
  // Read by the threads only after they see the new tag; a thread that
  // still holds the last tag finds every chunk of that run taken.
  active_.store(threads, std::memory_order_relaxed);
  const uint32_t tag = ++tag_;
  // The tags go in before the totals: a thread still leaving the last run
  // that reads a new total then finds the new tag too, and never counts a
  // chunk beyond the old total under its old tag.
  for (size_t i = 0; i < jobs.size(); ++i) {
    next_[i].v.store(uint64_t(tag) << 32, std::memory_order_relaxed);
    done_[i].v.store(uint64_t(tag) << 32, std::memory_order_relaxed);
    totals_[i].store(jobs[i]->chunks(threads), std::memory_order_release);
  }
  jobs_.store(jobs.data(), std::memory_order_relaxed);
  count_.store(jobs.size(), std::memory_order_relaxed);
  generation_.store(tag, std::memory_order_seq_cst);
  generation_.notify_all();
  take_part(tag, jobs.data(), jobs.size(), seconds && seconds->size() >= jobs.size() ? seconds : nullptr);
}

void StepRunner::work(int ith) {
  uint32_t seen = 0;
  for (;;) {
    if (!spin_while([&] { return generation_.load(std::memory_order_acquire) == seen; }, kRunSpin))
      generation_.wait(seen, std::memory_order_acquire);
    if (stop_.load()) return;
    const uint32_t tag = generation_.load(std::memory_order_acquire);
    if (tag == seen) continue;
    seen = tag;
    if (ith >= active_.load(std::memory_order_relaxed)) continue;
    const int cpu = cpus_[size_t(ith)].load(std::memory_order_relaxed);
    cpu::run_on(cpu >= 0 ? std::optional<unsigned>(unsigned(cpu)) : std::nullopt);
    take_part(tag, jobs_.load(std::memory_order_relaxed), count_.load(std::memory_order_relaxed), nullptr);
  }
}

void StepRunner::take_part(uint32_t tag, Job* const* jobs, size_t n, std::vector<double>* seconds) {
  const int threads = active_.load(std::memory_order_relaxed);
  const uint64_t mine = uint64_t(tag) << 32;
  for (size_t j = 0; j < n; ++j) {
    const auto t0 = seconds ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    const uint64_t total = uint64_t(totals_[j].load(std::memory_order_acquire));
    uint64_t taken = 0;
    for (uint64_t v = next_[j].v.load(std::memory_order_acquire);;) {
      if ((v & ~kCountMask) != mine) return;
      if ((v & kCountMask) >= total) break;
      if (!next_[j].v.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel)) continue;
      jobs[j]->run(int64_t(v & kCountMask), threads, taken == 0);
      ++taken;
      v = next_[j].v.load(std::memory_order_acquire);
    }
    std::atomic<uint64_t>& done = done_[j].v;
    if (taken && done.fetch_add(taken, std::memory_order_seq_cst) + taken == (mine | total) &&
        sleepers_.load(std::memory_order_seq_cst) > 0)
      done.notify_all();
    uint64_t d = 0;
    auto busy = [&] {
      d = done.load(std::memory_order_acquire);
      return d != (mine | total) && (d & ~kCountMask) == mine;
    };
    if (!spin_while(busy, kJobSpin)) {
      sleepers_.fetch_add(1, std::memory_order_seq_cst);
      while (busy()) done.wait(d, std::memory_order_acquire);
      sleepers_.fetch_sub(1, std::memory_order_seq_cst);
    }
    if ((d & ~kCountMask) != mine) return;
    if (seconds) (*seconds)[j] += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
}

}  // namespace brindlemark::whisper
