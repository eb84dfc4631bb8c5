// Attention over a whole window as one custom node: for a block of query
// rows of one head, all its scores, an exact softmax over each row, and the
// weighted sum of the values, with the scores held in a per-thread buffer
// that stays in the core's cache. The keys come transposed (one row per
// channel), so both products stream their second operand row by row and need
// no packing; ggml's tiled flash attention transposes every key tile again
// for every query tile and pads partial tiles to 64 rows.
#include <spdlog/fmt/fmt.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "asr/ggml/layers.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define BM_HAVE_AVX2_KERNEL 1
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

#ifdef BM_HAVE_AVX2_KERNEL

#define BM_AVX2 __attribute__((target("avx2,fma")))

BM_AVX2 inline __m256i lanes_below(int n) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// C[r][0, n) = sum over k < K of A[r * lda + k] * B[k * ldb + j], for R rows
// and n <= 16 columns; with Tail the loads and stores are masked to n.
template <int R, bool Tail>
BM_AVX2 void tile(const float* A, int64_t lda, const float* B, int64_t ldb, float* C, int64_t ldc, int64_t K, int n) {
  __m256 acc[R][2];
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_ps();
  const __m256i m0 = lanes_below(n), m1 = lanes_below(n - 8);
  for (int64_t k = 0; k < K; ++k) {
    const float* b = B + k * ldb;
    const __m256 b0 = Tail ? _mm256_maskload_ps(b, m0) : _mm256_loadu_ps(b);
    const __m256 b1 = Tail ? _mm256_maskload_ps(b + 8, m1) : _mm256_loadu_ps(b + 8);
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
      const __m256 a = _mm256_broadcast_ss(A + r * lda + k);
      acc[r][0] = _mm256_fmadd_ps(a, b0, acc[r][0]);
      acc[r][1] = _mm256_fmadd_ps(a, b1, acc[r][1]);
    }
  }
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r) {
    float* c = C + r * ldc;
    if (Tail) {
      _mm256_maskstore_ps(c, m0, acc[r][0]);
      _mm256_maskstore_ps(c + 8, m1, acc[r][1]);
    } else {
      _mm256_storeu_ps(c, acc[r][0]);
      _mm256_storeu_ps(c + 8, acc[r][1]);
    }
  }
}

template <bool Tail>
BM_AVX2 void tile_rows(int rows, const float* A, int64_t lda, const float* B, int64_t ldb, float* C, int64_t ldc,
                       int64_t K, int n) {
  switch (rows) {
    case 6:
      return tile<6, Tail>(A, lda, B, ldb, C, ldc, K, n);
    case 5:
      return tile<5, Tail>(A, lda, B, ldb, C, ldc, K, n);
    case 4:
      return tile<4, Tail>(A, lda, B, ldb, C, ldc, K, n);
    case 3:
      return tile<3, Tail>(A, lda, B, ldb, C, ldc, K, n);
    case 2:
      return tile<2, Tail>(A, lda, B, ldb, C, ldc, K, n);
    default:
      return tile<1, Tail>(A, lda, B, ldb, C, ldc, K, n);
  }
}

// C (rows x N) = A (rows x K) * B (K x N), in tiles of 6 rows by 16 columns;
// each column strip of B is read once for all the rows.
BM_AVX2 void product(int64_t rows, int64_t N, int64_t K, const float* A, int64_t lda, const float* B, int64_t ldb,
                     float* C, int64_t ldc) {
  for (int64_t j = 0; j < N; j += 16) {
    const int n = int(std::min<int64_t>(16, N - j));
    for (int64_t r = 0; r < rows; r += 6) {
      const int m = int(std::min<int64_t>(6, rows - r));
      if (n == 16)
        tile_rows<false>(m, A + r * lda, lda, B + j, ldb, C + r * ldc + j, ldc, K, n);
      else
        tile_rows<true>(m, A + r * lda, lda, B + j, ldb, C + r * ldc + j, ldc, K, n);
    }
  }
}

