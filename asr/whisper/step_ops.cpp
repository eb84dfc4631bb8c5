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
// apart. Four rows share each load of x; the sums run in eight f32 lanes.
BM_VECTOR_CLONES void dot_rows(const char* w, size_t ld, int64_t rows, const float* x, int64_t n, float* out) {
  typedef float v8 __attribute__((vector_size(32)));
  const int64_t n8 = n & ~int64_t(7);
  int64_t r = 0;
  for (; r + 4 <= rows; r += 4) {
    const float* w0 = reinterpret_cast<const float*>(w + size_t(r) * ld);
    const float* w1 = reinterpret_cast<const float*>(w + size_t(r + 1) * ld);
    const float* w2 = reinterpret_cast<const float*>(w + size_t(r + 2) * ld);
    const float* w3 = reinterpret_cast<const float*>(w + size_t(r + 3) * ld);
    v8 a0 = {}, a1 = {}, a2 = {}, a3 = {};
    for (int64_t k = 0; k < n8; k += 8) {
      v8 xv, t0, t1, t2, t3;
      std::memcpy(&xv, x + k, sizeof xv);
      std::memcpy(&t0, w0 + k, sizeof t0);
      std::memcpy(&t1, w1 + k, sizeof t1);
      std::memcpy(&t2, w2 + k, sizeof t2);
      std::memcpy(&t3, w3 + k, sizeof t3);
      a0 += t0 * xv;
      a1 += t1 * xv;
      a2 += t2 * xv;
      a3 += t3 * xv;
    }
    float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (int j = 0; j < 8; ++j) s0 += a0[j], s1 += a1[j], s2 += a2[j], s3 += a3[j];
    for (int64_t k = n8; k < n; ++k) s0 += w0[k] * x[k], s1 += w1[k] * x[k], s2 += w2[k] * x[k], s3 += w3[k] * x[k];
    out[r] = s0;
    out[r + 1] = s1;
    out[r + 2] = s2;
    out[r + 3] = s3;
  }
  for (; r < rows; ++r) {
    const float* w0 = reinterpret_cast<const float*>(w + size_t(r) * ld);
    v8 a0 = {};
    for (int64_t k = 0; k < n8; k += 8) {
      v8 xv, t0;
      std::memcpy(&xv, x + k, sizeof xv);
      std::memcpy(&t0, w0 + k, sizeof t0);
      a0 += t0 * xv;
    }
    float s0 = 0;
    for (int j = 0; j < 8; ++j) s0 += a0[j];
    for (int64_t k = n8; k < n; ++k) s0 += w0[k] * x[k];
    out[r] = s0;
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

void product_task(ggml_tensor* dst, int, int, void* data) {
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
  const int64_t total = op.first_chunk.back();
  float y[64];
  for (int64_t chunk = op.next.fetch_add(1, std::memory_order_relaxed); chunk < total;
       chunk = op.next.fetch_add(1, std::memory_order_relaxed)) {
    size_t p = 0;
    while (op.first_chunk[p + 1] <= chunk) ++p;
    const ProductPart& part = op.parts[p];
    const tensor::Linear& l = *part.linear;
    const int64_t r0 = (chunk - op.first_chunk[p]) * op.chunk_rows, n = std::min(op.chunk_rows, l.out - r0);
    dot_rows(static_cast<const char*>(l.weight->data) + size_t(r0) * l.weight->nb[1], l.weight->nb[1], n, in, l.in, y);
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
    const char* v =
        static_cast<const char*>(op.values->data) + size_t(h) * op.values->nb[2] + size_t(t0) * op.values->nb[0];
    dot_rows(v, op.values->nb[1], hd, scores, n, acc);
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
  op.parts.assign(parts.begin(), parts.end());
  op.epilogue = epilogue;
  op.residual = residual;
  op.in_size = op.parts.front().linear->in;
  int64_t rows = 0, out_rows = 0;
  for (const ProductPart& p : op.parts) {
    rows += p.linear->out;
    op.out_offset.push_back(out_rows);
    if (!p.tensor) out_rows += p.linear->out;
    work_ += double(p.linear->out) * double(p.linear->in);
  }
  op.chunk_rows = rows >= 16384 ? 64 : 16;
  op.first_chunk.push_back(0);
  for (const ProductPart& p : op.parts)
    op.first_chunk.push_back(op.first_chunk.back() + (p.linear->out + op.chunk_rows - 1) / op.chunk_rows);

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
