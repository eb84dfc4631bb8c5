// Small network pieces shared by the speech engines, as ggml graph nodes:
// batch normalisation folded at load time, a two-layer feed-forward block,
// a depthwise 1-D convolution as a sum of shifted taps, kernel-1
// convolutions loaded as linear layers, the gated linear unit, multi-head
// split and merge, scaled dot-product attention with its softmax in f32,
// the causal mask and the scores of the last position.
//
// Layouts are named in the model code's order, outermost first; the ggml
// tensors hold them reversed (a (B, C, T) tensor has ne = [T, C, B]). Every
// function checks the shapes it relies on and returns an error instead of
// letting ggml abort.
//
//   auto bn = layers::BatchNorm::load(store.at("norm"), channels);
//   auto y = layers::padded_conv1d(ctx, conv, x);          // (B, C, T)
//   auto h = layers::split_heads(ctx, q, heads);           // (B, H, T, D / H)
//   auto o = layers::attention(ctx, h, k, v, scale, mask); // (B, H, Tq, dv)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "asr/ggml/tensor.h"
#include "base/result.h"

namespace brindlemark::layers {

using Node = Result<ggml_tensor*, std::string>;

struct BatchNorm {
  ggml_tensor* scale = nullptr;  // (1, C, 1)
  ggml_tensor* shift = nullptr;  // (1, C, 1)
  // Reads weight, bias, running_mean and running_var, each (C), and folds
  // them into one multiply and one add.
  static Result<BatchNorm, std::string> load(const tensor::WeightStore& w, int64_t channels);
  // x: (B, C, T).
  Node forward(ggml_context* c, ggml_tensor* x) const;
};

enum class Activation : uint8_t { Relu, Silu, GeluErf };

struct FeedForward {
  Activation activation = Activation::Silu;
  tensor::Linear linear1, linear2;
  // x: (..., in) -> (..., out); no residual.
  Node forward(ggml_context* c, ggml_tensor* x) const;
};

struct DepthwiseConv {
  std::vector<ggml_tensor*> taps;  // K tensors (1, C, 1)
  ggml_tensor* bias = nullptr;     // (1, C, 1) or none
  uint64_t pad_left = 0, pad_right = 0;
  // Reads "weight" (C, 1, K) and, with `bias`, "bias" (C).
  static Result<DepthwiseConv, std::string> load(const tensor::WeightStore& w, int64_t channels, int64_t kernel,
                                                 bool bias, uint64_t pad_left, uint64_t pad_right);
};

// x: (B, C, T) -> (B, C, T); output t sees padded inputs t .. t + K - 1.
Node padded_conv1d(ggml_context* c, const DepthwiseConv& conv, ggml_tensor* x);

// "weight" (out, in, 1) and "bias" (out) as a linear layer over (B, T, in).
Result<tensor::Linear, std::string> load_pointwise_conv(const tensor::WeightStore& w, int64_t in, int64_t out);

// x: (..., T, n) -> (..., T, n / 2): first half times sigmoid(second half);
// with an odd n the last element is not used.
Node glu(ggml_context* c, ggml_tensor* x);

// x: (B, T, D) -> contiguous (B, H, T, D / H).
Node split_heads(ggml_context* c, ggml_tensor* x, int64_t heads);
// x: (B, H, T, d) -> (B, T, H x d).
Node merge_heads(ggml_context* c, ggml_tensor* x);

// q (B, H, Tq, d), k (B, Hkv, Tk, d), v (B, Hkv, Tk, dv) with H a multiple
// of Hkv (query head h uses key/value head h / (H / Hkv)); mask (Tq, Tk),
// (H, Tq, Tk) or (B, H or 1, Tq, Tk) added to the scaled scores before the
// softmax. Result (B, H, Tq, dv).
Node attention(ggml_context* c, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, double scale, ggml_tensor* mask);

// Multi-head attention without a mask as one node, for long windows: q
// (Tq, D) and v (Tk, D) hold the heads side by side (head h in channels
// h * D / H ..), kt (D, Tk) is the keys transposed, one row per channel (the
// product of the input with the key weight as the first operand gives it
// directly). Result (Tq, D), the heads side by side, ready for the output
// projection. The softmax is exact per row, over f32 scores times `scale`.
// The biases (D) of q and of v, where given, are added inside the node.
Node window_attention(ggml_context* c, ggml_tensor* q, ggml_tensor* kt, ggml_tensor* v, int64_t heads, float scale,
                      ggml_tensor* q_bias = nullptr, ggml_tensor* v_bias = nullptr);
// The instruction sets this processor can run the attention node with, the
// fastest first ("avx512", "avx2", "plain"); the node uses the first.
// use_window_attention_kernel picks another for the whole process (tests
// run each); false for a name not in the list.
std::vector<std::string> window_attention_kernels();
bool use_window_attention_kernel(std::string_view name);

// The columns a convolution's product reads, as ggml_im2col lays them out:
// (T', in x kernel) for x (in, T) (`channels_inner`: x (T, in)), entry
// [o][c * kernel + k] = x at channel c, step o * stride + k - padding, 0
// outside. Each thread writes whole rows (ggml's im2col splits the channels
// over the threads, which then share every cache line of the output).
Node conv_columns(ggml_context* c, ggml_tensor* x, const tensor::Conv1d& conv, bool channels_inner);

// x * Phi(x) with the exact (erf) Gaussian CDF, element-wise, as
// ggml_gelu_erf but in vector lanes: within 2e-6 x max(1, |x|) of the exact
// value where ggml's node calls erff once per value.
Node gelu_erf(ggml_context* c, ggml_tensor* x);
// gelu_erf(x + bias), bias (ne0) repeated over the rows, as one node.
Node gelu_erf(ggml_context* c, ggml_tensor* x, ggml_tensor* bias);

// The same two on plain arrays, for nodes that fuse them with other work
// (y may be x for the GELU).
void gelu_erf_values(float* y, const float* x, int64_t n);
void layer_norm_values(float* y, const float* x, int64_t n, const float* w, const float* b, float eps);

// Layer normalisation over ne0 with its weight and bias as one node where
// tensor::apply(LayerNorm) makes three (fewer nodes, fewer joins of the
// threads); sums in double.
Node layer_norm(ggml_context* c, const tensor::LayerNorm& n, ggml_tensor* x);
// x + y + bias, bias (ne0) repeated over the rows, as one node.
Node add_with_bias(ggml_context* c, ggml_tensor* x, ggml_tensor* y, ggml_tensor* bias);

// x + y (+ bias, repeated over the rows) and the layer normalisation of that
// sum, as one node: the sum as add_with_bias makes it, its norm as
// layer_norm but for the rounding of the sums.
struct AddNorm {
  ggml_tensor* sum;
  ggml_tensor* normed;
};
Result<AddNorm, std::string> add_norm(ggml_context* c, ggml_tensor* x, ggml_tensor* y, ggml_tensor* bias,
                                      const tensor::LayerNorm& n);

// x: (B, H, t, 2t - 1) scores against relative positions t - 1 .. -(t - 1)
// -> (B, H, t, t), entry (i, j) = x[i][t - 1 - i + j]: the score of query i
// against the position i - j. One strided view and a copy; x must be
// contiguous.
Node rel_shift(ggml_context* c, ggml_tensor* x);

// N rows of P + N values: 0 where new position P + i may see key j
// (j <= P + i), minus infinity elsewhere.
std::vector<float> causal_mask(uint64_t new_positions, uint64_t past_positions);

// hidden (B, T, D) -> the head's scores at position T - 1 of every batch
// row, (B, out). Read them with tensor::get_f32 once the graph ran.
Node last_step_logits(ggml_context* c, ggml_tensor* hidden, const tensor::Linear& head);

}  // namespace brindlemark::layers