// e^x for x <= 0 (a score minus its row's maximum), as a degree-6
// polynomial on [-ln2/2, ln2/2] times 2^n; within 2 ulp of expf.
BM_AVX2 inline __m256 exp_nonpositive(__m256 x) {
  x = _mm256_max_ps(x, _mm256_set1_ps(-87.33654f));
  const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
  __m256 p = _mm256_set1_ps(1.9875691500e-4f);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
  p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
  const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  return _mm256_mul_ps(p, _mm256_castsi256_ps(e));
}

BM_AVX2 inline float lane_sum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

BM_AVX2 inline float lane_max(__m256 v) {
  __m128 s = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_max_ps(s, _mm_movehl_ps(s, s));
  s = _mm_max_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// Softmax of a row in place, except for the division: returns 1 / sum.
BM_AVX2 float exp_row(float* row, int64_t n, float scale) {
  const int64_t full = n & ~int64_t(7);
  __m256 mv = _mm256_set1_ps(-INFINITY);
  for (int64_t j = 0; j < full; j += 8) mv = _mm256_max_ps(mv, _mm256_loadu_ps(row + j));
  float mx = lane_max(mv);
  for (int64_t j = full; j < n; ++j) mx = std::max(mx, row[j]);
  const __m256 m = _mm256_set1_ps(mx), sc = _mm256_set1_ps(scale);
  __m256 sum = _mm256_setzero_ps();
  for (int64_t j = 0; j < full; j += 8) {
    const __m256 p = exp_nonpositive(_mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(row + j), m), sc));
    _mm256_storeu_ps(row + j, p);
    sum = _mm256_add_ps(sum, p);
  }
  if (full < n) {
    const __m256i tail = lanes_below(int(n - full));
    __m256 p = exp_nonpositive(_mm256_mul_ps(_mm256_sub_ps(_mm256_maskload_ps(row + full, tail), m), sc));
    p = _mm256_and_ps(p, _mm256_castsi256_ps(tail));
    _mm256_maskstore_ps(row + full, tail, p);
    sum = _mm256_add_ps(sum, p);
  }
  return 1.0f / lane_sum(sum);
}

BM_AVX2 void block_avx2(const Shapes& s, int64_t h, int64_t t0, int64_t rows, float* Q, float* S) {
  block_queries(s, h, t0, rows, Q);
  product(rows, s.tk, s.hd, Q, s.hd, s.kt + h * s.hd * s.tk, s.tk, S, s.stride);
  float inv[kBlock];
  for (int64_t r = 0; r < rows; ++r) inv[r] = exp_row(S + r * s.stride, s.tk, s.scale);
  product(rows, s.hd, s.tk, S, s.stride, s.v + h * s.hd, s.d, s.out + t0 * s.d + h * s.hd, s.d);
  finish_rows(s, h, t0, rows, inv);
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
}

#endif

struct Params {
  int64_t heads;
  float scale;
};

// args: q, kt, v, then the bias of q and of v where given (flags in `which`).
void window_attention_task(ggml_tensor* dst, int ith, int nth, void* userdata) {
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
  // Work items are (head, block of query rows), handed out in contiguous
  // runs so a thread keeps one head's keys and values in its cache.
  const int64_t blocks = (s.tq + kBlock - 1) / kBlock, items = heads * blocks;
  const int64_t from = items * ith / nth, to = items * (ith + 1) / nth;
  if (from >= to) return;
  float* S = scores_buffer(size_t(kBlock * (s.stride + s.hd))).data();
  float* Q = S + kBlock * s.stride;
  for (int64_t i = from; i < to; ++i) {
    const int64_t h = i / blocks, t0 = (i % blocks) * kBlock, rows = std::min(kBlock, s.tq - t0);
#ifdef BM_HAVE_AVX2_KERNEL
    if (has_avx2()) {
      block_avx2(s, h, t0, rows, Q, S);
      continue;
    }
#endif
    block_plain(s, h, t0, rows, Q, S);
  }
}

}  // namespace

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
