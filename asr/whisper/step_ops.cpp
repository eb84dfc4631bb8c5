#include "asr/whisper/step_ops.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "asr/ggml/layers.h"

namespace brindlemark::whisper {

namespace {

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define BM_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define BM_VECTOR_CLONES
#endif

// out[r] = dot(row r of w, x) for `rows` rows of n floats, `ld` bytes
// apart. One row after the other, so contiguous rows are one stream for
// the prefetcher; four sums of eight lanes each.
BM_VECTOR_CLONES void dot_rows(const char* w, size_t ld, int64_t rows, const float* x, int64_t n, float* out) {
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
BM_VECTOR_CLONES void weighted_rows(const char* w, size_t ld, int64_t rows, const float* p, int64_t n, float* acc) {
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

const float* f32(const ggml_tensor* t) { return static_cast<const float*>(t->data); }

// The merged attention of every head from the blocks' partial results
// [max, sum, sum of weighted values].
void merge_heads(const ggml_tensor* parts, int64_t heads, float* out) {
  const int64_t hd = parts->ne[0] - 2, blocks = parts->ne[1];
  for (int64_t h = 0; h < heads; ++h) {
    const float* p = f32(parts) + h * blocks * (hd + 2);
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
}

constexpr int64_t kRowBlock = 16;

void product_task(ggml_tensor* dst, int, int nth, void* data) {
  auto& op = *static_cast<StepOps::Product*>(data);
  thread_local std::vector<float> buffer;
  const float* in = f32(op.in.x);
  if (op.in.norm) {
    buffer.resize(size_t(op.in_size));
    layers::layer_norm_values(buffer.data(), in, op.in_size, f32(op.in.norm->weight), f32(op.in.norm->bias),
                              op.in.norm->eps);
    in = buffer.data();
  } else if (op.in.merge_heads) {
    buffer.resize(size_t(op.in_size));
    merge_heads(op.in.x, op.in.merge_heads, buffer.data());
    in = buffer.data();
  }
  // About four chunks per thread and part, in whole blocks of rows: each
  // chunk is one contiguous stretch of weights.
  int64_t first_chunk[kMaxProductParts + 1] = {0}, chunk_rows[kMaxProductParts];
  for (size_t p = 0; p < op.parts.size(); ++p) {
    const int64_t rows = op.parts[p].linear->out;
    chunk_rows[p] =
        std::clamp<int64_t>((rows / (4 * nth) + kRowBlock - 1) / kRowBlock * kRowBlock, kRowBlock, kRowBlock * 16);
    first_chunk[p + 1] = first_chunk[p] + (rows + chunk_rows[p] - 1) / chunk_rows[p];
  }
  const int64_t total = first_chunk[op.parts.size()];
  float y[kRowBlock];
  for (int64_t chunk = op.next.fetch_add(1, std::memory_order_relaxed); chunk < total;
       chunk = op.next.fetch_add(1, std::memory_order_relaxed)) {
    size_t p = 0;
    while (first_chunk[p + 1] <= chunk) ++p;
    const ProductPart& part = op.parts[p];
    const tensor::Linear& l = *part.linear;
    const int64_t c0 = (chunk - first_chunk[p]) * chunk_rows[p], c1 = std::min(c0 + chunk_rows[p], l.out);
    for (int64_t r0 = c0; r0 < c1; r0 += kRowBlock) {
      const int64_t n = std::min(kRowBlock, c1 - r0);
      dot_rows(static_cast<const char*>(l.weight->data) + size_t(r0) * l.weight->nb[1], l.weight->nb[1], n, in, l.in,
               y);
      if (l.bias)
        for (int64_t i = 0; i < n; ++i) y[i] += f32(l.bias)[r0 + i];
      if (part.scale != 1.0f)
        for (int64_t i = 0; i < n; ++i) y[i] *= part.scale;
      if (op.epilogue == Epilogue::Gelu) layers::gelu_erf_values(y, y, n);
      if (!part.tensor) {
        float* out = static_cast<float*>(dst->data) + op.out_offset[p] + r0;
        if (op.epilogue == Epilogue::Residual) {
          const float* res = f32(op.residual) + op.out_offset[p] + r0;
          for (int64_t i = 0; i < n; ++i) out[i] = res[i] + y[i];
        } else {
          std::memcpy(out, y, size_t(n) * sizeof(float));
        }
        continue;
      }
      char* base = static_cast<char*>(part.tensor->data) + part.offset;
      for (int64_t i = 0; i < n; ++i) {
        const int64_t r = r0 + i;
        std::memcpy(base + size_t(r % part.group) * part.stride + size_t(r / part.group) * part.group_stride, &y[i],
                    sizeof(float));
      }
    }
  }
}

void attention_task(ggml_tensor* dst, int, int, void* data) {
  auto& op = *static_cast<StepOps::Attention*>(data);
  const int64_t hd = op.head_size, items = op.heads * op.blocks;
  float scores[kKeyBlock];
  float acc[256];
  for (int64_t item = op.next.fetch_add(1, std::memory_order_relaxed); item < items;
       item = op.next.fetch_add(1, std::memory_order_relaxed)) {
    const int64_t h = item / op.blocks, b = item % op.blocks;
    const int64_t t0 = b * op.block, n = std::min(op.block, op.positions - t0);
    const float* q = f32(op.q) + h * hd;
    const char* k = static_cast<const char*>(op.keys->data) + size_t(h) * op.keys->nb[2] + size_t(t0) * op.keys->nb[1];
    dot_rows(k, op.keys->nb[1], n, q, hd, scores);
    float m = -std::numeric_limits<float>::infinity();
    for (int64_t t = 0; t < n; ++t) m = std::max(m, scores[t]);
    float sum = 0;
    for (int64_t t = 0; t < n; ++t) sum += scores[t] = std::exp(scores[t] - m);
    const char* v = static_cast<const char*>(op.values->data) + size_t(h) * op.values->nb[2];
    if (op.values->ne[0] == hd)
      weighted_rows(v + size_t(t0) * op.values->nb[1], op.values->nb[1], n, scores, hd, acc);
    else
      dot_rows(v + size_t(t0) * op.values->nb[0], op.values->nb[1], hd, scores, n, acc);
    float* out = static_cast<float*>(dst->data) + item * (hd + 2);
    out[0] = m;
    out[1] = sum;
    std::memcpy(out + 2, acc, size_t(hd) * sizeof(float));
  }
}

}  // namespace

ggml_tensor* StepOps::product(ggml_context* c, const ProductInput& in, std::initializer_list<ProductPart> parts,
                              Epilogue epilogue, ggml_tensor* residual) {
  Product& op = products_.emplace_back();
  op.in = in;
  op.parts.assign(parts.begin(), parts.begin() + std::min(parts.size(), kMaxProductParts));
  op.epilogue = epilogue;
  op.residual = residual;
  op.in_size = op.parts.front().linear->in;
  int64_t out_rows = 0;
  for (const ProductPart& p : op.parts) {
    op.out_offset.push_back(out_rows);
    if (!p.tensor) out_rows += p.linear->out;
    work_ += double(p.linear->out) * double(p.linear->in);
  }

  // The arguments only order the graph: the node reads through `op`.
  std::vector<ggml_tensor*> args = {in.x};
  if (residual) args.push_back(residual);
  for (const ProductPart& p : op.parts)
    if (p.tensor && args.size() < GGML_MAX_SRC) args.push_back(p.tensor);
  return ggml_custom_4d(c, GGML_TYPE_F32, out_rows, 1, 1, 1, args.data(), int(args.size()), product_task,
                        GGML_N_TASKS_MAX, &op);
}

ggml_tensor* StepOps::attend(ggml_context* c, ggml_tensor* q, ggml_tensor* keys, ggml_tensor* values,
                             int64_t positions) {
  Attention& op = attentions_.emplace_back();
  op.q = q;
  op.keys = keys;
  op.values = values;
  op.positions = positions;
  op.head_size = keys->ne[0];
  op.heads = keys->ne[2];
  op.blocks = (positions + kKeyBlock - 1) / kKeyBlock;
  op.block = (positions + op.blocks - 1) / op.blocks;
  work_ += 2.0 * double(positions) * double(op.head_size) * double(op.heads);
  ggml_tensor* args[] = {q, keys, values};
  return ggml_custom_4d(c, GGML_TYPE_F32, op.head_size + 2, op.blocks, op.heads, 1, args, 3, attention_task,
                        GGML_N_TASKS_MAX, &op);
}

}  // namespace brindlemark::whisper
