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
  float* out;
  float scale;
};

std::vector<float>& scores_buffer(size_t n) {
  thread_local std::vector<float> buf;
  if (buf.size() < n) buf.resize(n);
  return buf;
}

// Rows [t0, t0 + rows) of head h without vector instructions.
void block_plain(const Shapes& s, int64_t h, int64_t t0, int64_t rows, float* S) {
  for (int64_t r = 0; r < rows; ++r) {
    const float* q = s.q + (t0 + r) * s.d + h * s.hd;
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
    float* o = s.out + (t0 + r) * s.d + h * s.hd;
    for (int64_t c = 0; c < s.hd; ++c) {
      float acc = 0;
      for (int64_t j = 0; j < s.tk; ++j) acc += row[j] * s.v[j * s.d + h * s.hd + c];
      o[c] = acc / sum;
    }
  }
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

BM_AVX2 void block_avx2(const Shapes& s, int64_t h, int64_t t0, int64_t rows, float* S) {
  const float* q = s.q + t0 * s.d + h * s.hd;
  product(rows, s.tk, s.hd, q, s.d, s.kt + h * s.hd * s.tk, s.tk, S, s.stride);
  float inv[kBlock];
  for (int64_t r = 0; r < rows; ++r) inv[r] = exp_row(S + r * s.stride, s.tk, s.scale);
  float* o = s.out + t0 * s.d + h * s.hd;
  product(rows, s.hd, s.tk, S, s.stride, s.v + h * s.hd, s.d, o, s.d);
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t c = 0; c < s.hd; ++c) o[r * s.d + c] *= inv[r];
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

void window_attention_task(ggml_tensor* dst, const ggml_tensor* q, const ggml_tensor* kt, const ggml_tensor* v, int ith,
                           int nth, void* userdata) {
  const auto bits = uint64_t(reinterpret_cast<uintptr_t>(userdata));
  Params p{int64_t(bits >> 32), 0.0f};
  const auto scale_bits = uint32_t(bits);
  std::memcpy(&p.scale, &scale_bits, sizeof p.scale);
  Shapes s{q->ne[0],
           q->ne[0] / p.heads,
           q->ne[1],
           kt->ne[0],
           (kt->ne[0] + 15) & ~int64_t(15),
           static_cast<const float*>(q->data),
           static_cast<const float*>(kt->data),
           static_cast<const float*>(v->data),
           static_cast<float*>(dst->data),
           p.scale};
  // Work items are (head, block of query rows), handed out in contiguous
  // runs so a thread keeps one head's keys and values in its cache.
  const int64_t blocks = (s.tq + kBlock - 1) / kBlock, items = p.heads * blocks;
  const int64_t from = items * ith / nth, to = items * (ith + 1) / nth;
  if (from >= to) return;
  float* S = scores_buffer(size_t(kBlock * s.stride)).data();
  for (int64_t i = from; i < to; ++i) {
    const int64_t h = i / blocks, t0 = (i % blocks) * kBlock, rows = std::min(kBlock, s.tq - t0);
#ifdef BM_HAVE_AVX2_KERNEL
    if (has_avx2()) {
      block_avx2(s, h, t0, rows, S);
      continue;
    }
#endif
    block_plain(s, h, t0, rows, S);
  }
}

}  // namespace

Node window_attention(ggml_context* c, ggml_tensor* q, ggml_tensor* kt, ggml_tensor* v, int64_t heads, float scale) {
  const auto f32 = [](const ggml_tensor* t) {
    return t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && t->ne[2] == 1 && t->ne[3] == 1;
  };
  if (!f32(q) || !f32(kt) || !f32(v) || heads < 1 || heads > 0xffff || q->ne[0] % heads != 0 || kt->ne[1] != q->ne[0] ||
      v->ne[0] != q->ne[0] || v->ne[1] != kt->ne[0] || kt->ne[0] < 1)
    return Err(fmt::format("window attention shapes do not fit: q [{}, {}], keys^T [{}, {}], v [{}, {}], {} heads",
                           q->ne[1], q->ne[0], kt->ne[1], kt->ne[0], v->ne[1], v->ne[0], heads));
  uint32_t scale_bits;
  std::memcpy(&scale_bits, &scale, sizeof scale_bits);
  const uint64_t bits = (uint64_t(heads) << 32) | scale_bits;
  return ggml_map_custom3(c, q, kt, v, window_attention_task, GGML_N_TASKS_MAX,
                          reinterpret_cast<void*>(uintptr_t(bits)));
}

}  // namespace brindlemark::layers
