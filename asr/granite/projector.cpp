/*
 * Loads the projector's weights and builds its part of the graph, which condenses encoder frames
 * into fewer rows of the language model's width. The frames are cut into equal windows, and one
 * set of learned queries is copied to each window. In each layer the queries attend to themselves,
 * then to their window's frames, then pass through a feed-forward step. Windows lie along the
 * third dimension, so attention treats them as a batch and no window sees another.
 */
#include <spdlog/fmt/fmt.h>

#include <cmath>

#include "asr/granite/network.h"
#include "asr/granite/try.h"

namespace brindlemark {

namespace {

using granite_detail::take;
using tensor::WeightStore;

// A linear map over (n, q, width) as one product over all n x q rows, so
// the weight is read once and not once per window.
ggml_tensor* apply_rows(ggml_context* c, const tensor::Linear& l, ggml_tensor* x) {
  // ggml can only reshape contiguous tensors, hence the copy. For ne [D, 3, 40] the product runs
  // over 120 rows, and the reshape below restores the 3 x 40 split.
  ggml_tensor* flat = ggml_reshape_2d(c, ggml_cont(c, x), x->ne[0], x->ne[1] * x->ne[2]);
  ggml_tensor* y = tensor::apply(c, l, flat);
  return ggml_reshape_3d(c, y, y->ne[0], x->ne[1], x->ne[2]);
}

}  // namespace

// Serves both kinds of attention: the query projection always starts from D, while key and value
// start from source_width, which is D for self-attention and the encoder's width for
// cross-attention.
Result<QFormerAttention, std::string> load_qformer_attention(const ProjectorConfig& c, int64_t source_width,
                                                             const WeightStore& w) {
  const int64_t D = int64_t(c.hidden_size);
  const float eps = float(c.layer_norm_eps);
  QFormerAttention a;
  a.heads = int64_t(c.num_attention_heads);
  const WeightStore inner = w.at("attention");
  GRANITE_TRY(take(tensor::load_linear(inner.at("query"), D, D, true), a.query));
  GRANITE_TRY(take(tensor::load_linear(inner.at("key"), source_width, D, true), a.key));
  GRANITE_TRY(take(tensor::load_linear(inner.at("value"), source_width, D, true), a.value));
  GRANITE_TRY(take(tensor::load_linear(w.at("output").at("dense"), D, D, true), a.dense));
  GRANITE_TRY(take(tensor::load_layer_norm(w.at("output").at("LayerNorm"), D, eps), a.norm));
  return a;
}

Result<QFormerLayer, std::string> load_qformer_layer(const WeightStore& qformer, const ProjectorConfig& c, uint64_t i) {
  const WeightStore w = qformer.at("encoder").at("layer").at(std::to_string(i));
  const int64_t D = int64_t(c.hidden_size), I = int64_t(c.intermediate_size);
  QFormerLayer l;
  GRANITE_TRY(take(load_qformer_attention(c, D, w.at("attention")), l.attention));
  GRANITE_TRY(
      take(load_qformer_attention(c, int64_t(c.encoder_hidden_size), w.at("crossattention")), l.crossattention));
  GRANITE_TRY(take(tensor::load_linear(w.at("intermediate_query").at("dense"), D, I, true), l.intermediate));
  GRANITE_TRY(take(tensor::load_linear(w.at("output_query").at("dense"), I, D, true), l.output));
  GRANITE_TRY(
      take(tensor::load_layer_norm(w.at("output_query").at("LayerNorm"), D, float(c.layer_norm_eps)), l.output_norm));
  return l;
}

Result<QFormerProjector, std::string> load_qformer(const GraniteConfig& c, const WeightStore& w) {
  const ProjectorConfig& pc = c.projector_config;
  // Whole-number division: a window of 15 frames at a rate of 5 gives 3 queries. The stored query
  // tensor is requested with this count, so configuration and weights have to agree.
  const uint64_t D = pc.hidden_size, nq = c.window_size / c.downsample_rate;
  QFormerProjector p;
  p.window_size = int64_t(c.window_size);
  p.queries = int64_t(nq);
  const WeightStore qformer = w.at("qformer");
  for (uint64_t i = 0; i < pc.num_hidden_layers; ++i) {
    QFormerLayer l;
    GRANITE_TRY(take(load_qformer_layer(qformer, pc, i), l));
    p.layers.push_back(std::move(l));
  }
  GRANITE_TRY(take(w.get("query", {1, nq, D}), p.query));
  GRANITE_TRY(
      take(tensor::load_layer_norm(qformer.at("layernorm"), int64_t(D), float(pc.layer_norm_eps)), p.layernorm));
  GRANITE_TRY(
      take(tensor::load_linear(w.at("linear"), int64_t(D), int64_t(c.text_config.hidden_size), true), p.linear));
  return p;
}

// Queries come from x, keys and values from source; passing the same tensor twice makes it
// self-attention. The result keeps the shape of x, which the residual sum at the end relies on.
Result<ggml_tensor*, std::string> qformer_attention_forward(ggml_context* c, const QFormerAttention& a, ggml_tensor* x,
                                                            ggml_tensor* source) {
  // A width mismatch becomes an error here, before ggml would abort on it in the key product.
  if (source->ne[0] != a.key.in)
    return Err(fmt::format("cross-attention over frames of {} values, expected {}", source->ne[0], a.key.in));
  GRANITE_NODE(q, layers::split_heads(c, apply_rows(c, a.query, x), a.heads));
  GRANITE_NODE(k, layers::split_heads(c, apply_rows(c, a.key, source), a.heads));
  GRANITE_NODE(v, layers::split_heads(c, apply_rows(c, a.value, source), a.heads));
  // Read after the split, so this is the width of one head and not of the whole model: 64 gives a
  // scale of 1/8.
  const double scale = 1.0 / std::sqrt(double(q->ne[0]));
  GRANITE_NODE(att, layers::attention(c, q, k, v, scale, nullptr));
  GRANITE_NODE(merged, layers::merge_heads(c, att));
  // The residual is added before the norm, so the norm applies to the sum.
  return tensor::apply(c, a.norm, ggml_add(c, apply_rows(c, a.dense, merged), x));
}

Result<ggml_tensor*, std::string> qformer_forward(ggml_context* c, const QFormerProjector& p, ggml_tensor* x) {
  const int64_t S = x->ne[1], E = x->ne[0], W = p.window_size;
  const int64_t nw = (S + W - 1) / W;
  // The reshape needs exactly W x nw frames, so zero frames are appended: S = 32 with W = 15 gives
  // 3 windows and 13 added frames. Attention gets no mask, so these zeros take part as keys like
  // real frames.
  if (nw * W > S) x = ggml_pad_ext(c, x, 0, 0, 0, int(nw * W - S), 0, 0, 0, 0);
  ggml_tensor* windows = ggml_reshape_3d(c, x, E, W, nw);    // (nw, W, E)
  ggml_tensor* q0 = tensor::apply(c, p.layernorm, p.query);  // (1, nq, D)
  // The queries are normalised once and then copied, so all windows start the first layer from
  // identical rows.
  ggml_tensor* qs = ggml_repeat_4d(c, q0, q0->ne[0], q0->ne[1], nw, 1);
  for (const QFormerLayer& l : p.layers) {
    GRANITE_NODE(self, qformer_attention_forward(c, l.attention, qs, qs));
    // Each layer reads the same windows again; only qs changes from one layer to the next.
    GRANITE_NODE(cross, qformer_attention_forward(c, l.crossattention, self, windows));
    ggml_tensor* f = apply_rows(c, l.output, ggml_gelu_erf(c, apply_rows(c, l.intermediate, cross)));
    qs = tensor::apply(c, l.output_norm, ggml_add(c, f, cross));
  }
  // Joins the windows in time order, with the rows of the first window leading: 3 windows of 3
  // queries become 9 rows.
  qs = ggml_reshape_2d(c, ggml_cont(c, qs), qs->ne[0], qs->ne[1] * qs->ne[2]);
  return tensor::apply(c, p.linear, qs);
}

}  // namespace brindlemark
