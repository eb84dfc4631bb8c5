// Graph nodes for a decoding step of one new position, where every weight
// matrix is read once for one vector: each node is a matrix-vector product
// with the work around it done in the same pass (the layer norm of its
// input, merging the heads of an attention, the bias, the activation, the
// residual, writing keys and values into the cache), or the attention of
// one query over a cache. A step is then 8 nodes per layer, and every node
// ends in one join of the threads where ggml's own nodes need two to three
// each (and one more per head in the attention products).
//
// Rows and key blocks are handed out to the threads in small chunks, so a
// thread that loses its core for a while leaves its remaining chunks to the
// others instead of stalling the node.
//
//   whisper::StepOps ops;                                   // outlives the run
//   ggml_tensor* h = ops.product(c, {.x = x, .norm = &ln}, {{&fc1}}, whisper::Epilogue::Gelu);
//   ggml_tensor* parts = ops.attend(c, q, keys, values, positions);
//   ggml_tensor* o = ops.product(c, {.x = parts, .merge_heads = H}, {{&out_proj}}, Epilogue::Residual, x);
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <vector>

#include "asr/ggml/tensor.h"

namespace brindlemark::whisper {

// The input vector of a product: x as it is, its layer norm, or the
// per-chunk partial attention results of `attend` merged into one vector
// of heads x head size.
struct ProductInput {
  ggml_tensor* x = nullptr;
  const tensor::LayerNorm* norm = nullptr;
  int64_t merge_heads = 0;
};

// One weight matrix (out, in) of a product, with its bias (or none), a
// factor applied after the bias and where its rows go: by default into the
// node's own output, in order; otherwise row r goes to byte
// offset + (r % group) * stride + (r / group) * group_stride of `tensor`.
struct ProductPart {
  const tensor::Linear* linear = nullptr;
  float scale = 1.0f;
  ggml_tensor* tensor = nullptr;
  size_t offset = 0;
  int64_t group = 0;
  size_t stride = 0;
  size_t group_stride = 0;
};

enum class Epilogue : uint8_t { None, Gelu, Residual };

class StepOps {
 public:
  StepOps() = default;
  StepOps(const StepOps&) = delete;
  StepOps& operator=(const StepOps&) = delete;

  // y = epilogue(scale * (W in + b)) over the parts' rows, in order; the
  // node's output holds the rows of the parts that go nowhere else (the
  // first of them, at least). Residual adds `residual` (same length as the
  // output) as x + (W in + b).
  ggml_tensor* product(ggml_context* c, const ProductInput& in, std::initializer_list<ProductPart> parts,
                       Epilogue epilogue = Epilogue::None, ggml_tensor* residual = nullptr);

  // One query per head, q [hd * H], against the first `positions` keys
  // [hd, >= positions, H] and values, either one row per key like the keys
  // or transposed, [>= positions, hd, H]; keys are taken as already scaled. Returns the partial results of
  // blocks of keys, [2 + hd, blocks, H], for a product's merge_heads input.
  ggml_tensor* attend(ggml_context* c, ggml_tensor* q, ggml_tensor* keys, ggml_tensor* values, int64_t positions);

  // Multiply-adds of the nodes made so far (for the thread count).
  double work() const { return work_; }

  struct Product;
  struct Attention;

 private:
  std::deque<Product> products_;
  std::deque<Attention> attentions_;
  double work_ = 0;
};

struct StepOps::Product {
  ProductInput in;
  std::vector<ProductPart> parts;
  std::vector<int64_t> out_offset;  // per part, in the node's output
  int64_t in_size = 0;
  Epilogue epilogue = Epilogue::None;
  ggml_tensor* residual = nullptr;
  std::atomic<int64_t> next{0};
};

struct StepOps::Attention {
  ggml_tensor *q = nullptr, *keys = nullptr, *values = nullptr;
  int64_t positions = 0, heads = 0, head_size = 0, block = 0, blocks = 0;
  std::atomic<int64_t> next{0};
};

// Weight matrices per product (at most; more are left out).
inline constexpr size_t kMaxProductParts = 3;
// Keys per block of `attend` (at most).
inline constexpr int64_t kKeyBlock = 128;

}  // namespace brindlemark::whisper
