/*
 * Loads the language model's weights and runs it one pass at a time over a growing cache of keys
 * and values. Loading also computes the cosines and sines for every position the model allows. The
 * first granite_lm_forward() call on a cache takes the whole prompt and each later one continues
 * at cache.offset, which ties the calls to a fixed order. Each pass builds a fresh graph and
 * returns the last row's scores, from which argmax_lowest() can pick an id.
 */
#include <spdlog/fmt/fmt.h>

#include <cmath>

#include "asr/granite/network.h"
#include "asr/granite/try.h"

namespace brindlemark {

namespace {

using granite_detail::take;
using tensor::WeightStore;

// Node capacity of one pass; every layer adds its nodes to the same graph, so the figure bounds
// the depth of model that can run.
constexpr size_t kGraphNodes = 16384;

Result<RmsNorm, std::string> load_rms_norm(const WeightStore& w, int64_t width, double eps) {
  RmsNorm n;
  n.eps = float(eps);
  GRANITE_TRY(take(w.get("weight", {uint64_t(width)}), n.weight));
  return n;
}

ggml_tensor* apply_rms(ggml_context* c, const RmsNorm& n, ggml_tensor* x) {
  return ggml_mul(c, ggml_rms_norm(c, x, n.eps), n.weight);
}

}  // namespace

// The angle for position p and pair i is p / theta^(2i / head_dim). With head_dim = 4 and theta =
// 10000 the inverse frequencies are 1 and 0.01, so position 3 gets 3 and 0.03.
std::vector<float> rotary_angles(uint64_t positions, uint64_t head_dim, double theta) {
  const uint64_t half = head_dim / 2;
  std::vector<float> inv(half);
  for (uint64_t i = 0; i < half; ++i) inv[i] = 1.0f / float(std::pow(theta, double(2 * i) / double(head_dim)));
  std::vector<float> angles(size_t(positions * half));
  for (uint64_t p = 0; p < positions; ++p)
    for (uint64_t i = 0; i < half; ++i) angles[size_t(p * half + i)] = float(p) * inv[i];
  return angles;
}

Result<GraniteLmLayer, std::string> load_granite_lm_layer(uint64_t i, int64_t H, int64_t kv_width, const TextConfig& c,
                                                          const WeightStore& model) {
  const WeightStore w = model.at("layers").at(std::to_string(i));
  const int64_t I = int64_t(c.intermediate_size);
  GraniteLmLayer l;
  GRANITE_TRY(take(load_rms_norm(w.at("input_layernorm"), H, c.rms_norm_eps), l.input_layernorm));
  const WeightStore att = w.at("self_attn");
  GRANITE_TRY(take(tensor::load_linear(att.at("q_proj"), H, H, false), l.q_proj));
  GRANITE_TRY(take(tensor::load_linear(att.at("k_proj"), H, kv_width, false), l.k_proj));
  GRANITE_TRY(take(tensor::load_linear(att.at("v_proj"), H, kv_width, false), l.v_proj));
  GRANITE_TRY(take(tensor::load_linear(att.at("o_proj"), H, H, false), l.o_proj));
  GRANITE_TRY(take(load_rms_norm(w.at("post_attention_layernorm"), H, c.rms_norm_eps), l.post_attention_layernorm));
  const WeightStore mlp = w.at("mlp");
  GRANITE_TRY(take(tensor::load_linear(mlp.at("gate_proj"), H, I, false), l.gate_proj));
  GRANITE_TRY(take(tensor::load_linear(mlp.at("up_proj"), H, I, false), l.up_proj));
  GRANITE_TRY(take(tensor::load_linear(mlp.at("down_proj"), I, H, false), l.down_proj));
  return l;
}

RotaryTables rotary_tables(const TextConfig& c, int64_t head_dim) {
  const std::vector<float> angles = rotary_angles(c.max_position_embeddings, uint64_t(head_dim), c.rope_theta);
  RotaryTables t{std::vector<float>(angles.size()), std::vector<float>(angles.size())};
  for (size_t k = 0; k < angles.size(); ++k) {
    t.cos[k] = std::cos(angles[k]);
    t.sin[k] = std::sin(angles[k]);
  }
  return t;
}

GraniteLanguageModel granite_lm_sizes(const TextConfig& c) {
  GraniteLanguageModel m;
  m.hidden = int64_t(c.hidden_size);
  m.heads = int64_t(c.num_attention_heads);
  m.kv_heads = int64_t(c.num_key_value_heads);
  // An integer division: heads must be nonzero and divide hidden, or the reshapes in the forward
  // pass no longer fit.
  m.head_dim = m.hidden / m.heads;
  m.vocab = int64_t(c.vocab_size);
  m.max_positions = int64_t(c.max_position_embeddings);
  m.attention_multiplier = c.attention_multiplier;
  m.embedding_multiplier = c.embedding_multiplier;
  m.residual_multiplier = c.residual_multiplier;
  return m;
}

Result<GraniteLanguageModel, std::string> load_granite_language_model(const TextConfig& c, const WeightStore& w) {
  GraniteLanguageModel m = granite_lm_sizes(c);
  const WeightStore model = w.at("model");
  for (uint64_t i = 0; i < c.num_hidden_layers; ++i) {
    GraniteLmLayer l;
    // The key/value width covers all key/value heads together: hidden 4096 with 32 heads and 8
    // key/value heads gives 128 x 8 = 1024.
    GRANITE_TRY(take(load_granite_lm_layer(i, m.hidden, m.head_dim * m.kv_heads, c, model), l));
    m.layers.push_back(std::move(l));
  }
  GRANITE_TRY(take(tensor::load_embedding(model.at("embed_tokens"), m.vocab, m.hidden), m.embed_tokens));
  GRANITE_TRY(take(load_rms_norm(model.at("norm"), m.hidden, c.rms_norm_eps), m.norm));
  GRANITE_TRY(take(tensor::load_linear(w.at("lm_head"), m.hidden, m.vocab, false), m.lm_head));
  RotaryTables tables = rotary_tables(c, m.head_dim);
  const uint64_t P = c.max_position_embeddings, half = uint64_t(m.head_dim / 2);
  m.rope_cos = w.constant({P, half}, std::move(tables.cos));
  m.rope_sin = w.constant({P, half}, std::move(tables.sin));
  return m;
}

// Turns each pair of values by its position's angle. Element k pairs with k + half, not with its
// neighbour: for width 4 the pairs are (0, 2) and (1, 3). cos and sin are [half, n] and broadcast
// over the heads.
ggml_tensor* rotate_half_split(ggml_context* c, ggml_tensor* x, ggml_tensor* cos, ggml_tensor* sin) {
  const int64_t half = x->ne[0] / 2;
  auto part = [&](int64_t from) {
    return ggml_cont(c, ggml_view_3d(c, x, half, x->ne[1], x->ne[2], x->nb[1], x->nb[2], size_t(from) * x->nb[0]));
  };
  ggml_tensor* a = part(0);
  ggml_tensor* b = part(half);
  ggml_tensor* first = ggml_sub(c, ggml_mul(c, a, cos), ggml_mul(c, b, sin));
  ggml_tensor* second = ggml_add(c, ggml_mul(c, a, sin), ggml_mul(c, b, cos));
  return ggml_concat(c, first, second, 0);
}

// Reserves all positions up front, as the tensors don't grow later. Positions beyond the rotary
// tables would have no angles, so such a capacity is refused.
Result<GraniteKvCache, std::string> make_granite_cache(const GraniteModels& models, int64_t capacity) {
  const GraniteLanguageModel& m = models.language_model;
  if (capacity < 1 || capacity > m.max_positions)
    return Err(fmt::format("a cache of {} positions does not fit the {} rotary positions", capacity, m.max_positions));
  GraniteKvCache cache;
  cache.arena = tensor::Arena(2 * m.layers.size() + 1);
  cache.capacity = capacity;
  for (size_t i = 0; i < m.layers.size(); ++i)
    cache.slots.push_back(
        {cache.arena.f32({m.head_dim, capacity, m.kv_heads}), cache.arena.f32({m.head_dim, capacity, m.kv_heads})});
  if (auto ok = cache.arena.allocate(); !ok) return Err(std::move(ok).error());
  return cache;
}

// Runs the pieces as n new positions after the p already cached. The input checks come before the
// graph is built, and a failed call leaves cache.offset as it was.
Result<LmOutput, std::string> granite_lm_forward(GraniteModels& models, GraniteKvCache& cache,
                                                 std::span<const LmPiece> pieces) {
  const GraniteLanguageModel& m = models.language_model;
  // G query heads share one key/value head: 32 and 8 give G = 4. The folding below needs NH to be
  // a multiple of NKV.
  const int64_t H = m.hidden, D = m.head_dim, NH = m.heads, NKV = m.kv_heads, G = NH / NKV;
  int64_t n = 0;
  for (const LmPiece& piece : pieces) {
    // A piece is to carry rows or ids, not both: n counts the two together, while the graph takes
    // one input from each piece.
    if (!piece.rows.empty()) {
      if (piece.rows.size() % size_t(H) != 0)
        return Err(fmt::format("input rows of {} values do not split into rows of {}", piece.rows.size(), H));
      n += int64_t(piece.rows.size()) / H;
    }
    for (uint32_t id : piece.ids)
      if (int64_t(id) >= m.vocab) return Err(fmt::format("token id {} is outside the vocabulary of {}", id, m.vocab));
    n += int64_t(piece.ids.size());
  }
  const int64_t p = cache.offset;
  if (n < 1) return Err(std::string("a language-model pass needs at least one row"));
  if (p + n > m.max_positions)
    return Err(fmt::format("position {} is outside the {} rows of the rotary tables", p + n - 1, m.max_positions));
  if (p + n > cache.capacity || cache.slots.size() != m.layers.size())
    return Err(fmt::format("position {} is outside the cache of {} positions", p + n - 1, cache.capacity));

  tensor::Graph g(kGraphNodes);
  ggml_context* c = g.ctx();
  struct Fill {
    ggml_tensor* t;
    const LmPiece* piece;
  };
  // Input tensors have no memory until the graph runs, so this list remembers which piece belongs
  // in which tensor.
  std::vector<Fill> fills;
  ggml_tensor* x = nullptr;
  for (const LmPiece& piece : pieces) {
    ggml_tensor* part = nullptr;
    if (!piece.rows.empty()) {
      part = g.input({H, int64_t(piece.rows.size()) / H});
    } else if (!piece.ids.empty()) {
      part = g.input_i32(int64_t(piece.ids.size()));
    } else {
      continue;
    }
    fills.push_back({part, &piece});
    if (part->type == GGML_TYPE_I32) part = ggml_get_rows(c, m.embed_tokens, part);
    x = x ? ggml_concat(c, x, part, 1) : part;
  }
  // Applied after the pieces are joined, so audio rows are scaled as well as token embeddings.
  x = ggml_scale(c, x, float(m.embedding_multiplier));
  ggml_tensor* cos = ggml_view_2d(c, m.rope_cos, D / 2, n, m.rope_cos->nb[1], size_t(p) * m.rope_cos->nb[1]);
  ggml_tensor* sin = ggml_view_2d(c, m.rope_sin, D / 2, n, m.rope_sin->nb[1], size_t(p) * m.rope_sin->nb[1]);
  // A single new position may look at everything cached and at itself, so it needs no mask.
  ggml_tensor* mask = n >= 2 ? g.input({p + n, G * n}) : nullptr;
  const float res = float(m.residual_multiplier);

  for (size_t i = 0; i < m.layers.size(); ++i) {
    const GraniteLmLayer& l = m.layers[i];
    const GraniteKvCache::Slot& slot = cache.slots[i];
    ggml_tensor* h = apply_rms(c, l.input_layernorm, x);
    GRANITE_NODE(q, layers::split_heads(c, tensor::apply(c, l.q_proj, h), NH));  // (1, NH, n, D)
    GRANITE_NODE(k, layers::split_heads(c, tensor::apply(c, l.k_proj, h), NKV));
    GRANITE_NODE(v, layers::split_heads(c, tensor::apply(c, l.v_proj, h), NKV));
    q = rotate_half_split(c, q, cos, sin);
    k = rotate_half_split(c, k, cos, sin);
    // The new positions go into the cache first; the views below read them.
    auto at_p = [&](ggml_tensor* t) { return ggml_view_3d(c, t, D, n, NKV, t->nb[1], t->nb[2], size_t(p) * t->nb[1]); };
    // ggml sees no dependency between these copies and the later views of the same slot. Expanding
    // the copies into the graph now is what puts the writes ahead of the reads.
    g.expand(ggml_cpy(c, k, at_p(slot.keys)));
    g.expand(ggml_cpy(c, v, at_p(slot.values)));
    ggml_tensor* keys = ggml_view_3d(c, slot.keys, D, p + n, NKV, slot.keys->nb[1], slot.keys->nb[2], 0);
    ggml_tensor* values = ggml_view_3d(c, slot.values, D, p + n, NKV, slot.values->nb[1], slot.values->nb[2], 0);
    // The G query heads of a group become G x n rows of their key/value head.
    ggml_tensor* folded = ggml_reshape_4d(c, q, D, G * n, NKV, 1);
    // With n = 5, 32 query heads and 8 key/value heads, folded is [D, 20, 8], so the keys needn't
    // be repeated four times. attention_multiplier takes the place of the usual 1/sqrt(D).
    GRANITE_NODE(att, layers::attention(c, folded, keys, values, m.attention_multiplier, mask));
    att = ggml_reshape_4d(c, att, D, n, NH, 1);
    GRANITE_NODE(merged, layers::merge_heads(c, att));
    x = ggml_add(c, x, ggml_scale(c, tensor::apply(c, l.o_proj, merged), res));
    h = apply_rms(c, l.post_attention_layernorm, x);
    ggml_tensor* gated = ggml_mul(c, ggml_silu(c, tensor::apply(c, l.gate_proj, h)), tensor::apply(c, l.up_proj, h));
    x = ggml_add(c, x, ggml_scale(c, tensor::apply(c, l.down_proj, gated), res));
  }
  ggml_tensor* out = ggml_reshape_3d(c, apply_rms(c, m.norm, x), H, n, 1);
  // Only the last row is turned into scores; out still holds all n normalised rows.
  GRANITE_NODE(scores, layers::last_step_logits(c, out, m.lm_head));
  g.output(out);
  g.output(scores);

  auto ok = models.exec.run(g, [&] {
    for (const Fill& f : fills) {
      if (f.t->type == GGML_TYPE_I32) {
        std::vector<int32_t> ids(f.piece->ids.begin(), f.piece->ids.end());
        ggml_backend_tensor_set(f.t, ids.data(), 0, ids.size() * sizeof(int32_t));
      } else {
        tensor::set_f32(f.t, f.piece->rows);
      }
    }
    if (mask) {
      const std::vector<float> one = layers::causal_mask(uint64_t(n), uint64_t(p));
      std::vector<float> repeated;
      repeated.reserve(one.size() * size_t(G));
      // The mask follows the folded layout, where the n rows of one head are followed by those of
      // the next. For p = 0, n = 2 and G = 4, a mask of 4 values becomes 16, filling [2, 8].
      for (int64_t r = 0; r < G; ++r) repeated.insert(repeated.end(), one.begin(), one.end());
      tensor::set_f32(mask, repeated);
    }
  });
  if (!ok) return Err(std::move(ok).error());
  // Moves on only after a successful run, so a failed pass has its positions overwritten by the
  // next one.
  cache.offset = p + n;
  LmOutput result;
  result.scores = tensor::get_f32(scores);
  result.hidden = tensor::get_f32(out);
  return result;
}

// The strict comparison keeps the first of equal scores: 1, 3, 3 gives index 1. An empty span
// gives 0, so callers must rule it out beforehand.
uint32_t argmax_lowest(std::span<const float> scores) {
  uint32_t best = 0;
  for (size_t i = 1; i < scores.size(); ++i)
    if (scores[i] > scores[best]) best = uint32_t(i);
  return best;
}

}  // namespace brindlemark
