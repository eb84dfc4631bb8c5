/*
 * Loads the conformer encoder's weights and builds its forward pass as ggml nodes, which hold no
 * values until the caller's graph runs. load_granite_encoder() reads the projections and the
 * blocks and stores the relative distance table. granite_encoder_forward() takes a distance table
 * and a block mask as tensors the caller supplies; encoder_block_bias() computes the mask values
 * for a given frame count. Attention sees only fixed runs of frames, while the convolution works
 * across their borders.
 */
#include <spdlog/fmt/fmt.h>

#include <algorithm>
#include <cmath>

#include "asr/granite/network.h"
#include "asr/granite/try.h"

namespace brindlemark {

namespace {

using granite_detail::take;
using tensor::WeightStore;

constexpr float kEncoderNormEps = 1e-5f;
// Finite rather than minus infinity: rows of padding are masked in full, and a softmax over
// nothing but minus infinity would give NaN.
constexpr float kMasked = -1e9f;

Result<ggml_tensor*, std::string> feed_forward(ggml_context* c, const GraniteFeedForward& f, ggml_tensor* x) {
  return f.ff.forward(c, tensor::apply(c, f.pre_norm, x));
}

// Attention within blocks of C frames. The learned position scores are worked out here and handed
// to layers::attention() in its mask argument, joined with block_mask, which must broadcast over
// the H heads.
Result<ggml_tensor*, std::string> block_attention(ggml_context* c, const GraniteBlockAttention& a, ggml_tensor* x,
                                                  ggml_tensor* distances, ggml_tensor* block_mask) {
  const int64_t T = x->ne[1], C = a.context, H = a.heads, d = a.dim_head, inner = H * d;
  // Rounds up to whole blocks: 450 frames with C = 200 give nb = 3, so 150 zero rows are appended
  // and dropped again at the end.
  const int64_t nb = (T + C - 1) / C;
  ggml_tensor* h = tensor::apply(c, a.pre_norm, x);
  if (nb * C > T) h = ggml_pad_ext(c, h, 0, 0, 0, int(nb * C - T), 0, 0, 0, 0);
  // One product over all nb x C rows, then regrouped into blocks.
  ggml_tensor* q = ggml_reshape_3d(c, ggml_mul_mat(c, a.to_q.weight, h), inner, C, nb);
  // Each row holds the keys first, then the values, so the two views differ only by an offset of
  // inner elements.
  ggml_tensor* kv = ggml_reshape_3d(c, ggml_mul_mat(c, a.to_kv.weight, h), 2 * inner, C, nb);
  ggml_tensor* keys = ggml_view_3d(c, kv, inner, C, nb, kv->nb[1], kv->nb[2], 0);
  ggml_tensor* values = ggml_view_3d(c, kv, inner, C, nb, kv->nb[1], kv->nb[2], size_t(inner) * kv->nb[0]);
  GRANITE_NODE(qh, layers::split_heads(c, q, H));  // (nb, H, C, d)
  GRANITE_NODE(kh, layers::split_heads(c, keys, H));
  GRANITE_NODE(vh, layers::split_heads(c, values, H));
  const double scale = 1.0 / std::sqrt(double(d));

  // Position scores as one product batched over the query position i:
  // E (i, j, d) against q regrouped to (i, nb x H, d).
  ggml_tensor* e = ggml_get_rows(c, a.rel_pos_emb, distances);      // (C x C, d)
  e = ggml_reshape_3d(c, e, d, C, C);                               // ne [d, j, i]
  // ggml_permute() names where each source axis goes: [d, C, H, nb] becomes [d, H, nb, C]. With
  // the query position outermost, as in e, each query frame meets its own C distance vectors.
  ggml_tensor* qq = ggml_cont(c, ggml_permute(c, qh, 0, 3, 1, 2));  // ne [d, H, nb, i]
  qq = ggml_reshape_3d(c, qq, d, H * nb, C);
  ggml_tensor* pos = ggml_mul_mat(c, e, qq);  // ne [j, H x nb, i]
  pos = ggml_reshape_4d(c, pos, C, H, nb, C);
  pos = ggml_cont(c, ggml_permute(c, pos, 0, 2, 3, 1));  // ne [j, i, H, nb]
  // The same 1/sqrt(d) as the content scores, so both parts weigh alike; the mask is added after
  // the scaling to keep its full size.
  pos = ggml_add(c, ggml_scale(c, pos, float(scale)), block_mask);

  GRANITE_NODE(att, layers::attention(c, qh, kh, vh, scale, pos));  // (nb, H, C, d)
  GRANITE_NODE(merged, layers::merge_heads(c, att));                // (nb, C, inner)
  merged = ggml_reshape_2d(c, merged, inner, nb * C);
  merged = ggml_view_2d(c, merged, inner, T, merged->nb[1], 0);
  return tensor::apply(c, a.to_out, merged);
}

}  // namespace

// Entry (i, j) is the embedding row for distance i - j, with distance 0 at row m. For C = 3 and m
// = 5 the rows are 5 4 3, 6 5 4 and 7 6 5. C - 1 must not exceed m, or an index leaves the 2m + 1
// embedding rows.
std::vector<uint32_t> relative_distance_table(uint64_t C, uint64_t m) {
  std::vector<uint32_t> r(size_t(C * C));
  const int64_t c = int64_t(C);
  for (int64_t i = 0; i < c; ++i)
    for (int64_t j = 0; j < c; ++j) r[size_t(i * c + j)] = uint32_t(std::clamp(i - j, -c, c) + int64_t(m));
  return r;
}

// Only the real x real corner is open, so padding is shut out both as query and as key.
std::vector<float> block_attention_mask(uint64_t C, uint64_t real) {
  std::vector<float> m(size_t(C * C), kMasked);
  for (uint64_t i = 0; i < real && i < C; ++i)
    for (uint64_t j = 0; j < real && j < C; ++j) m[size_t(i * C + j)] = 0.0f;
  return m;
}

// Padding can occur only in the last block, so the others stay zero. With T = 450 and C = 200 the
// third block opens its first 50 rows and columns; T = 400 masks nothing.
std::vector<float> encoder_block_bias(uint64_t C, uint64_t T) {
  const uint64_t nb = (T + C - 1) / C, r = T % C;
  std::vector<float> out(size_t(nb * C * C), 0.0f);
  if (r > 0 && nb > 0) {
    const std::vector<float> last = block_attention_mask(C, r);
    std::copy(last.begin(), last.end(), out.begin() + ptrdiff_t((nb - 1) * C * C));
  }
  return out;
}

// For k of 1 or more the two sides sum to k - 1, which keeps the frame count: k = 15 gives 7 and
// 7, k = 4 gives 2 and 1.
std::pair<uint64_t, uint64_t> conv_padding(uint64_t k) {
  const uint64_t half = k / 2;
  return {half, k % 2 == 0 ? (half > 0 ? half - 1 : 0) : half};
}

Result<GraniteFeedForward, std::string> load_granite_feed_forward(const WeightStore& w, int64_t width, int64_t mult) {
  GraniteFeedForward f;
  GRANITE_TRY(take(tensor::load_layer_norm(w.at("pre_norm"), width, kEncoderNormEps), f.pre_norm));
  f.ff.activation = layers::Activation::Silu;
  GRANITE_TRY(take(tensor::load_linear(w.at("up_proj"), width, width * mult, true), f.ff.linear1));
  GRANITE_TRY(take(tensor::load_linear(w.at("down_proj"), width * mult, width, true), f.ff.linear2));
  return f;
}

Result<GraniteConformerBlock, std::string> load_granite_conformer_block(const GraniteEncoderConfig& c,
                                                                        const WeightStore& enc, uint64_t i) {
  const WeightStore w = enc.at("layers").at(std::to_string(i));
  const int64_t hid = int64_t(c.hidden_dim), inner_a = int64_t(c.num_heads * c.dim_head),
                inner_c = int64_t(c.hidden_dim * c.conv_expansion_factor);
  GraniteConformerBlock b;
  GRANITE_TRY(take(load_granite_feed_forward(w.at("ff1"), hid, int64_t(c.feedforward_mult)), b.ff1));

  const WeightStore att = w.at("attn");
  GraniteBlockAttention& a = b.attn;
  a.heads = int64_t(c.num_heads);
  a.dim_head = int64_t(c.dim_head);
  a.context = int64_t(c.context_size);
  a.max_pos_emb = int64_t(c.max_pos_emb);
  GRANITE_TRY(take(tensor::load_layer_norm(att.at("pre_norm"), hid, kEncoderNormEps), a.pre_norm));
  GRANITE_TRY(take(tensor::load_linear(att.at("to_q"), hid, inner_a, false), a.to_q));
  GRANITE_TRY(take(tensor::load_linear(att.at("to_kv"), hid, 2 * inner_a, false), a.to_kv));
  GRANITE_TRY(take(tensor::load_linear(att.at("to_out"), inner_a, hid, true), a.to_out));
  // One row for each distance from -max_pos_emb to max_pos_emb, hence the odd count;
  // relative_distance_table() puts distance 0 in the middle row.
  GRANITE_TRY(
      take(tensor::load_embedding(att.at("rel_pos_emb"), int64_t(2 * c.max_pos_emb + 1), a.dim_head), a.rel_pos_emb));

  const WeightStore conv = w.at("conv");
  GraniteConvModule& m = b.conv;
  GRANITE_TRY(take(tensor::load_layer_norm(conv.at("norm"), hid, kEncoderNormEps), m.norm));
  // Twice inner_c, because the gated linear unit in granite_conv_forward() halves the width.
  GRANITE_TRY(take(layers::load_pointwise_conv(conv.at("up_conv"), hid, 2 * inner_c), m.up_conv));
  const auto [left, right] = conv_padding(c.conv_kernel_size);
  m.depth_conv.pad_left = left;
  m.depth_conv.pad_right = right;
  GRANITE_TRY(
      take(conv.at("depth_conv")
               .at("conv")
               .get_as("weight", {uint64_t(inner_c), 1, c.conv_kernel_size}, {uint64_t(inner_c), c.conv_kernel_size}),
           m.depth_conv.kernel));
  GRANITE_TRY(take(layers::BatchNorm::load(conv.at("batch_norm"), inner_c), m.batch_norm));
  GRANITE_TRY(take(layers::load_pointwise_conv(conv.at("down_conv"), inner_c, hid), m.down_conv));

  GRANITE_TRY(take(load_granite_feed_forward(w.at("ff2"), hid, int64_t(c.feedforward_mult)), b.ff2));
  GRANITE_TRY(take(tensor::load_layer_norm(w.at("post_norm"), hid, kEncoderNormEps), b.post_norm));
  return b;
}

Result<GraniteEncoder, std::string> load_granite_encoder(const GraniteEncoderConfig& c, const WeightStore& w) {
  GraniteEncoder e;
  const int64_t hid = int64_t(c.hidden_dim);
  GRANITE_TRY(take(tensor::load_linear(w.at("input_linear"), int64_t(c.input_dim), hid, true), e.input_linear));
  for (uint64_t i = 0; i < c.num_layers; ++i) {
    GraniteConformerBlock b;
    GRANITE_TRY(take(load_granite_conformer_block(c, w, i), b));
    e.layers.push_back(std::move(b));
  }
  GRANITE_TRY(take(tensor::load_linear(w.at("out"), hid, int64_t(c.output_dim), true), e.out));
  GRANITE_TRY(take(tensor::load_linear(w.at("out_mid"), int64_t(c.output_dim), hid, true), e.out_mid));
  const std::vector<uint32_t> r = relative_distance_table(c.context_size, c.max_pos_emb);
  e.distances.assign(r.begin(), r.end());
  e.context = int64_t(c.context_size);
  return e;
}

Result<ggml_tensor*, std::string> granite_conv_forward(ggml_context* c, const GraniteConvModule& m, ggml_tensor* x) {
  const int64_t T = x->ne[1];
  ggml_tensor* y = tensor::apply(c, m.up_conv, tensor::apply(c, m.norm, x));
  GRANITE_NODE(g, layers::glu(c, y));  // (1, T, inner)
  const int64_t inner = g->ne[0], K = m.depth_conv.kernel->ne[0];
  if (m.depth_conv.kernel->ne[1] != inner || int64_t(m.depth_conv.pad_left + m.depth_conv.pad_right) != K - 1)
    return Err(fmt::format("depthwise convolution of {} channels and {} taps applied to {} channels",
                           m.depth_conv.kernel->ne[1], K, inner));
  // Channels first and zero-padded in time; the convolution's output
  // comes back frame-major, as the rest of the module wants it.
  ggml_tensor* cf = ggml_cont(c, ggml_transpose(c, g));  // (1, inner, T)
  cf = ggml_pad_ext(c, cf, int(m.depth_conv.pad_left), int(m.depth_conv.pad_right), 0, 0, 0, 0, 0, 0);
  // ggml_ssm_conv() wants [T + K - 1, channels, sequences] and slides each channel's own taps
  // along it: 100 frames with 15 taps are 114 padded samples and 100 outputs.
  cf = ggml_reshape_3d(c, cf, T + K - 1, inner, 1);
  ggml_tensor* dw = ggml_reshape_2d(c, ggml_ssm_conv(c, cf, m.depth_conv.kernel), inner, T);  // (1, T, inner)
  // At inference batch normalisation is a fixed scale and shift per channel; the added axis of 1
  // broadcasts them over the frames.
  ggml_tensor* scale = ggml_reshape_2d(c, m.batch_norm.scale, inner, 1);
  ggml_tensor* shift = ggml_reshape_2d(c, m.batch_norm.shift, inner, 1);
  ggml_tensor* act = ggml_silu(c, ggml_add(c, ggml_mul(c, dw, scale), shift));
  return tensor::apply(c, m.down_conv, act);
}

// Returns the hidden rows after the last block, not the scores of e.out. Each block adds its four
// branches to x in turn, the feed-forward ones at half weight, then normalises the sum.
Result<ggml_tensor*, std::string> granite_encoder_forward(ggml_context* c, const GraniteEncoder& e, ggml_tensor* x,
                                                          ggml_tensor* distances, ggml_tensor* block_mask) {
  if (x->ne[0] != e.input_linear.in)
    return Err(fmt::format("encoder input rows of {} values, expected {}", x->ne[0], e.input_linear.in));
  x = tensor::apply(c, e.input_linear, x);
  const size_t mid = e.layers.size() / 2;
  for (size_t b = 0; b < e.layers.size(); ++b) {
    const GraniteConformerBlock& l = e.layers[b];
    GRANITE_NODE(f1, feed_forward(c, l.ff1, x));
    x = ggml_add(c, x, ggml_scale(c, f1, 0.5f));
    GRANITE_NODE(at, block_attention(c, l.attn, x, distances, block_mask));
    x = ggml_add(c, x, at);
    GRANITE_NODE(cv, granite_conv_forward(c, l.conv, x));
    x = ggml_add(c, x, cv);
    GRANITE_NODE(f2, feed_forward(c, l.ff2, x));
    x = ggml_add(c, x, ggml_scale(c, f2, 0.5f));
    x = tensor::apply(c, l.post_norm, x);
    // Halfway up, the per-frame output distribution is projected back to the hidden width and
    // added to x. With 16 layers this follows the block at b = 7; with one layer mid is 0 and it
    // is skipped.
    if (b + 1 == mid) {
      ggml_tensor* dist = ggml_soft_max(c, tensor::apply(c, e.out, x));
      x = ggml_add(c, x, tensor::apply(c, e.out_mid, dist));
    }
  }
  return x;
}

}  // namespace brindlemark
