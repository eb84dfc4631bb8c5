// Attention over a whole window as one custom node: for a block of query
// rows of one head, all its scores, an exact softmax over each row, and the
// weighted sum of the values, with the scores held in a per-thread buffer
// that stays in the core's cache. The keys come transposed (one row per
// channel), so both products stream their second operand row by row and need
// no packing; ggml's tiled flash attention transposes every key tile again
// for every query tile and pads partial tiles to 64 rows.
#include <spdlog/fmt/fmt.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "asr/ggml/layers.h"
#include "asr/ggml/run_queue.h"

#if defined(__x86_64__) && defined(__GNUC__)
// GCC 12's AVX-512 headers start some intrinsics from an undefined vector
// and warn about it.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#define BM_HAVE_VECTOR_KERNELS 1
#endif

namespace brindlemark::layers {

namespace {

// Query rows per work item: its scores (rows x keys) stay in L2, and the
// keys' rows are reread once per item.
constexpr int64_t kBlock = 24;

struct Shapes {
  int64_t d, hd, tq, tk, stride;  // stride: row stride of the score buffer
  const float *q, *kt, *v;
  const float *q_bias, *v_bias;  // or none
  float* out;
  float scale;
};

// The block's queries with their bias, rows of hd values.
void block_queries(const Shapes& s, int64_t h, int64_t t0, int64_t rows, float* Q) {
  for (int64_t r = 0; r < rows; ++r) {
    const float* q = s.q + (t0 + r) * s.d + h * s.hd;
    for (int64_t c = 0; c < s.hd; ++c) Q[r * s.hd + c] = q[c] + (s.q_bias ? s.q_bias[h * s.hd + c] : 0.0f);
  }
}

// Every row of weights sums to one, so the values' bias is added to the
// result once.
void finish_rows(const Shapes& s, int64_t h, int64_t t0, int64_t rows, const float* inv) {
  for (int64_t r = 0; r < rows; ++r) {
    float* o = s.out + (t0 + r) * s.d + h * s.hd;
    for (int64_t c = 0; c < s.hd; ++c) o[c] = o[c] * inv[r] + (s.v_bias ? s.v_bias[h * s.hd + c] : 0.0f);
  }
}

std::vector<float>& scores_buffer(size_t n) {
  thread_local std::vector<float> buf;
  if (buf.size() < n) buf.resize(n);
  return buf;
}

// Rows [t0, t0 + rows) of head h without vector instructions.
void block_plain(const Shapes& s, int64_t h, int64_t t0, int64_t rows, float* Q, float* S) {
  block_queries(s, h, t0, rows, Q);
  float inv[kBlock];
  for (int64_t r = 0; r < rows; ++r) {
    const float* q = Q + r * s.hd;
    float* row = S + r * s.stride;
    float mx = -INFINITY;
    for (int64_t j = 0; j < s.tk; ++j) {
      float acc = 0;
      for (int64_t k = 0; k < s.hd; ++k) acc += q[k] * s.kt[(h * s.hd + k) * s.tk + j];
      row[j] = acc;
      mx = std::max(mx, acc);
    }
    float sum = 0;
    for (int64_t j = 0; j < s.tk; ++j) sum += row[j] = std::exp((row[j] - mx) * s.scale);
    inv[r] = 1.0f / sum;
    float* o = s.out + (t0 + r) * s.d + h * s.hd;
    for (int64_t c = 0; c < s.hd; ++c) {
      float acc = 0;
      for (int64_t j = 0; j < s.tk; ++j) acc += row[j] * s.v[j * s.d + h * s.hd + c];
      o[c] = acc;
    }
  }
  finish_rows(s, h, t0, rows, inv);
}

#ifdef BM_HAVE_VECTOR_KERNELS

#define BM_AVX2 __attribute__((target("avx2,fma"), always_inline)) static inline
#define BM_AVX512 __attribute__((target("avx512f,avx512dq"), always_inline)) static inline

// 8 lanes; masks are vectors of all-ones lanes.
struct Avx2 {
  using V = __m256;
  using M = __m256i;
  static constexpr int W = 8, R = 6;  // 12 accumulators of 16 registers
  BM_AVX2 V zero() { return _mm256_setzero_ps(); }
  BM_AVX2 M mask(int n) { return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)); }
  BM_AVX2 V load(const float* p) { return _mm256_loadu_ps(p); }
  BM_AVX2 V load(const float* p, M m) { return _mm256_maskload_ps(p, m); }
  BM_AVX2 void store(float* p, V v) { _mm256_storeu_ps(p, v); }
  BM_AVX2 void store(float* p, M m, V v) { _mm256_maskstore_ps(p, m, v); }
  BM_AVX2 V set1(const float* p) { return _mm256_broadcast_ss(p); }
  BM_AVX2 V set1(float x) { return _mm256_set1_ps(x); }
  BM_AVX2 V fma(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
  BM_AVX2 V max(V a, V b) { return _mm256_max_ps(a, b); }
  BM_AVX2 V add(V a, V b) { return _mm256_add_ps(a, b); }
  BM_AVX2 V sub(V a, V b) { return _mm256_sub_ps(a, b); }
  BM_AVX2 V mul(V a, V b) { return _mm256_mul_ps(a, b); }
  BM_AVX2 V zero_outside(M m, V v) { return _mm256_and_ps(v, _mm256_castsi256_ps(m)); }
  BM_AVX2 float lane_sum(V v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    return _mm_cvtss_f32(_mm_add_ss(s, _mm_movehdup_ps(s)));
  }
  BM_AVX2 float lane_max(V v) {
    __m128 s = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_max_ps(s, _mm_movehl_ps(s, s));
    return _mm_cvtss_f32(_mm_max_ss(s, _mm_movehdup_ps(s)));
  }
  BM_AVX2 V fnma(V a, V b, V c) { return _mm256_fnmadd_ps(a, b, c); }
  BM_AVX2 V round(V v) { return _mm256_round_ps(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
  // 2^n for whole n in [-126, 127].
  BM_AVX2 V pow2(V n) {
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23));
  }
};

// 16 lanes and bit masks; twice the FMA width where the core has 512-bit
// units, which ggml's matrix products (built for AVX2) do not use.
struct Avx512 {
  using V = __m512;
  using M = __mmask16;
  static constexpr int W = 16, R = 12;  // 24 accumulators of 32 registers
  BM_AVX512 V zero() { return _mm512_setzero_ps(); }
  BM_AVX512 M mask(int n) { return n >= 16 ? M(0xffff) : n <= 0 ? M(0) : M((1u << n) - 1); }
  BM_AVX512 V load(const float* p) { return _mm512_loadu_ps(p); }
  BM_AVX512 V load(const float* p, M m) { return _mm512_maskz_loadu_ps(m, p); }
  BM_AVX512 void store(float* p, V v) { _mm512_storeu_ps(p, v); }
  BM_AVX512 void store(float* p, M m, V v) { _mm512_mask_storeu_ps(p, m, v); }
  BM_AVX512 V set1(const float* p) { return _mm512_set1_ps(*p); }
  BM_AVX512 V set1(float x) { return _mm512_set1_ps(x); }
  BM_AVX512 V fma(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
  BM_AVX512 V max(V a, V b) { return _mm512_max_ps(a, b); }
  BM_AVX512 V add(V a, V b) { return _mm512_add_ps(a, b); }
  BM_AVX512 V sub(V a, V b) { return _mm512_sub_ps(a, b); }
  BM_AVX512 V mul(V a, V b) { return _mm512_mul_ps(a, b); }
  BM_AVX512 V zero_outside(M m, V v) { return _mm512_maskz_mov_ps(m, v); }
  BM_AVX512 float lane_sum(V v) { return _mm512_reduce_add_ps(v); }
  BM_AVX512 float lane_max(V v) { return _mm512_reduce_max_ps(v); }
  BM_AVX512 V fnma(V a, V b, V c) { return _mm512_fnmadd_ps(a, b, c); }
  BM_AVX512 V round(V v) { return _mm512_roundscale_ps(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
  BM_AVX512 V pow2(V n) {
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_add_epi32(_mm512_cvtps_epi32(n), _mm512_set1_epi32(127)), 23));
  }
};

#define BM_ISA avx2
#define BM_TARGET __attribute__((target("avx2,fma")))
namespace avx2 {
using Vec = Avx2;
}
#include "asr/ggml/window_attention_kernel.inc"
#undef BM_ISA
#undef BM_TARGET

#define BM_ISA avx512
#define BM_TARGET __attribute__((target("avx512f,avx512dq")))
namespace avx512 {
using Vec = Avx512;
}
#include "asr/ggml/window_attention_kernel.inc"
#undef BM_ISA
#undef BM_TARGET

#endif

using BlockKernel = void (*)(const Shapes&, int64_t, int64_t, int64_t, float*, float*);

struct Kernel {
  const char* name;
  BlockKernel run;
  bool (*available)();
};

const Kernel kKernels[] = {
#ifdef BM_HAVE_VECTOR_KERNELS
    {"avx512", avx512::block, [] { return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq"); }},
    {"avx2", avx2::block, [] { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }},
#endif
    {"plain", block_plain, [] { return true; }},
};

std::atomic<BlockKernel>& chosen_kernel() {
  static std::atomic<BlockKernel> k{[] {
    for (const Kernel& k : kKernels)
      if (k.available()) return k.run;
    return BlockKernel(block_plain);
  }()};
  return k;
}

// args: q, kt, v, then the biases of q and of v where given; the user
// pointer packs the head count, the scale and which biases there are.
void window_attention_task(ggml_tensor* dst, int /*ith*/, int nth, void* userdata) {
  const auto bits = uint64_t(reinterpret_cast<uintptr_t>(userdata));
  const int64_t heads = int64_t((bits >> 32) & 0x3fffffff);
  const bool has_q_bias = (bits >> 62) & 1, has_v_bias = (bits >> 63) & 1;
  const auto scale_bits = uint32_t(bits);
  float scale;
  std::memcpy(&scale, &scale_bits, sizeof scale);
  const ggml_tensor *q = dst->src[0], *kt = dst->src[1], *v = dst->src[2];
  int next = 3;
  const ggml_tensor* qb = has_q_bias ? dst->src[next++] : nullptr;
  const ggml_tensor* vb = has_v_bias ? dst->src[next++] : nullptr;
  auto data = [](const ggml_tensor* t) { return t ? static_cast<const float*>(t->data) : nullptr; };
  const Shapes s{q->ne[0], q->ne[0] / heads, q->ne[1], kt->ne[0], (kt->ne[0] + 15) & ~int64_t(15), data(q),
                 data(kt), data(v),          data(qb), data(vb),  static_cast<float*>(dst->data),  scale};
  // Work items are (head, block of query rows), handed out in runs of
  // neighbours so a thread keeps one head's keys and values in its cache.
  const int64_t blocks = (s.tq + kBlock - 1) / kBlock, items = heads * blocks;
  float* S = scores_buffer(size_t(kBlock * (s.stride + s.hd))).data();
  float* Q = S + kBlock * s.stride;
  const BlockKernel kernel = chosen_kernel().load(std::memory_order_relaxed);
  share_items(dst, nth, items, [&](int64_t from, int64_t to) {
    for (int64_t i = from; i < to; ++i) {
      const int64_t h = i / blocks, t0 = (i % blocks) * kBlock;
      kernel(s, h, t0, std::min(kBlock, s.tq - t0), Q, S);
    }
  });
}

}  // namespace

std::vector<std::string> window_attention_kernels() {
  std::vector<std::string> out;
  for (const Kernel& k : kKernels)
    if (k.available()) out.emplace_back(k.name);
  return out;
}

bool use_window_attention_kernel(std::string_view name) {
  for (const Kernel& k : kKernels)
    if (name == k.name && k.available()) {
      chosen_kernel().store(k.run);
      return true;
    }
  return false;
}

Node window_attention(ggml_context* c, ggml_tensor* q, ggml_tensor* kt, ggml_tensor* v, int64_t heads, float scale,
                      ggml_tensor* q_bias, ggml_tensor* v_bias) {
  const auto f32 = [](const ggml_tensor* t) {
    return t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && t->ne[2] == 1 && t->ne[3] == 1;
  };
  const auto bias_fits = [&](const ggml_tensor* b) { return !b || (f32(b) && ggml_nelements(b) == q->ne[0]); };
  if (!f32(q) || !f32(kt) || !f32(v) || heads < 1 || heads > 0xffff || q->ne[0] % heads != 0 || kt->ne[1] != q->ne[0] ||
      v->ne[0] != q->ne[0] || v->ne[1] != kt->ne[0] || kt->ne[0] < 1 || !bias_fits(q_bias) || !bias_fits(v_bias))
    return Err(fmt::format("window attention shapes do not fit: q [{}, {}], keys^T [{}, {}], v [{}, {}], {} heads",
                           q->ne[1], q->ne[0], kt->ne[1], kt->ne[0], v->ne[1], v->ne[0], heads));
  uint32_t scale_bits;
  std::memcpy(&scale_bits, &scale, sizeof scale_bits);
  const uint64_t bits =
      (uint64_t(q_bias != nullptr) << 62) | (uint64_t(v_bias != nullptr) << 63) | (uint64_t(heads) << 32) | scale_bits;
  ggml_tensor* args[5] = {q, kt, v};
  int n = 3;
  if (q_bias) args[n++] = q_bias;
  if (v_bias) args[n++] = v_bias;
  ggml_tensor* out = ggml_custom_4d(c, GGML_TYPE_F32, q->ne[0], q->ne[1], 1, 1, args, n, window_attention_task,
                                    GGML_N_TASKS_MAX, reinterpret_cast<void*>(uintptr_t(bits)));
  return ggml_set_name(out, "window_attention");
}

}  // namespace brindlemark::layers
