/*
 * Turns speech-model layers into ggml graph nodes, in two ways. Most builders check shapes and
 * chain stock ggml operations. The others wrap a task function in a custom node, and ggml later
 * calls that task on each thread with its index and the thread count. No builder computes anything
 * itself: numbers flow only when the graph runs, so a shape that does not fit has to come back as
 * an error while building. The load functions either declare tensors or fold file values into
 * constants, which hold data once the weight store is finished.
 */
#include "asr/ggml/layers.h"

#include <spdlog/fmt/fmt.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "asr/ggml/vector_clones.h"

namespace brindlemark::layers {

namespace {

// Prints ne backwards, so messages show axes outermost first, as the model code names them.
std::string shape_text(const ggml_tensor* t) {
  return fmt::format("[{}, {}, {}, {}]", t->ne[3], t->ne[2], t->ne[1], t->ne[0]);
}

// erf(z) as an odd rational function of z on [-4, 4] (erf is +-1 in f32
// outside it), within 4e-7 of the true value; without branches or calls so
// the loop runs in vector lanes.
BM_VECTOR_CLONES void gelu_erf_span(float* y, const float* x, int64_t n) {
  // The numerator p and denominator q are polynomials in z squared, so multiplying p / q by z
  // keeps the result odd. At v = 0 the ratio is about 1.128, the slope of erf there, and the
  // result is 0. From |v| of about 5.66 on, z is held at 4 in magnitude, the bracket is nearly 2
  // or 0, and the result is nearly v or 0.
  for (int64_t i = 0; i < n; ++i) {
    const float v = x[i];
    float z = v * 0.70710678118654752f;
    z = z < -4.0f ? -4.0f : z > 4.0f ? 4.0f : z;
    const float z2 = z * z;
    float p = z2 * -2.72614225801306e-10f + 2.77068142495902e-08f;
    p = z2 * p + -2.10102402082508e-06f;
    p = z2 * p + -5.69250639462346e-05f;
    p = z2 * p + -7.34990630326855e-04f;
    p = z2 * p + -2.95459980854025e-03f;
    p = z2 * p + -1.60960333262415e-02f;
    float q = z2 * -1.45660718464996e-05f + -2.13374055278905e-04f;
    q = z2 * q + -1.68282697438203e-03f;
    q = z2 * q + -7.37332916720468e-03f;
    q = z2 * q + -1.42647390514189e-02f;
    y[i] = 0.5f * v * (1.0f + z * p / q);
  }
}

// Splits the flat element range, not rows, so a tensor with a single long row still spreads over
// the threads. It relies on both operands being contiguous, which the builder ensures.
void gelu_erf_task(ggml_tensor* dst, const ggml_tensor* a, int ith, int nth, void*) {
  const int64_t n = ggml_nelements(dst);
  // Rounds the even share up to a multiple of 16 values, so shares start at whole vector blocks.
  // With n = 100 and nth = 3 the share is 34, rounded to 48, giving 0..48, 48..96 and 96..100.
  // Rounding up can leave late threads nothing; the clamps to n then make their range empty.
  const int64_t per = ((n + nth - 1) / nth + 15) & ~int64_t(15);
  const int64_t from = std::min(n, per * ith), to = std::min(n, from + per);
  gelu_erf_span(static_cast<float*>(dst->data) + from, static_cast<const float*>(a->data) + from, to - from);
}

// Rows ith, ith + nth, ... of a contiguous f32 tensor, as ggml splits them.
template <class F>
void each_row(const ggml_tensor* dst, int ith, int nth, F&& f) {
  // With 5 rows and 2 threads, thread 0 takes rows 0, 2 and 4 and thread 1 takes rows 1 and 3. The
  // callback gets a flat element offset, r * n, which is right only when rows lie back to back.
  const int64_t rows = ggml_nrows(dst), n = dst->ne[0];
  for (int64_t r = ith; r < rows; r += nth) f(r * n, n);
}

// Each row is normalised on its own, so threads share nothing but the weight and bias, which they
// only read.
void layer_norm_task(ggml_tensor* dst, const ggml_tensor* x, const ggml_tensor* w, const ggml_tensor* b, int ith,
                     int nth, void* eps_bits) {
  // The pointer is no address: it carries the 32 bits of the epsilon that layer_norm packed into
  // it, and must not be dereferenced.
  const auto bits = uint32_t(reinterpret_cast<uintptr_t>(eps_bits));
  float e;
  std::memcpy(&e, &bits, sizeof e);
  const float* wf = static_cast<const float*>(w->data);
  const float* bf = static_cast<const float*>(b->data);
  each_row(dst, ith, nth, [&](int64_t at, int64_t n) {
    layer_norm_values(static_cast<float*>(dst->data) + at, static_cast<const float*>(x->data) + at, n, wf, bf, e);
  });
}

void gelu_erf_bias_task(ggml_tensor* dst, const ggml_tensor* x, const ggml_tensor* b, int ith, int nth, void*) {
  const float* bf = static_cast<const float*>(b->data);
  each_row(dst, ith, nth, [&](int64_t at, int64_t n) {
    float* y = static_cast<float*>(dst->data) + at;
    const float* xf = static_cast<const float*>(x->data) + at;
    // Writes the biased sum into the output row and then applies the GELU in place, so no scratch
    // buffer is needed while the row is still in cache.
    for (int64_t i = 0; i < n; ++i) y[i] = xf[i] + bf[i];
    gelu_erf_span(y, y, n);
  });
}

void add_with_bias_task(ggml_tensor* dst, const ggml_tensor* x, const ggml_tensor* y, const ggml_tensor* b, int ith,
                        int nth, void*) {
  const float* bf = static_cast<const float*>(b->data);
  each_row(dst, ith, nth, [&](int64_t at, int64_t n) {
    const float* xf = static_cast<const float*>(x->data) + at;
    const float* yf = static_cast<const float*>(y->data) + at;
    float* out = static_cast<float*>(dst->data) + at;
    // The brackets fix the rounding: the bias joins y first, as when a projection adds its own
    // bias before the residual x is added.
    for (int64_t i = 0; i < n; ++i) out[i] = xf[i] + (yf[i] + bf[i]);
  });
}

// The custom tasks index their operands as flat arrays, so a strided view must be copied first; a
// contiguous tensor passes through without an extra node.
ggml_tensor* contiguous(ggml_context* c, ggml_tensor* x) { return ggml_is_contiguous(x) ? x : ggml_cont(c, x); }

}  // namespace

void gelu_erf_values(float* y, const float* x, int64_t n) { gelu_erf_span(y, x, n); }

// Takes three passes over the row: mean, variance about that mean, then scaling. The variance
// divides by n, not n - 1, and eps goes inside the root, so a constant row does not divide by
// zero. For the row 1, 3 the mean is 2 and the variance 1, giving about -1 and 1 before w and b. n
// must be at least 1.
void layer_norm_values(float* y, const float* x, int64_t n, const float* w, const float* b, float eps) {
  double sum = 0;
  for (int64_t i = 0; i < n; ++i) sum += x[i];
  const float mean = float(sum / double(n));
  double var = 0;
  for (int64_t i = 0; i < n; ++i) {
    const float d = x[i] - mean;
    var += double(d) * double(d);
  }
  const float scale = 1.0f / std::sqrt(float(var / double(n)) + eps);
  for (int64_t i = 0; i < n; ++i) y[i] = (x[i] - mean) * scale * w[i] + b[i];
}

// Uses read, not get, because the four arrays are needed as numbers now; only the two folded
// results become tensors.
Result<BatchNorm, std::string> BatchNorm::load(const tensor::WeightStore& w, int64_t channels) {
  const uint64_t C = uint64_t(channels);
  auto weight = w.read("weight", {C});
  if (!weight) return Err(std::move(weight).error());
  auto bias = w.read("bias", {C});
  if (!bias) return Err(std::move(bias).error());
  auto mean = w.read("running_mean", {C});
  if (!mean) return Err(std::move(mean).error());
  auto var = w.read("running_var", {C});
  if (!var) return Err(std::move(var).error());
  std::vector<float> scale(C), shift(C);
  // Rewrites (x - mean) / sqrt(var + eps) * weight + bias as x * scale + shift. With weight 2,
  // bias 1, mean 3 and variance 4, scale is about 1 and shift about -2, so x = 5 gives 3 either
  // way. The shift uses the finished scale, so it must come second.
  for (size_t i = 0; i < C; ++i) {
    const float var_eps = var->data[i] * 1.0f + 0.00001f;
    scale[i] = weight->data[i] / std::sqrt(var_eps);
    shift[i] = bias->data[i] - mean->data[i] * scale[i];
  }
  BatchNorm bn;
  bn.scale = w.constant({1, C, 1}, std::move(scale));
  bn.shift = w.constant({1, C, 1}, std::move(shift));
  return bn;
}

Node BatchNorm::forward(ggml_context* c, ggml_tensor* x) const {
  // ggml_mul and ggml_add repeat the [1, C, 1] constants over time and batch, so only the channel
  // axis has to match.
  if (x->ne[1] != scale->ne[1])
    return Err(fmt::format("batch norm of {} channels applied to {}", scale->ne[1], shape_text(x)));
  return ggml_add(c, ggml_mul(c, x, scale), shift);
}

Node FeedForward::forward(ggml_context* c, ggml_tensor* x) const {
  // Also checks that the two layers fit each other, since ggml would abort on the second product
  // otherwise.
  if (x->ne[0] != linear1.in || linear1.out != linear2.in)
    return Err(fmt::format("feed-forward of {} inputs applied to {}", linear1.in, shape_text(x)));
  ggml_tensor* h = tensor::apply(c, linear1, x);
  switch (activation) {
    case Activation::Relu:
      h = ggml_relu(c, h);
      break;
    case Activation::Silu:
      h = ggml_silu(c, h);
      break;
    case Activation::GeluErf:
      h = ggml_gelu_erf(c, h);
      break;
  }
  return tensor::apply(c, linear2, h);
}

Result<DepthwiseConv, std::string> DepthwiseConv::load(const tensor::WeightStore& w, int64_t channels, int64_t kernel,
                                                       bool bias, uint64_t pad_left, uint64_t pad_right) {
  const uint64_t C = uint64_t(channels), K = uint64_t(kernel);
  auto weight = w.read("weight", {C, 1, K});
  if (!weight) return Err(std::move(weight).error());
  DepthwiseConv conv;
  conv.pad_left = pad_left;
  conv.pad_right = pad_right;
  for (uint64_t i = 0; i < K; ++i) {
    std::vector<float> tap(C);
    // The file holds the K weights of a channel side by side; a tap gathers one kernel position
    // across all channels. With K = 3, tap 1 takes the value for channel 2 from index 7.
    for (uint64_t ch = 0; ch < C; ++ch) tap[ch] = weight->data[ch * K + i];
    conv.taps.push_back(w.constant({1, C, 1}, std::move(tap)));
  }
  if (bias) {
    auto b = w.read("bias", {C});
    if (!b) return Err(std::move(b).error());
    conv.bias = w.constant({1, C, 1}, std::move(b->data));
  }
  return conv;
}

// Slides the whole input instead of the kernel: each tap multiplies a copy of the padded input
// shifted by its index, and the products are summed. With T = 10, K = 3 and padding 1 + 1, the
// padded row has 12 steps and the views cover 0..10, 1..11 and 2..12. Padding of K - 1 on the left
// and none on the right makes it causal.
Node padded_conv1d(ggml_context* c, const DepthwiseConv& conv, ggml_tensor* x) {
  if (conv.taps.empty()) return Err(std::string("depthwise convolution without taps"));
  const int64_t T = x->ne[0], C = x->ne[1], K = int64_t(conv.taps.size());
  if (x->ne[3] != 1 || C != conv.taps[0]->ne[1])
    return Err(fmt::format("depthwise convolution of {} channels applied to {}", conv.taps[0]->ne[1], shape_text(x)));
  // The last view starts K - 1 steps in and still needs T steps, so the two paddings must add up
  // to at least K - 1. More than that is accepted, and the surplus steps at the end are not read.
  if (conv.pad_left + conv.pad_right + 1 < uint64_t(K))
    return Err(
        fmt::format("cannot narrow {} steps from {} at {}", T, T + int64_t(conv.pad_left + conv.pad_right), K - 1));
  ggml_tensor* xp = ggml_pad_ext(c, x, int(conv.pad_left), int(conv.pad_right), 0, 0, 0, 0, 0, 0);
  ggml_tensor* acc = nullptr;
  for (int64_t i = 0; i < K; ++i) {
    ggml_tensor* view = ggml_view_3d(c, xp, T, C, xp->ne[2], xp->nb[1], xp->nb[2], size_t(i) * xp->nb[0]);
    ggml_tensor* term = ggml_mul(c, ggml_cont(c, view), conv.taps[size_t(i)]);
    acc = acc ? ggml_add(c, acc, term) : term;
  }
  if (conv.bias) acc = ggml_add(c, acc, conv.bias);
  return acc;
}

Result<tensor::Linear, std::string> load_pointwise_conv(const tensor::WeightStore& w, int64_t in, int64_t out) {
  tensor::Linear l;
  l.in = in;
  l.out = out;
  // A kernel of one step is a matrix product per time step, so the trailing axis of 1 is dropped
  // when the tensor is declared and the values keep their order.
  auto weight = w.get_as("weight", {uint64_t(out), uint64_t(in), 1}, {uint64_t(out), uint64_t(in)});
  if (!weight) return Err(std::move(weight).error());
  auto bias = w.get("bias", {uint64_t(out)});
  if (!bias) return Err(std::move(bias).error());
  l.weight = *weight;
  l.bias = *bias;
  return l;
}

Node glu(ggml_context* c, ggml_tensor* x) {
  const int64_t h = x->ne[0] / 2;
  if (h < 1) return Err(fmt::format("gated linear unit over {} values", x->ne[0]));
  // Both views keep the strides of x and differ only in their start. For 5 values h is 2: the
  // halves are values 0..2 and 2..4.
  auto half = [&](int64_t from) {
    return ggml_cont(
        c, ggml_view_4d(c, x, h, x->ne[1], x->ne[2], x->ne[3], x->nb[1], x->nb[2], x->nb[3], size_t(from) * x->nb[0]));
  };
  return ggml_mul(c, half(0), ggml_sigmoid(c, half(h)));
}

Node split_heads(ggml_context* c, ggml_tensor* x, int64_t heads) {
  if (heads <= 0) return Err(fmt::format("cannot split into {} heads", heads));
  if (x->ne[3] != 1) return Err(fmt::format("head split needs three axes, got {}", shape_text(x)));
  if (x->ne[0] % heads != 0) return Err(fmt::format("cannot split {} channels into {} heads", x->ne[0], heads));
  // Cuts the innermost axis into [D / H, H, T, B]. The permute then swaps heads and time, so that
  // matrix products treat heads as a batch axis: 512 channels over 8 heads become 8 planes of 64
  // channels.
  ggml_tensor* r = ggml_reshape_4d(c, ggml_cont(c, x), x->ne[0] / heads, heads, x->ne[1], x->ne[2]);
  return ggml_cont(c, ggml_permute(c, r, 0, 2, 1, 3));
}

Node merge_heads(ggml_context* c, ggml_tensor* x) {
  // Swapping axes 1 and 2 undoes the swap in split_heads. The copy makes the heads of one time
  // step adjacent in memory, which the reshape into one channel axis needs.
  ggml_tensor* t = ggml_cont(c, ggml_permute(c, x, 0, 2, 1, 3));  // [d, H, T, B]
  return ggml_reshape_3d(c, t, x->ne[0] * x->ne[2], x->ne[1], x->ne[3]);
}

// Scores are products of each query with every key; the softmax turns a query's row into weights
// that sum to 1, and the last product mixes the values by them. With 8 query heads and 2 key/value
// heads, query heads 0 to 3 read key/value head 0 and 4 to 7 read head 1. A null mask leaves all
// keys visible.
Node attention(ggml_context* c, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, double scale, ggml_tensor* mask) {
  // Key/value heads may be fewer than query heads: the products broadcast
  // them, query head h reading key/value head h / (H / Hkv).
  if (q->ne[0] != k->ne[0] || k->ne[1] != v->ne[1] || k->ne[2] < 1 || q->ne[2] % k->ne[2] != 0 ||
      q->ne[3] != k->ne[3] || v->ne[2] != k->ne[2] || v->ne[3] != k->ne[3])
    return Err(
        fmt::format("attention shapes do not fit: q {}, k {}, v {}", shape_text(q), shape_text(k), shape_text(v)));
  // The mask is one (Tq, Tk) plane for all, or one per head and/or batch row.
  if (mask && (mask->type != GGML_TYPE_F32 || mask->ne[0] != k->ne[1] || mask->ne[1] != q->ne[1] ||
               (mask->ne[2] != 1 && mask->ne[2] != q->ne[2]) || (mask->ne[3] != 1 && mask->ne[3] != q->ne[3])))
    return Err(fmt::format("attention mask {} does not fit {} queries and {} keys over {} heads", shape_text(mask),
                           q->ne[1], k->ne[1], q->ne[2]));
  // ggml_soft_max_ext asserts a contiguous mask, so a view has to be copied first.
  if (mask && !ggml_is_contiguous(mask)) mask = ggml_cont(c, mask);
  ggml_tensor* scores = ggml_mul_mat(c, k, q);  // [Tk, Tq, H, B], f32
  ggml_tensor* w = ggml_soft_max_ext(c, scores, mask, float(scale), 0.0f);
  // ggml_mul_mat sums over the first axis of both operands, so the values need their key axis
  // there to line up with the weights.
  ggml_tensor* vt = ggml_cont(c, ggml_transpose(c, v));  // [Tk, dv, Hkv, B]
  return ggml_mul_mat(c, vt, w);
}

Node gelu_erf(ggml_context* c, ggml_tensor* x) {
  if (x->type != GGML_TYPE_F32) return Err(fmt::format("GELU of a {} tensor", ggml_type_name(x->type)));
  // GGML_N_TASKS_MAX lets ggml run the task on all the threads of the graph.
  return ggml_map_custom1(c, ggml_is_contiguous(x) ? x : ggml_cont(c, x), gelu_erf_task, GGML_N_TASKS_MAX, nullptr);
}

Node gelu_erf(ggml_context* c, ggml_tensor* x, ggml_tensor* bias) {
  // The element count is compared as well as ne[0], so a bias with more than one row is refused
  // rather than partly read.
  if (x->type != GGML_TYPE_F32 || bias->ne[0] != x->ne[0] || ggml_nelements(bias) != x->ne[0])
    return Err(fmt::format("GELU of {} with a bias of {}", shape_text(x), shape_text(bias)));
  return ggml_map_custom2(c, contiguous(c, x), bias, gelu_erf_bias_task, GGML_N_TASKS_MAX, nullptr);
}

Node layer_norm(ggml_context* c, const tensor::LayerNorm& n, ggml_tensor* x) {
  if (x->type != GGML_TYPE_F32 || n.weight->ne[0] != x->ne[0] || n.bias->ne[0] != x->ne[0])
    return Err(fmt::format("layer norm of {} values applied to {}", n.weight->ne[0], shape_text(x)));
  uint32_t bits;
  // The node runs long after this call returns, so a pointer to n.eps would require the layer to
  // stay alive and in place. The bits travel inside the pointer value instead. They are copied,
  // not converted, since 0.00001 as an integer would be 0.
  std::memcpy(&bits, &n.eps, sizeof bits);
  return ggml_map_custom3(c, contiguous(c, x), n.weight, n.bias, layer_norm_task, GGML_N_TASKS_MAX,
                          reinterpret_cast<void*>(uintptr_t(bits)));
}

Node add_with_bias(ggml_context* c, ggml_tensor* x, ggml_tensor* y, ggml_tensor* bias) {
  // The custom task does no broadcasting between x and y: both are read at the same offset, so
  // their shapes must be equal.
  if (x->type != GGML_TYPE_F32 || !ggml_are_same_shape(x, y) || bias->ne[0] != x->ne[0] ||
      ggml_nelements(bias) != x->ne[0])
    return Err(fmt::format("cannot add {} and {} with a bias of {}", shape_text(x), shape_text(y), shape_text(bias)));
  return ggml_map_custom3(c, contiguous(c, x), contiguous(c, y), bias, add_with_bias_task, GGML_N_TASKS_MAX, nullptr);
}

Node rel_shift(ggml_context* c, ggml_tensor* x) {
  const int64_t t = x->ne[1];
  if (t < 1 || x->ne[0] != 2 * t - 1 || !ggml_is_contiguous(x))
    return Err(fmt::format("relative shift needs contiguous (.., t, 2t - 1) scores, got {}", shape_text(x)));
  // Row i starts t - 1 - i elements into its own row of 2t - 1, so stepping
  // one row down moves 2t - 2 elements on.
  const size_t es = ggml_element_size(x);
  // With t = 3 a row has 5 scores, and the view starts at element 2 and steps 4 per row: rows
  // begin at elements 2, 6 and 10, which are offsets 2, 1 and 0 in their own rows. The step
  // crosses row boundaries, which is why x must have no gaps.
  ggml_tensor* v =
      ggml_view_4d(c, x, t, t, x->ne[2], x->ne[3], size_t(2 * t - 2) * es, x->nb[2], x->nb[3], size_t(t - 1) * es);
  return ggml_cont(c, v);
}

// Row-major with the keys innermost, the order a mask tensor with ne = [p + n, n] needs in
// attention. For n = 2 and p = 1 the rows are 0, 0, -inf and 0, 0, 0. Past positions are visible
// to every row.
std::vector<float> causal_mask(uint64_t n, uint64_t p) {
  std::vector<float> m(size_t(n * (p + n)), 0.0f);
  for (uint64_t i = 0; i < n; ++i)
    for (uint64_t j = p + i + 1; j < p + n; ++j) m[size_t(i * (p + n) + j)] = -std::numeric_limits<float>::infinity();
  return m;
}

Node last_step_logits(ggml_context* c, ggml_tensor* hidden, const tensor::Linear& head) {
  const int64_t D = hidden->ne[0], T = hidden->ne[1], B = hidden->ne[2];
  if (T < 1 || D != head.in || hidden->ne[3] != 1)
    return Err(fmt::format("output head of {} inputs applied to {}", head.in, shape_text(hidden)));
  // Cuts out the last step before the head is applied, so the output product runs once per batch
  // row instead of once per position. The view skips T - 1 steps between batch rows, so it is
  // copied before the reshape.
  ggml_tensor* last = ggml_view_3d(c, hidden, D, 1, B, hidden->nb[1], hidden->nb[2], size_t(T - 1) * hidden->nb[1]);
  return tensor::apply(c, head, ggml_reshape_2d(c, ggml_cont(c, last), D, B));
}

}  // namespace brindlemark::layers
