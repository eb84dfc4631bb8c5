// The columns of a 1-D convolution as one custom node. ggml's im2col hands
// the input channels out to the threads in turn, so every output row is
// written by all of them a few values each and the cache lines bounce
// between the cores; here each thread writes whole rows of its own.
#include <spdlog/fmt/fmt.h>

#include <algorithm>
#include <cstdint>

#include "asr/ggml/layers.h"
#include "asr/ggml/run_queue.h"

namespace brindlemark::layers {

namespace {

// Kernel, stride and padding, 16 bits each, and the layout, packed into the
// node's user pointer.
struct ColumnParams {
  int64_t kernel, stride, padding;
  bool channels_inner;
  void* pack() const {
    return reinterpret_cast<void*>(uintptr_t(kernel | stride << 16 | padding << 32 | int64_t(channels_inner) << 48));
  }
  static ColumnParams unpack(void* p) {
    const auto v = int64_t(reinterpret_cast<uintptr_t>(p));
    return {v & 0xffff, (v >> 16) & 0xffff, (v >> 32) & 0xffff, ((v >> 48) & 1) != 0};
  }
};

void conv_columns_task(ggml_tensor* dst, int /*ith*/, int nth, void* userdata) {
  const ColumnParams p = ColumnParams::unpack(userdata);
  const ggml_tensor* x = dst->src[0];
  const int64_t K = p.kernel, rows = dst->ne[1], width = dst->ne[0];
  const int64_t C = p.channels_inner ? x->ne[0] : x->ne[1], T = p.channels_inner ? x->ne[1] : x->ne[0];
  const auto* in = static_cast<const float*>(x->data);
  share_items(dst, nth, rows, [&](int64_t from, int64_t to) {
    for (int64_t o = from; o < to; ++o) {
      float* out = static_cast<float*>(dst->data) + o * width;
      const int64_t t0 = o * p.stride - p.padding;
      for (int64_t k = 0; k < K; ++k) {
        const int64_t t = t0 + k;
        if (t < 0 || t >= T) {
          for (int64_t c = 0; c < C; ++c) out[c * K + k] = 0.0f;
        } else if (p.channels_inner) {
          const float* src = in + t * C;
          for (int64_t c = 0; c < C; ++c) out[c * K + k] = src[c];
        } else {
          for (int64_t c = 0; c < C; ++c) out[c * K + k] = in[c * T + t];
        }
      }
    }
  });
}

}  // namespace

Node conv_columns(ggml_context* c, ggml_tensor* x, const tensor::Conv1d& conv, bool channels_inner) {
  const int64_t C = channels_inner ? x->ne[0] : x->ne[1], T = channels_inner ? x->ne[1] : x->ne[0];
  if (x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x) || x->ne[2] != 1 || x->ne[3] != 1 || C != conv.in ||
      conv.kernel < 1 || conv.kernel > 0xffff || conv.stride < 1 || conv.stride > 0xffff || conv.padding < 0 ||
      conv.padding > 0xffff || tensor::conv_out_len(conv, T) < 1)
    return Err(
        fmt::format("convolution over {} channels and {} steps applied to [{}, {}]", conv.in, T, x->ne[1], x->ne[0]));
  const ColumnParams p{conv.kernel, conv.stride, conv.padding, channels_inner};
  ggml_tensor* out = ggml_custom_4d(c, GGML_TYPE_F32, C * conv.kernel, tensor::conv_out_len(conv, T), 1, 1, &x, 1,
                                    conv_columns_task, GGML_N_TASKS_MAX, p.pack());
  return ggml_set_name(out, "conv_columns");
}

}  // namespace brindlemark::layers
