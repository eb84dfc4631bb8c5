/*
 * Loads the speech network's weights by tensor name and runs the network as ggml graphs in three
 * passes. encode turns mel frames into encoder states and their projection, make_cache turns that
 * projection into cross-attention keys and values for each decoder layer, and forward decodes
 * tokens while appending self-attention keys and values to the same cache. Tensors that must
 * outlive a graph sit in arenas owned by the weights, the encoder result or the cache. Helpers
 * pass errors up as strings, so a failed graph build returns before that graph runs.
 */
#include "asr/cohere/network.h"

#include <spdlog/fmt/fmt.h>

#include <cmath>

namespace brindlemark::cohere {

namespace {

using tensor::WeightStore;

template <class T>
using R = Result<T, std::string>;

// Evaluates the expression once, then either returns its error from the enclosing function or
// moves the value into dst, which stays untouched on failure. The enclosing function must return a
// Result with a string error. Commas in the expression must sit inside parentheses, since braces
// alone don't shield them from the macro.
#define TRY_SET(dst, expr)                          \
  do {                                              \
    auto tmp_ = (expr);                             \
    if (!tmp_) return Err(std::move(tmp_).error()); \
    (dst) = std::move(*tmp_);                       \
  } while (0)

constexpr float kNormEps = 1e-5f;

// The bias is stored as a flat list of channels but loaded as (1, channels, 1, 1), so that adding
// it broadcasts one value per channel over the time and feature axes.
R<SubsamplingConv> load_subsampling_conv(const WeightStore& w, uint64_t channels, uint64_t index, uint64_t per_group,
                                         uint64_t kernel) {
  const WeightStore conv = w.at(fmt::format("conv.{}", index));
  SubsamplingConv s;
  TRY_SET(s.kernel, conv.get("weight", {channels, per_group, kernel, kernel}));
  TRY_SET(s.bias, conv.get_as("bias", {channels}, {1, channels, 1, 1}));
  return s;
}

// A 1x1 convolution is the same as a matrix product over the channels, so the two trailing unit
// axes are dropped and separable_stage can use ggml_mul_mat.
R<SubsamplingPointwise> load_subsampling_pointwise(const WeightStore& w, uint64_t channels, uint64_t index) {
  const WeightStore conv = w.at(fmt::format("conv.{}", index));
  SubsamplingPointwise s;
  TRY_SET(s.matrix, conv.get_as("weight", {channels, channels, 1, 1}, {channels, channels}));
  TRY_SET(s.bias, conv.get_as("bias", {channels}, {1, channels, 1}));
  return s;
}

// The tensor names are parameters because the encoder calls the two linear layers linear1 and
// linear2 while the decoder calls them dense_in and dense_out. The activation differs too: SiLU
// there, ReLU here in the decoder.
R<layers::FeedForward> load_feed_forward(const WeightStore& layer, int64_t d, int64_t f, std::string_view name,
                                         layers::Activation activation, std::string_view first,
                                         std::string_view second) {
  const WeightStore w = layer.at(name);
  layers::FeedForward ff;
  ff.activation = activation;
  TRY_SET(ff.linear1, tensor::load_linear(w.at(first), d, f, true));
  TRY_SET(ff.linear2, tensor::load_linear(w.at(second), f, d, true));
  return ff;
}

// The four projections keep the full width h. The head count changes no tensor shape; it matters
// only when the graph splits the rows into heads.
R<CohereAttention> load_cohere_attention(const WeightStore& w, int64_t h, int64_t heads) {
  CohereAttention a;
  a.heads = heads;
  TRY_SET(a.query_net, tensor::load_linear(w.at("query_net"), h, h, true));
  TRY_SET(a.key_net, tensor::load_linear(w.at("key_net"), h, h, true));
  TRY_SET(a.value_net, tensor::load_linear(w.at("value_net"), h, h, true));
  TRY_SET(a.out_projection, tensor::load_linear(w.at("out_projection"), h, h, true));
  return a;
}

// forward uses the first sub-layer for self-attention, the second for attention to the encoder's
// memory and the third as the feed-forward block, each after the norm of the same number.
R<CohereDecoderLayer> load_cohere_decoder_layer(const WeightStore& w, uint64_t index, int64_t h, int64_t inner,
                                                int64_t heads) {
  const WeightStore l = w.at(fmt::format("layers.{}", index));
  CohereDecoderLayer d;
  TRY_SET(d.layer_norm_1, tensor::load_layer_norm(l.at("layer_norm_1"), h, kNormEps));
  TRY_SET(d.first_sub_layer, load_cohere_attention(l.at("first_sub_layer"), h, heads));
  TRY_SET(d.layer_norm_2, tensor::load_layer_norm(l.at("layer_norm_2"), h, kNormEps));
  TRY_SET(d.second_sub_layer, load_cohere_attention(l.at("second_sub_layer"), h, heads));
  TRY_SET(d.layer_norm_3, tensor::load_layer_norm(l.at("layer_norm_3"), h, kNormEps));
  TRY_SET(d.third_sub_layer,
          load_feed_forward(l, h, inner, "third_sub_layer", layers::Activation::Relu, "dense_in", "dense_out"));
  return d;
}

// Node budgets for the graphs, growing with the layer count: two encoder layers give 512 + 512 =
// 1024. Raise them when a layer gains more operations than its share covers.
size_t encoder_nodes(size_t layers) { return 512 + 256 * layers; }
size_t decoder_nodes(size_t layers) { return 256 + 128 * layers; }

// The stem's stride-2 convolution over one input channel: im2col in f32 and
// one matrix product. x: (1, 1, T, F) -> (1, C, T1, F1).
ggml_tensor* stem_conv(ggml_context* c, const SubsamplingConv& s, ggml_tensor* x) {
  // Each output position becomes a column of the 9 inputs under the 3x3 kernel. Stride 2 with
  // padding 1 halves an axis and rounds up, so 100 frames give 50 and 25 give 13.
  ggml_tensor* cols = ggml_im2col(c, s.kernel, x, 2, 2, 1, 1, 1, 1, true, GGML_TYPE_F32);  // [9, F1, T1, 1]
  const int64_t w = cols->ne[1], h = cols->ne[2];
  ggml_tensor* k = ggml_reshape_2d(c, s.kernel, s.kernel->ne[0] * s.kernel->ne[1] * s.kernel->ne[2], s.kernel->ne[3]);
  // Passing the columns first makes the position the fastest axis of the product, so the reshape
  // below restores the image layout without a transpose.
  ggml_tensor* y = ggml_mul_mat(c, ggml_reshape_2d(c, cols, cols->ne[0], w * h), k);  // [F1 * T1, C]
  y = ggml_reshape_4d(c, y, w, h, s.kernel->ne[3], 1);
  return ggml_relu(c, ggml_add(c, y, s.bias));
}

// Depthwise stride-2 convolution, then the channel matrix over every
// time-feature position, then ReLU. x: (1, C, T, F) -> (1, C, T2, F2).
ggml_tensor* separable_stage(ggml_context* c, const SubsamplingConv& dw, const SubsamplingPointwise& pw,
                             ggml_tensor* x) {
  ggml_tensor* y = ggml_add(c, ggml_conv_2d_dw_direct(c, dw.kernel, x, 2, 2, 1, 1, 1, 1), dw.bias);
  const int64_t w = y->ne[0], h = y->ne[1], ch = y->ne[2];
  // ggml_mul_mat sums over the first axis, so the channels must come first. The copy is needed
  // because it refuses a transposed view as its first operand.
  ggml_tensor* cols = ggml_cont(c, ggml_transpose(c, ggml_reshape_2d(c, y, w * h, ch)));  // [C, W * H]
  ggml_tensor* z = ggml_add(c, ggml_mul_mat(c, cols, pw.matrix), pw.bias);                // [W * H, C]
  return ggml_relu(c, ggml_reshape_4d(c, z, w, h, ch, 1));
}

// Self-attention with relative positions: the score of a query q is (q + u) times the key plus (q
// + v) times the projected position row, both divided by sqrt(d_k). The position part enters
// attention through its mask argument. No other mask is added, so a frame also attends to later
// frames.
R<ggml_tensor*> rel_pos_attention(ggml_context* c, const CohereRelPosAttention& a, ggml_tensor* h, ggml_tensor* table) {
  ggml_tensor *q, *k, *v, *p;
  TRY_SET(q, layers::split_heads(c, tensor::apply(c, a.linear_q, h), a.heads));
  TRY_SET(k, layers::split_heads(c, tensor::apply(c, a.linear_k, h), a.heads));
  TRY_SET(v, layers::split_heads(c, tensor::apply(c, a.linear_v, h), a.heads));
  TRY_SET(p, layers::split_heads(c, tensor::apply(c, a.linear_pos, table), a.heads));  // [d_k, R, H]
  // The first axis of q is the width of one head, not of the model: a head width of 64 gives a
  // factor of 0.125.
  const double s = 1.0 / std::sqrt(double(q->ne[0]));
  ggml_tensor* bd = ggml_mul_mat(c, p, ggml_add(c, q, a.pos_bias_v));  // [R, T, H]
  // Each query has R = 2T - 1 scores here, one per relative offset. The shift lines them up with
  // the key frames, so they can be added to the content scores.
  TRY_SET(bd, layers::rel_shift(c, bd));
  bd = ggml_scale(c, bd, float(s));
  ggml_tensor* o;
  TRY_SET(o, layers::attention(c, ggml_add(c, q, a.pos_bias_u), k, v, s, bd));
  ggml_tensor* merged;
  TRY_SET(merged, layers::merge_heads(c, o));
  return tensor::apply(c, a.linear_out, merged);
}

// Mixes neighbouring frames within each channel, between two channel projections. The residual is
// added by conformer_layer, so the result must have the shape of h.
R<ggml_tensor*> conv_module(ggml_context* c, const CohereConvModule& m, ggml_tensor* h) {
  ggml_tensor* x;
  TRY_SET(x, layers::glu(c, tensor::apply(c, m.pointwise_conv1, h)));  // [D, T]
  // The depthwise convolution runs along the first ggml axis, which must therefore be time; the
  // second transpose puts the channels back in front for the last projection.
  x = ggml_cont(c, ggml_transpose(c, x));                              // [T, D]
  TRY_SET(x, layers::padded_conv1d(c, m.depthwise_conv, x));
  TRY_SET(x, m.batch_norm.forward(c, x));
  x = ggml_cont(c, ggml_transpose(c, ggml_silu(c, x)));
  return tensor::apply(c, m.pointwise_conv2, x);
}

// Each of the four branches normalises its own input and is added to the unnormalised running sum.
// The two feed-forward branches count half, one before attention and one after the convolution.
// The weights belong to this order, so the steps can't be swapped.
R<ggml_tensor*> conformer_layer(ggml_context* c, const CohereConformerLayer& l, ggml_tensor* x, ggml_tensor* table) {
  ggml_tensor* y;
  TRY_SET(y, l.feed_forward1.forward(c, tensor::apply(c, l.norm_feed_forward1, x)));
  x = ggml_add(c, x, ggml_scale(c, y, 0.5f));
  TRY_SET(y, rel_pos_attention(c, l.self_attn, tensor::apply(c, l.norm_self_att, x), table));
  x = ggml_add(c, x, y);
  TRY_SET(y, conv_module(c, l.conv, tensor::apply(c, l.norm_conv, x)));
  x = ggml_add(c, x, y);
  TRY_SET(y, l.feed_forward2.forward(c, tensor::apply(c, l.norm_feed_forward2, x)));
  x = ggml_add(c, x, ggml_scale(c, y, 0.5f));
  return tensor::apply(c, l.norm_out, x);
}

// (1, heads, T, d) keys and values of `source` (hidden, T).
struct KeyValues {
  ggml_tensor* keys;
  ggml_tensor* values;
};
// Serves both kinds of decoder attention: forward passes the decoder's own normalised states,
// make_cache the encoder's memory.
R<KeyValues> key_values(ggml_context* c, const CohereAttention& a, ggml_tensor* source) {
  KeyValues kv{};
  TRY_SET(kv.keys, layers::split_heads(c, tensor::apply(c, a.key_net, source), a.heads));
  TRY_SET(kv.values, layers::split_heads(c, tensor::apply(c, a.value_net, source), a.heads));
  return kv;
}

// Only the query is computed from x. Keys and values arrive already projected and split into
// heads, which lets the caller hand in cached ones. A null mask hides no position.
R<ggml_tensor*> attend(ggml_context* c, const CohereAttention& a, ggml_tensor* x, ggml_tensor* keys,
                       ggml_tensor* values, ggml_tensor* mask) {
  ggml_tensor* q;
  TRY_SET(q, layers::split_heads(c, tensor::apply(c, a.query_net, x), a.heads));
  ggml_tensor* o;
  TRY_SET(o, layers::attention(c, q, keys, values, 1.0 / std::sqrt(double(q->ne[0])), mask));
  ggml_tensor* merged;
  TRY_SET(merged, layers::merge_heads(c, o));
  return tensor::apply(c, a.out_projection, merged);
}

}  // namespace

Result<CohereConformerLayer, std::string> load_conformer_layer(const WeightStore& w, const CohereEncoderConfig& c,
                                                               uint64_t index) {
  const WeightStore l = w.at(fmt::format("layers.{}", index));
  const WeightStore conv = l.at("conv");
  // The head width comes from an integer division, so n_heads must divide d_model: 1024 over 8
  // heads gives 128.
  const int64_t D = int64_t(c.d_model), H = int64_t(c.n_heads), dk = D / H;
  const int64_t F = D * int64_t(c.ff_expansion_factor), K = int64_t(c.conv_kernel_size);
  CohereConformerLayer x;
  TRY_SET(x.norm_feed_forward1, tensor::load_layer_norm(l.at("norm_feed_forward1"), D, kNormEps));
  TRY_SET(x.feed_forward1, load_feed_forward(l, D, F, "feed_forward1", layers::Activation::Silu, "linear1", "linear2"));
  TRY_SET(x.norm_self_att, tensor::load_layer_norm(l.at("norm_self_att"), D, kNormEps));
  const WeightStore att = l.at("self_attn");
  CohereRelPosAttention& a = x.self_attn;
  a.heads = H;
  TRY_SET(a.linear_q, tensor::load_linear(att.at("linear_q"), D, D, true));
  TRY_SET(a.linear_k, tensor::load_linear(att.at("linear_k"), D, D, true));
  TRY_SET(a.linear_v, tensor::load_linear(att.at("linear_v"), D, D, true));
  TRY_SET(a.linear_pos, tensor::load_linear(att.at("linear_pos"), D, D, false));
  TRY_SET(a.linear_out, tensor::load_linear(att.at("linear_out"), D, D, true));
  // Stored as (heads, d_k) and loaded with unit axes, so that one bias per head broadcasts over
  // the query frames in rel_pos_attention.
  TRY_SET(a.pos_bias_u, att.get_as("pos_bias_u", {uint64_t(H), uint64_t(dk)}, {1, uint64_t(H), 1, uint64_t(dk)}));
  TRY_SET(a.pos_bias_v, att.get_as("pos_bias_v", {uint64_t(H), uint64_t(dk)}, {1, uint64_t(H), 1, uint64_t(dk)}));
  TRY_SET(x.norm_conv, tensor::load_layer_norm(l.at("norm_conv"), D, kNormEps));
  // The output is twice as wide because the gated linear unit in conv_module uses half of it as a
  // gate and returns D channels.
  TRY_SET(x.conv.pointwise_conv1, layers::load_pointwise_conv(conv.at("pointwise_conv1"), D, 2 * D));
  // Equal padding on both sides keeps the frame count for an odd kernel: K = 9 pads 4 and 4, and T
  // + 8 - 9 + 1 = T. An even K would lose a frame, and the residual sum in conformer_layer would
  // no longer fit.
  const uint64_t pad = uint64_t(K - 1) / 2;
  TRY_SET(x.conv.depthwise_conv, layers::DepthwiseConv::load(conv.at("depthwise_conv"), D, K, true, pad, pad));
  TRY_SET(x.conv.batch_norm, layers::BatchNorm::load(conv.at("batch_norm"), D));
  TRY_SET(x.conv.pointwise_conv2, layers::load_pointwise_conv(conv.at("pointwise_conv2"), D, D));
  TRY_SET(x.norm_feed_forward2, tensor::load_layer_norm(l.at("norm_feed_forward2"), D, kNormEps));
  TRY_SET(x.feed_forward2, load_feed_forward(l, D, F, "feed_forward2", layers::Activation::Silu, "linear1", "linear2"));
  TRY_SET(x.norm_out, tensor::load_layer_norm(l.at("norm_out"), D, kNormEps));
  return x;
}

Result<CohereEncoder, std::string> load_cohere_encoder(const CohereEncoderConfig& c, const WeightStore& w) {
  const WeightStore pre = w.at("pre_encode");
  const uint64_t C = c.subsampling_conv_channels;
  CohereEncoder e;
  // The indexes 0, 2, 3, 5 and 6 are part of the tensor names in the weights. encode applies the
  // loaded pieces in this same order.
  TRY_SET(e.stem, load_subsampling_conv(pre, C, 0, 1, 3));
  TRY_SET(e.depthwise1, load_subsampling_conv(pre, C, 2, 1, 3));
  TRY_SET(e.pointwise1, load_subsampling_pointwise(pre, C, 3));
  TRY_SET(e.depthwise2, load_subsampling_conv(pre, C, 5, 1, 3));
  TRY_SET(e.pointwise2, load_subsampling_pointwise(pre, C, 6));
  // The projection takes one frame's channels times its remaining feature bins: 128 bins with a
  // factor of 8 leave 16, times C. This division rounds down while the stem rounds up, so 100 bins
  // give 12 here but 13 there; encode compares the two before it reshapes.
  TRY_SET(e.out, tensor::load_linear(pre.at("out"), int64_t(C * (c.feat_in / c.subsampling_factor)), int64_t(c.d_model),
                                     true));
  for (uint64_t i = 0; i < c.n_layers; ++i) {
    auto layer = load_conformer_layer(w, c, i);
    if (!layer) return Err(std::move(layer).error());
    e.layers.push_back(std::move(*layer));
  }
  e.channels = int64_t(C);
  e.width = int64_t(c.d_model);
  return e;
}

// The class count sizes both the token table and the head, so an id chosen from the scores is a
// valid row of the table. The position table is read from the weights, unlike the encoder's, which
// relative_sinusoid_table computes.
Result<CohereDecoder, std::string> load_cohere_decoder(const DecoderConfig& c, uint64_t classes,
                                                       const WeightStore& decoder, const WeightStore& head) {
  const int64_t H = int64_t(c.hidden_size);
  const WeightStore inner = decoder.at("_decoder");
  const WeightStore emb = decoder.at("_embedding");
  CohereDecoder d;
  for (uint64_t i = 0; i < c.num_layers; ++i) {
    auto layer = load_cohere_decoder_layer(inner, i, H, int64_t(c.inner_size), int64_t(c.num_attention_heads));
    if (!layer) return Err(std::move(layer).error());
    d.layers.push_back(std::move(*layer));
  }
  TRY_SET(d.token_table, emb.get("token_embedding.weight", {classes, uint64_t(H)}));
  TRY_SET(d.position_table, emb.get("position_embedding.pos_enc", {c.max_sequence_length, uint64_t(H)}));
  TRY_SET(d.embedding_norm, tensor::load_layer_norm(emb.at("layer_norm"), H, kNormEps));
  TRY_SET(d.final_layer_norm, tensor::load_layer_norm(inner.at("final_layer_norm"), H, kNormEps));
  TRY_SET(d.head, tensor::load_linear(head, H, int64_t(classes), true));
  d.max_sequence_length = c.max_sequence_length;
  return d;
}

Result<CohereWeights, std::string> load_cohere_weights(const WeightStore& store, const CohereConfig& c) {
  CohereWeights w;
  TRY_SET(w.encoder, load_cohere_encoder(c.encoder, store.at("encoder")));
  TRY_SET(w.encoder_decoder_proj, tensor::load_linear(store.at("encoder_decoder_proj"), int64_t(c.encoder.d_model),
                                                      int64_t(c.transf_decoder.config_dict.hidden_size), true));
  TRY_SET(w.decoder, load_cohere_decoder(c.transf_decoder.config_dict, c.head.num_classes, store.at("transf_decoder"),
                                         store.at("log_softmax").at("mlp").at("layer0")));
  WeightStore finishing = store;
  // Comes after the tensor lookups above have succeeded. The arena is kept in the same struct as
  // the tensor pointers, so they move into the network together.
  TRY_SET(w.arena, finishing.finish());
  return w;
}

std::vector<float> relative_sinusoid_table(uint64_t frames, uint64_t d) {
  // At least one frame is required, because the unsigned subtraction would wrap at zero.
  const uint64_t rows = 2 * frames - 1;
  std::vector<float> t(size_t(rows * d), 0.0f);
  // The constant is the natural logarithm of 10000, so omega below equals 10000^(-2m / d). With d
  // = 4 the two frequencies are 1 and 0.01.
  const double step = 9.210340371976184 / double(d);
  for (uint64_t r = 0; r < rows; ++r) {
    // Signed arithmetic lets the offset fall below zero: three frames give the rows 2, 1, 0, -1,
    // -2.
    const double p = double(int64_t(frames) - 1 - int64_t(r));
    // The bound admits complete sine and cosine pairs only. With an odd d the last column keeps
    // its initial zero.
    for (uint64_t m = 0; 2 * m + 1 < d; ++m) {
      const double omega = std::exp(-2.0 * double(m) * step);
      t[size_t(r * d + 2 * m)] = float(std::sin(p * omega));
      t[size_t(r * d + 2 * m + 1)] = float(std::cos(p * omega));
    }
  }
  return t;
}

// Takes over the weights and copies from the configuration what the passes need. Both must
// describe the same model, since nothing is compared here. The one executor runs the graphs of all
// three passes.
CohereNetwork::CohereNetwork(CohereWeights weights, const CohereConfig& config, unsigned threads)
    : w_(std::move(weights)),
      enc_(config.encoder),
      hidden_(int64_t(config.transf_decoder.config_dict.hidden_size)),
      classes_(config.head.num_classes),
      exec_(threads) {}

Result<CohereEncoded, std::string> CohereNetwork::encode(std::span<const float> features, int64_t frames) {
  const int64_t mels = int64_t(enc_.feat_in), D = w_.encoder.width;
  if (frames < 1 || features.size() != size_t(mels * frames))
    return Err(fmt::format("features hold {} values, expected {} x {}", features.size(), mels, frames));
  // Has to agree with the stem, which halves the frames three times and rounds up: 100, 50, 25,
  // 13. The result tensors are sized from this number before the graph exists.
  const int64_t out_frames = int64_t(encoder_length(uint64_t(frames)));

  CohereEncoded out;
  out.arena = tensor::Arena(2);
  out.hidden = out.arena.f32({D, out_frames});
  out.memory = out.arena.f32({hidden_, out_frames});
  out.frames = out_frames;
  if (auto ok = out.arena.allocate(); !ok) return Err(std::move(ok).error());

  tensor::Graph g(encoder_nodes(w_.encoder.layers.size()));
  ggml_context* c = g.ctx();
  const CohereEncoder& e = w_.encoder;
  ggml_tensor* input = g.input({mels, frames, 1, 1});
  ggml_tensor* x = stem_conv(c, e.stem, input);
  x = separable_stage(c, e.depthwise1, e.pointwise1, x);
  x = separable_stage(c, e.depthwise2, e.pointwise2, x);  // [F', T', C, 1]
  // Returned as an error here because ggml would abort the process on a reshape whose element
  // counts differ.
  if (x->ne[1] != out_frames || x->ne[0] * x->ne[2] != e.out.in)
    return Err(fmt::format("the subsampling stem gives {} frames of {} values; its projection takes {}", x->ne[1],
                           x->ne[0] * x->ne[2], e.out.in));
  // Brings channels and bins together for each frame, so a frame's row holds channel 0's bins,
  // then channel 1's, in the order the projection expects. The copy makes the permuted data
  // contiguous, as the reshape demands.
  x = ggml_cont(c, ggml_permute(c, x, 0, 2, 1, 3));  // [F', C, T', 1]
  x = ggml_reshape_2d(c, x, x->ne[0] * x->ne[1], out_frames);
  x = tensor::apply(c, e.out, x);  // [D, T']
  ggml_tensor* table = g.input({D, 2 * out_frames - 1});
  for (const CohereConformerLayer& l : e.layers) {
    auto y = conformer_layer(c, l, x, table);
    if (!y) return Err(std::move(y).error());
    x = *y;
  }
  // The copies carry the results out of the graph into the arena that is returned. The memory is
  // the same states projected to the decoder's width.
  g.output(ggml_cpy(c, x, out.hidden));
  g.output(ggml_cpy(c, tensor::apply(c, w_.encoder_decoder_proj, x), out.memory));

  auto ok = exec_.run(g, [&] {
    std::vector<float> rows(features.size());
    // The features come as one row per bin, while the input tensor wants one row per frame. With 2
    // bins and 3 frames, bin 1 of frame 1 moves from index 4 to index 3.
    for (int64_t m = 0; m < mels; ++m)
      for (int64_t t = 0; t < frames; ++t) rows[size_t(t * mels + m)] = features[size_t(m * frames + t)];
    tensor::set_f32(input, rows);
    tensor::set_f32(table, relative_sinusoid_table(uint64_t(out_frames), uint64_t(D)));
  });
  if (!ok) return Err(std::move(ok).error());
  return out;
}

Result<CohereDecoderCache, std::string> CohereNetwork::make_cache(const CohereEncoded& enc) {
  const CohereDecoder& dec = w_.decoder;
  const int64_t max = int64_t(dec.max_sequence_length);
  CohereDecoderCache cache;
  // Four tensors per layer, a key and a value for each of the two attentions, plus one.
  cache.arena = tensor::Arena(4 * dec.layers.size() + 1);
  cache.cross_positions = enc.frames;
  for (const CohereDecoderLayer& l : dec.layers) {
    const int64_t heads = l.first_sub_layer.heads, d = hidden_ / heads;
    // Room for the longest sequence is reserved at once, so forward writes in place and never
    // grows the cache. With a hidden size of 1024 and 1024 positions, each tensor takes 4 MiB.
    cache.self_kv.push_back({cache.arena.f32({d, max, heads}), cache.arena.f32({d, max, heads})});
    const int64_t cheads = l.second_sub_layer.heads, cd = hidden_ / cheads;
    cache.cross.push_back({cache.arena.f32({cd, enc.frames, cheads}), cache.arena.f32({cd, enc.frames, cheads})});
  }
  if (auto ok = cache.arena.allocate(); !ok) return Err(std::move(ok).error());
  // Without layers there is nothing to project, so no graph is built.
  if (dec.layers.empty()) return cache;

  tensor::Graph g(decoder_nodes(dec.layers.size()));
  ggml_context* c = g.ctx();
  for (size_t i = 0; i < dec.layers.size(); ++i) {
    // Cross-attention keys and values depend on the encoder's memory alone, so they are computed
    // once per chunk and read at each step. The cache holds copies and needs nothing from enc
    // afterwards.
    auto kv = key_values(c, dec.layers[i].second_sub_layer, enc.memory);
    if (!kv) return Err(std::move(kv).error());
    g.output(ggml_cpy(c, kv->keys, cache.cross[i].keys));
    g.output(ggml_cpy(c, kv->values, cache.cross[i].values));
  }
  // No fill callback is passed because the graph's source, the memory, already holds its values
  // from encode.
  auto ok = exec_.run(g, nullptr);
  if (!ok) return Err(std::move(ok).error());
  return cache;
}

Result<DecoderStep, std::string> CohereNetwork::forward(CohereDecoderCache& cache, std::span<const uint32_t> ids) {
  const CohereDecoder& dec = w_.decoder;
  const int64_t n = int64_t(ids.size()), p = int64_t(cache.offset);
  if (n == 0) return Err(std::string("a decoder pass needs at least one token"));
  for (uint32_t id : ids)
    if (id >= classes_) return Err(fmt::format("token id {} is outside the vocabulary of {}", id, classes_));
  // Guards both the position table and the cache rows. With 1024 rows, offset 1020 and 5 ids, the
  // last position would be 1024, one past the end.
  if (uint64_t(p + n) > dec.max_sequence_length)
    return Err(fmt::format("decoder position {} is outside the {} rows of the position table", p + n - 1,
                           dec.max_sequence_length));
  // Compares layer counts only, so callers must pass a cache made by this network's make_cache.
  if (cache.self_kv.size() != dec.layers.size() || cache.cross.size() != dec.layers.size())
    return Err(std::string("decoder cache of another model"));

  tensor::Graph g(decoder_nodes(dec.layers.size()));
  ggml_context* c = g.ctx();
  ggml_tensor* tokens = g.input_i32(n);
  // One row per new token and one column per position seen so far. A single token may look at
  // everything up to itself and needs no mask; a first prompt of 9 ids gets a 9 x 9 one.
  ggml_tensor* mask = n >= 2 ? g.input({p + n, n}) : nullptr;
  ggml_tensor* x = ggml_get_rows(c, dec.token_table, tokens);  // [H, n]
  // A view of rows p to p + n - 1 of the position table, so a token keeps its absolute position
  // however the ids are divided into calls.
  x = ggml_add(c, x,
               ggml_view_2d(c, dec.position_table, hidden_, n, dec.position_table->nb[1],
                            size_t(p) * dec.position_table->nb[1]));
  x = tensor::apply(c, dec.embedding_norm, x);
  for (size_t i = 0; i < dec.layers.size(); ++i) {
    const CohereDecoderLayer& l = dec.layers[i];
    const CohereDecoderCache::Pair& self = cache.self_kv[i];
    ggml_tensor* h = tensor::apply(c, l.layer_norm_1, x);
    auto kv = key_values(c, l.first_sub_layer, h);
    if (!kv) return Err(std::move(kv).error());
    const int64_t d = self.keys->ne[0], heads = self.keys->ne[2];
    // A window of count positions from position from, over all heads. It keeps the strides of the
    // full tensor, so writing through it changes the cache itself.
    auto slot = [&](ggml_tensor* t, int64_t from, int64_t count) {
      return ggml_view_3d(c, t, d, count, heads, t->nb[1], t->nb[2], size_t(from) * t->nb[1]);
    };
    // The new positions go into the cache first; the views below read them.
    g.expand(ggml_cpy(c, kv->keys, slot(self.keys, p, n)));
    g.expand(ggml_cpy(c, kv->values, slot(self.values, p, n)));
    // The graph has no link from these views to the copies above, as both merely point into the
    // cache; expanding the copies first fixes the order. With p = 9 and n = 1 the copy fills row 9
    // and the views span rows 0 to 9.
    auto a = attend(c, l.first_sub_layer, h, slot(self.keys, 0, p + n), slot(self.values, 0, p + n), mask);
    if (!a) return Err(std::move(a).error());
    x = ggml_add(c, x, *a);
    a = attend(c, l.second_sub_layer, tensor::apply(c, l.layer_norm_2, x), cache.cross[i].keys, cache.cross[i].values,
               nullptr);
    if (!a) return Err(std::move(a).error());
    x = ggml_add(c, x, *a);
    auto ff = l.third_sub_layer.forward(c, tensor::apply(c, l.layer_norm_3, x));
    if (!ff) return Err(std::move(ff).error());
    x = ggml_add(c, x, *ff);
  }
  x = tensor::apply(c, dec.final_layer_norm, x);
  // Greedy decoding needs only the next id, so the head runs on the last new position and not on
  // the whole prompt.
  auto scores = layers::last_step_logits(c, x, dec.head);
  if (!scores) return Err(std::move(scores).error());
  g.output(x);
  g.output(*scores);

  auto ok = exec_.run(g, [&] {
    std::vector<int32_t> t(ids.begin(), ids.end());
    ggml_backend_tensor_set(tokens, t.data(), 0, t.size() * sizeof(int32_t));
    if (mask) tensor::set_f32(mask, layers::causal_mask(uint64_t(n), uint64_t(p)));
  });
  if (!ok) return Err(std::move(ok).error());
  // After a failed run the offset still points at p. Rows already written lie beyond it, and the
  // next pass overwrites them.
  cache.offset = uint64_t(p + n);
  return DecoderStep{tensor::get_f32(x), tensor::get_f32(*scores)};
}

}  // namespace brindlemark::cohere
