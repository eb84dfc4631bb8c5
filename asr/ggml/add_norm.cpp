// A residual sum and the layer normalisation of the result as one node: the
// row is normalised while it is still in the core's cache, and the threads
// meet once instead of twice.
#include <spdlog/fmt/fmt.h>

#include <cmath>
#include <cstring>

#include "asr/ggml/layers.h"
#include "asr/ggml/run_queue.h"
#include "asr/ggml/vector_clones.h"

namespace brindlemark::layers {

namespace {

// s = x + (y + bias) over one row (bias may be none), then the row of s
// normalised, sums in double as layer_norm, in four accumulators the vector
// lanes can hold.
BM_VECTOR_CLONES void add_norm_row(const float* x, const float* y, const float* bias, const float* w, const float* b,
                                   float eps, int64_t n, float* s, float* out) {
  if (bias)
    for (int64_t i = 0; i < n; ++i) s[i] = x[i] + (y[i] + bias[i]);
  else
    for (int64_t i = 0; i < n; ++i) s[i] = x[i] + y[i];
  const int64_t n4 = n & ~int64_t(3);
  double a[4] = {0, 0, 0, 0};
  for (int64_t i = 0; i < n4; i += 4)
    for (int k = 0; k < 4; ++k) a[k] += s[i + k];
  for (int64_t i = n4; i < n; ++i) a[0] += s[i];
  const float mean = float(((a[0] + a[1]) + (a[2] + a[3])) / double(n));
  double v[4] = {0, 0, 0, 0};
  for (int64_t i = 0; i < n4; i += 4)
    for (int k = 0; k < 4; ++k) {
      const double d = double(s[i + k] - mean);
      v[k] += d * d;
    }
  for (int64_t i = n4; i < n; ++i) {
    const double d = double(s[i] - mean);
    v[0] += d * d;
  }
  const float scale = 1.0f / std::sqrt(float(((v[0] + v[1]) + (v[2] + v[3])) / double(n)) + eps);
  for (int64_t i = 0; i < n; ++i) out[i] = (s[i] - mean) * scale * w[i] + b[i];
}

// args: x, y, the norm's weight and bias, then the sum's bias if given;
// dst (d, rows, 2): the sums, then their normalised rows.
void add_norm_task(ggml_tensor* dst, int /*ith*/, int nth, void* eps_bits) {
  const auto bits = uint32_t(reinterpret_cast<uintptr_t>(eps_bits));
  float eps;
  std::memcpy(&eps, &bits, sizeof eps);
  const auto f = [](const ggml_tensor* t) { return t ? static_cast<const float*>(t->data) : nullptr; };
  const float *x = f(dst->src[0]), *y = f(dst->src[1]), *w = f(dst->src[2]), *b = f(dst->src[3]);
  const float* bias = f(dst->src[4]);
  const int64_t n = dst->ne[0], rows = dst->ne[1];
  float* sums = static_cast<float*>(dst->data);
  float* normed = sums + n * rows;
  share_items(dst, nth, rows, [&](int64_t from, int64_t to) {
    for (int64_t r = from; r < to; ++r)
      add_norm_row(x + r * n, y + r * n, bias, w, b, eps, n, sums + r * n, normed + r * n);
  });
}

}  // namespace

Result<AddNorm, std::string> add_norm(ggml_context* c, ggml_tensor* x, ggml_tensor* y, ggml_tensor* bias,
                                      const tensor::LayerNorm& n) {
  const auto fits = [&](const ggml_tensor* t) {
    return t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && t->ne[2] == 1 && t->ne[3] == 1;
  };
  const auto row = [&](const ggml_tensor* t) { return fits(t) && ggml_nelements(t) == x->ne[0]; };
  if (!fits(x) || !fits(y) || !ggml_are_same_shape(x, y) || !row(n.weight) || !row(n.bias) || (bias && !row(bias)))
    return Err(fmt::format("cannot add and normalise [{}, {}] and [{}, {}]", x->ne[1], x->ne[0], y->ne[1], y->ne[0]));
  ggml_tensor* args[5] = {x, y, n.weight, n.bias, bias};
  uint32_t bits;
  std::memcpy(&bits, &n.eps, sizeof bits);
  ggml_tensor* both = ggml_custom_4d(c, GGML_TYPE_F32, x->ne[0], x->ne[1], 2, 1, args, bias ? 5 : 4, add_norm_task,
                                     GGML_N_TASKS_MAX, reinterpret_cast<void*>(uintptr_t(bits)));
  ggml_set_name(both, "add_norm");
  const size_t plane = both->nb[2];
  return AddNorm{ggml_view_2d(c, both, x->ne[0], x->ne[1], both->nb[1], 0),
                 ggml_view_2d(c, both, x->ne[0], x->ne[1], both->nb[1], plane)};
}

}  // namespace brindlemark::layers
