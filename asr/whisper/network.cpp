#include "asr/whisper/network.h"

#include <spdlog/fmt/fmt.h>

#include <cmath>

#include "asr/ggml/layers.h"
#include "asr/whisper/engine.h"
#include "asr/whisper/step_ops.h"

namespace brindlemark {

namespace {

using tensor::WeightStore;

template <class T>
Result<void, std::string> take(Result<T, std::string> r, T& out) {
  if (!r) return Err(std::move(r).error());
  out = std::move(*r);
  return {};
}

#define BM_TRY(expr)                                      \
  do {                                                    \
    auto bm_try_ = (expr);                                \
    if (!bm_try_) return Err(std::move(bm_try_).error()); \
  } while (0)

constexpr size_t kGraphNodes = 8192;
// Prompts up to this many tokens go through the decoder one position at a
// time. A graph of a few positions is hundreds of small nodes, each ending
// in a join of every thread: beside other programs' work, lower-priority
// work included, a thread that waits for its core stalls each of them, and
// a 4-token prompt took seconds. The steps' jobs do not wait for every
// thread, and alone a position costs little more than a third of such a
// graph. Longer prompts (a list of terms) keep the one graph.
constexpr int64_t kStepPromptTokens = 8;

// hd^-0.25 in double precision, as the keys and the queries are scaled.
float quarter_scale(int64_t hd) { return float(std::pow(double(hd), -0.25)); }

// k and v of `x` ([d, T]) in cache layout: keys [hd, T, H] pre-scaled,
// values [T, hd, H].
struct KeyValues {
  ggml_tensor* keys;
  ggml_tensor* values;
};

// [hd * H, T] -> contiguous [hd, T, H]. One position is already in that
// order, which saves a decoding step two copies per attention.
ggml_tensor* heads_outer(ggml_context* c, ggml_tensor* t, int64_t hd, int64_t H) {
  const int64_t T = t->ne[1];
  if (T == 1) return ggml_reshape_3d(c, t, hd, 1, H);
  return ggml_cont(c, ggml_permute(c, ggml_reshape_3d(c, t, hd, H, T), 0, 2, 1, 3));
}

// `value_rows` gives the values as [hd, T, H], like the keys.
KeyValues key_values(ggml_context* c, const WhisperAttention& a, ggml_tensor* x, bool value_rows = false) {
  const int64_t d = a.k_proj.out, H = a.heads, hd = d / H, T = x->ne[1];
  ggml_tensor* k = ggml_scale(c, heads_outer(c, tensor::apply(c, a.k_proj, x), hd, H), quarter_scale(hd));
  if (value_rows) return {k, heads_outer(c, tensor::apply(c, a.v_proj, x), hd, H)};
  ggml_tensor* v = ggml_reshape_3d(c, tensor::apply(c, a.v_proj, x), hd, H, T);
  v = ggml_permute(c, v, 1, 2, 0, 3);  // [T, hd, H], not yet contiguous
  return {k, v};
}

// Attention over the cross keys and values [hd, Tk, H] (both pre-scaled
// parts of the scores, no mask) in one node.
ggml_tensor* attend_cross(ggml_context* c, const WhisperAttention& a, ggml_tensor* x, ggml_tensor* keys,
                          ggml_tensor* values) {
  const int64_t d = a.q_proj.out, H = a.heads, hd = d / H, Tq = x->ne[1];
  ggml_tensor* q = ggml_scale(c, heads_outer(c, tensor::apply(c, a.q_proj, x), hd, H), quarter_scale(hd));
  ggml_tensor* o = ggml_flash_attn_ext(c, q, keys, values, nullptr, 1.0f, 0.0f, 0.0f);
  ggml_flash_attn_ext_set_prec(o, GGML_PREC_F32);
  return ggml_reshape_2d(c, o, d, Tq);  // o: [hd, H, Tq]; before out_proj
}

// keys [hd, Tk, H], values [Tk, hd, H]; mask [Tk, Tq] or none.
ggml_tensor* attend(ggml_context* c, const WhisperAttention& a, ggml_tensor* x, ggml_tensor* keys, ggml_tensor* values,
                    ggml_tensor* mask) {
  const int64_t d = a.q_proj.out, H = a.heads, hd = d / H, Tq = x->ne[1];
  ggml_tensor* q = ggml_scale(c, heads_outer(c, tensor::apply(c, a.q_proj, x), hd, H), quarter_scale(hd));
  ggml_tensor* scores = ggml_mul_mat(c, keys, q);  // [Tk, Tq, H]
  ggml_tensor* w = ggml_soft_max_ext(c, scores, mask, 1.0f, 0.0f);
  ggml_tensor* o = ggml_mul_mat(c, values, w);  // [hd, Tq, H]
  if (Tq > 1) o = ggml_cont(c, ggml_permute(c, o, 0, 2, 1, 3));
  return ggml_reshape_2d(c, o, d, Tq);  // before out_proj
}

// Self-attention over a whole window in one fused node: the scores of all
// positions never exist at once (1500 x 1500 per head would be written,
// normalised and read back again). The keys are computed transposed, with
// the input as the product's first operand, which is what the node reads.
ggml_tensor* window_attention(ggml_context* c, const WhisperAttention& a, ggml_tensor* x) {
  const int64_t d = a.q_proj.out, H = a.heads, hd = d / H;
  ggml_tensor* kt = ggml_mul_mat(c, x, a.k_proj.weight);  // [T, d]
  if (a.k_proj.bias) kt = ggml_add(c, kt, ggml_reshape_2d(c, a.k_proj.bias, 1, d));
  return *layers::window_attention(c, ggml_mul_mat(c, a.q_proj.weight, x), kt, ggml_mul_mat(c, a.v_proj.weight, x), H,
                                   float(1.0 / std::sqrt(double(hd))), a.q_proj.bias, a.v_proj.bias);
}

// gelu(conv(x)) -> [out, T']: the columns, one product and the GELU with
// the bias, three nodes.
ggml_tensor* conv_gelu(ggml_context* c, const tensor::Conv1d& conv, ggml_tensor* x, bool channels_inner) {
  ggml_tensor* k = ggml_reshape_2d(c, conv.weight, conv.kernel * conv.in, conv.out);
  return *layers::gelu_erf(c, ggml_mul_mat(c, k, *layers::conv_columns(c, x, conv, channels_inner)), conv.bias);
}

// The nodes below get fresh f32 tensors of the shapes the weights were
// loaded for, which is all the layers functions check.
ggml_tensor* norm(ggml_context* c, const tensor::LayerNorm& n, ggml_tensor* x) { return *layers::layer_norm(c, n, x); }
// x + l(h) in two nodes.
ggml_tensor* residual(ggml_context* c, ggml_tensor* x, const tensor::Linear& l, ggml_tensor* h) {
  return *layers::add_with_bias(c, x, ggml_mul_mat(c, l.weight, h), l.bias);
}

// Before fc2.
ggml_tensor* mlp_hidden(ggml_context* c, const WhisperMlp& m, ggml_tensor* x) {
  return *layers::gelu_erf(c, ggml_mul_mat(c, m.fc1.weight, x), m.fc1.bias);
}

}  // namespace

Result<WhisperAttention, std::string> WhisperAttention::load(const WeightStore& w, int64_t d, int64_t heads) {
  WhisperAttention a;
  a.heads = heads;
  BM_TRY(take(tensor::load_linear(w.at("q_proj"), d, d, true), a.q_proj));
  BM_TRY(take(tensor::load_linear(w.at("k_proj"), d, d, false), a.k_proj));
  BM_TRY(take(tensor::load_linear(w.at("v_proj"), d, d, true), a.v_proj));
  BM_TRY(take(tensor::load_linear(w.at("out_proj"), d, d, true), a.out_proj));
  return a;
}

Result<WhisperMlp, std::string> WhisperMlp::load(const WeightStore& w, int64_t d) {
  WhisperMlp m;
  BM_TRY(take(tensor::load_linear(w.at("fc1"), d, 4 * d, true), m.fc1));
  BM_TRY(take(tensor::load_linear(w.at("fc2"), 4 * d, d, true), m.fc2));
  return m;
}

Result<WhisperEncoderLayer, std::string> load_whisper_layer(const WeightStore& w, int64_t d, int64_t heads) {
  WhisperEncoderLayer l;
  BM_TRY(take(tensor::load_layer_norm(w.at("self_attn_layer_norm"), d, 1e-5f), l.self_attn_layer_norm));
  BM_TRY(take(WhisperAttention::load(w.at("self_attn"), d, heads), l.self_attn));
  BM_TRY(take(tensor::load_layer_norm(w.at("final_layer_norm"), d, 1e-5f), l.final_layer_norm));
  BM_TRY(take(WhisperMlp::load(w, d), l.mlp));
  return l;
}

Result<WhisperDecoderLayer, std::string> load_whisper_decoder_layer(const WeightStore& w, int64_t d, int64_t heads) {
  WhisperDecoderLayer l;
  BM_TRY(take(tensor::load_layer_norm(w.at("self_attn_layer_norm"), d, 1e-5f), l.self_attn_layer_norm));
  BM_TRY(take(WhisperAttention::load(w.at("self_attn"), d, heads), l.self_attn));
  BM_TRY(take(tensor::load_layer_norm(w.at("encoder_attn_layer_norm"), d, 1e-5f), l.encoder_attn_layer_norm));
  BM_TRY(take(WhisperAttention::load(w.at("encoder_attn"), d, heads), l.encoder_attn));
  BM_TRY(take(tensor::load_layer_norm(w.at("final_layer_norm"), d, 1e-5f), l.final_layer_norm));
  BM_TRY(take(WhisperMlp::load(w, d), l.mlp));
  return l;
}

Result<WhisperWeights, std::string> load_whisper_weights(const std::filesystem::path& file, const WhisperConfig& c) {
  auto store = WeightStore::open(file);
  if (!store) return Err(std::move(store).error());
  const int64_t d = int64_t(c.d_model);
  WhisperWeights out;
  const WeightStore enc = store->at("model").at("encoder");
  for (uint64_t i = 0; i < c.encoder_layers; ++i) {
    WhisperEncoderLayer l;
    BM_TRY(take(load_whisper_layer(enc.at("layers").at(std::to_string(i)), d, int64_t(c.encoder_attention_heads)), l));
    out.encoder.layers.push_back(std::move(l));
  }
  BM_TRY(take(tensor::load_conv1d(enc.at("conv1"), int64_t(c.num_mel_bins), d, 3, 1, 1), out.encoder.conv1));
  BM_TRY(take(tensor::load_conv1d(enc.at("conv2"), d, d, 3, 1, 2), out.encoder.conv2));
  BM_TRY(take(tensor::load_embedding(enc.at("embed_positions"), int64_t(c.max_source_positions), d),
              out.encoder.embed_positions));
  BM_TRY(take(tensor::load_layer_norm(enc.at("layer_norm"), d, 1e-5f), out.encoder.layer_norm));

  const WeightStore dec = store->at("model").at("decoder");
  for (uint64_t i = 0; i < c.decoder_layers; ++i) {
    WhisperDecoderLayer l;
    BM_TRY(take(
        load_whisper_decoder_layer(dec.at("layers").at(std::to_string(i)), d, int64_t(c.decoder_attention_heads)), l));
    out.decoder.layers.push_back(std::move(l));
  }
  BM_TRY(take(tensor::load_embedding(dec.at("embed_tokens"), int64_t(c.vocab_size), d), out.decoder.embed_tokens));
  BM_TRY(take(tensor::load_embedding(dec.at("embed_positions"), int64_t(c.max_target_positions), d),
              out.decoder.embed_positions));
  BM_TRY(take(tensor::load_layer_norm(dec.at("layer_norm"), d, 1e-5f), out.decoder.layer_norm));
  BM_TRY(take(store->finish(), out.arena));
  return out;
}

WhisperNetwork::WhisperNetwork(WhisperWeights weights, int64_t d_model, int64_t n_mel, int64_t max_source_positions,
                               int64_t max_target_positions, int64_t vocab_size, unsigned threads)
    : w_(std::move(weights)),
      d_(d_model),
      n_mel_(n_mel),
      max_source_(max_source_positions),
      max_target_(max_target_positions),
      vocab_(vocab_size),
      exec_(threads) {}

WhisperNetwork::~WhisperNetwork() = default;
WhisperNetwork::WhisperNetwork(WhisperNetwork&&) noexcept = default;
WhisperNetwork& WhisperNetwork::operator=(WhisperNetwork&&) noexcept = default;

Result<EncoderOutput, std::string> WhisperNetwork::encode(std::span<const float> features, int64_t stride,
                                                          int64_t frames) {
  if (frames <= 0 || frames % 2 != 0 || frames > stride)
    return Err(fmt::format("the encoder needs an even, positive frame count within the features, not {}", frames));
  if (features.size() != size_t(n_mel_ * stride))
    return Err(fmt::format("features hold {} values, expected {} x {}", features.size(), n_mel_, stride));
  const int64_t positions = frames / 2;
  if (positions > max_source_)
    return Err(fmt::format("{} encoder positions exceed the {} rows of embed_positions", positions, max_source_));

  EncoderOutput out;
  out.arena = tensor::Arena(1);
  out.hidden = out.arena.f32({d_, positions});
  out.positions = positions;
  if (auto ok = out.arena.allocate(); !ok) return Err(std::move(ok).error());

  tensor::Graph g(kGraphNodes);
  ggml_context* c = g.ctx();
  const WhisperEncoder& e = w_.encoder;
  ggml_tensor* mel = g.input({frames, n_mel_});
  ggml_tensor* x = conv_gelu(c, e.conv1, mel, false);  // [d, frames]
  x = conv_gelu(c, e.conv2, x, true);                  // [d, positions]
  // Every residual sum and the norm after it are one node; the last one
  // normalises with the encoder's final norm.
  const size_t L = e.layers.size();
  auto next_norm = [&](size_t i) { return i < L ? e.layers[i].self_attn_layer_norm : e.layer_norm; };
  layers::AddNorm xh = *layers::add_norm(
      c, x, ggml_view_2d(c, e.embed_positions, d_, positions, e.embed_positions->nb[1], 0), nullptr, next_norm(0));
  for (size_t i = 0; i < L; ++i) {
    const WhisperEncoderLayer& l = e.layers[i];
    ggml_tensor* o = ggml_mul_mat(c, l.self_attn.out_proj.weight, window_attention(c, l.self_attn, xh.normed));
    xh = *layers::add_norm(c, xh.sum, o, l.self_attn.out_proj.bias, l.final_layer_norm);
    ggml_tensor* m = ggml_mul_mat(c, l.mlp.fc2.weight, ggml_set_name(mlp_hidden(c, l.mlp, xh.normed), "gelu"));
    xh = *layers::add_norm(c, xh.sum, m, l.mlp.fc2.bias, next_norm(i + 1));
  }
  g.output(ggml_cpy(c, xh.normed, out.hidden));

  auto ok = exec_.run(g, [&] {
    std::vector<float> rows(size_t(frames * n_mel_));
    for (int64_t m = 0; m < n_mel_; ++m) std::copy_n(features.data() + m * stride, frames, rows.data() + m * frames);
    tensor::set_f32(mel, rows);
  });
  if (!ok) return Err(std::move(ok).error());
  return out;
}

Result<DecoderCache, std::string> WhisperNetwork::make_cache(const EncoderOutput& enc) {
  const size_t n = w_.decoder.layers.size();
  DecoderCache cache;
  cache.arena = tensor::Arena(4 * n + 1);
  cache.cross_positions = enc.positions;
  for (const WhisperDecoderLayer& l : w_.decoder.layers) {
    const int64_t H = l.self_attn.heads, hd = d_ / H;
    cache.self.push_back({cache.arena.f32({hd, max_target_, H}), cache.arena.f32({max_target_, hd, H})});
    const int64_t Hc = l.encoder_attn.heads, hdc = d_ / Hc;
    cache.cross.push_back({cache.arena.f32({hdc, enc.positions, Hc}), cache.arena.f32({hdc, enc.positions, Hc})});
  }
  if (auto ok = cache.arena.allocate(); !ok) return Err(std::move(ok).error());
  if (n == 0) return cache;

  tensor::Graph g(kGraphNodes);
  ggml_context* c = g.ctx();
  for (size_t i = 0; i < n; ++i) {
    KeyValues kv = key_values(c, w_.decoder.layers[i].encoder_attn, enc.hidden, true);
    g.output(ggml_cpy(c, kv.keys, cache.cross[i].keys));
    g.output(ggml_cpy(c, kv.values, cache.cross[i].values));
  }
  auto ok = exec_.run(g, nullptr);
  if (!ok) return Err(std::move(ok).error());
  return cache;
}

Result<DecoderHidden, std::string> WhisperNetwork::decoder_step(DecoderCache& cache, std::span<const uint32_t> ids) {
  const int64_t L = int64_t(ids.size()), P0 = cache.positions;
  if (L == 0) return Err(std::string("a decoder step needs at least one token"));
  for (uint32_t id : ids)
    if (int64_t(id) >= vocab_) return Err(fmt::format("token id {} is outside the vocabulary of {}", id, vocab_));
  if (P0 + L > max_target_)
    return Err(fmt::format("decoder position {} is outside the {} rows of embed_positions", P0 + L - 1, max_target_));
  if (cache.self.size() != w_.decoder.layers.size()) return Err(std::string("decoder cache of another model"));
  bool fused = L <= kStepPromptTokens;
  for (const WhisperDecoderLayer& l : w_.decoder.layers)
    fused =
        fused && d_ / l.self_attn.heads <= whisper::kMaxHeadSize && d_ / l.encoder_attn.heads <= whisper::kMaxHeadSize;
  if (fused && L == 1) return one_position_step(cache, ids[0], true);
  if (fused) {
    DecoderHidden out;
    out.rows = L;
    out.values.reserve(size_t(L * d_));
    for (int64_t i = 0; i < L; ++i) {
      auto h = one_position_step(cache, ids[size_t(i)], i + 1 == L);
      if (!h) return h;
      out.values.insert(out.values.end(), h->values.begin(), h->values.end());
      if (i + 1 == L) out.scores = std::move(h->scores), out.scored_row = L - 1;
    }
    return out;
  }

  tensor::Graph g(kGraphNodes);
  ggml_context* c = g.ctx();
  const WhisperDecoder& dec = w_.decoder;
  ggml_tensor* tokens = g.input_i32(L);
  ggml_tensor* mask = L >= 2 ? g.input({P0 + L, L}) : nullptr;
  ggml_tensor* x = ggml_get_rows(c, dec.embed_tokens, tokens);  // [d, L]
  x = ggml_add(
      c, x,
      ggml_view_2d(c, dec.embed_positions, d_, L, dec.embed_positions->nb[1], size_t(P0) * dec.embed_positions->nb[1]));
  for (size_t n = 0; n < dec.layers.size(); ++n) {
    const WhisperDecoderLayer& l = dec.layers[n];
    const DecoderCache::Pair& self = cache.self[n];
    const int64_t H = l.self_attn.heads, hd = d_ / H;
    ggml_tensor* h = norm(c, l.self_attn_layer_norm, x);
    KeyValues kv = key_values(c, l.self_attn, h);
    // The new positions go into the cache first; the views below read them.
    ggml_tensor* kdst =
        ggml_view_3d(c, self.keys, hd, L, H, self.keys->nb[1], self.keys->nb[2], size_t(P0) * self.keys->nb[1]);
    ggml_tensor* vdst =
        ggml_view_3d(c, self.values, L, hd, H, self.values->nb[1], self.values->nb[2], size_t(P0) * self.values->nb[0]);
    g.expand(ggml_cpy(c, kv.keys, kdst));
    g.expand(ggml_cpy(c, kv.values, vdst));
    ggml_tensor* keys = ggml_view_3d(c, self.keys, hd, P0 + L, H, self.keys->nb[1], self.keys->nb[2], 0);
    ggml_tensor* values = ggml_view_3d(c, self.values, P0 + L, hd, H, self.values->nb[1], self.values->nb[2], 0);
    x = residual(c, x, l.self_attn.out_proj, attend(c, l.self_attn, h, keys, values, mask));

    h = norm(c, l.encoder_attn_layer_norm, x);
    x = residual(c, x, l.encoder_attn.out_proj,
                 attend_cross(c, l.encoder_attn, h, cache.cross[n].keys, cache.cross[n].values));
    x = residual(c, x, l.mlp.fc2, mlp_hidden(c, l.mlp, norm(c, l.final_layer_norm, x)));
  }
  x = norm(c, dec.layer_norm, x);
  g.output(x);

  auto ok = exec_.run(g, [&] {
    std::vector<int32_t> t(ids.begin(), ids.end());
    ggml_backend_tensor_set(tokens, t.data(), 0, t.size() * sizeof(int32_t));
    if (mask) tensor::set_f32(mask, layers::causal_mask(uint64_t(L), uint64_t(P0)));
  });
  if (!ok) return Err(std::move(ok).error());
  cache.positions = P0 + L;
  DecoderHidden out;
  out.values = tensor::get_f32(x);
  out.rows = L;
  return out;
}

// The step of one new position as 8 jobs per layer (see step_ops.h): the
// token's input is summed here, the self-attention's keys and values go
// straight from their product into the cache, and the scores come out of
// the same run.
Result<DecoderHidden, std::string> WhisperNetwork::one_position_step(DecoderCache& cache, uint32_t id, bool scores) {
  const int64_t P0 = cache.positions;
  const WhisperDecoder& dec = w_.decoder;
  if (!step_ops_) step_ops_ = std::make_unique<whisper::StepOps>();
  if (!step_runner_ || step_runner_->threads() != exec_.threads())
    step_runner_.reset(), step_runner_ = std::make_unique<whisper::StepRunner>(exec_.threads());
  whisper::StepOps& ops = *step_ops_;
  ops.clear();
  using whisper::Epilogue;
  using whisper::ProductPart;
  float* x = ops.buffer(size_t(d_));
  {
    const float* tok = static_cast<const float*>(dec.embed_tokens->data) + size_t(id) * size_t(d_);
    const float* pos = static_cast<const float*>(dec.embed_positions->data) + size_t(P0) * size_t(d_);
    for (int64_t i = 0; i < d_; ++i) x[i] = tok[i] + pos[i];
  }
  for (size_t n = 0; n < dec.layers.size(); ++n) {
    const WhisperDecoderLayer& l = dec.layers[n];
    const DecoderCache::Pair& self = cache.self[n];
    const int64_t H = l.self_attn.heads, hd = d_ / H;
    const float s = quarter_scale(hd);
    char* keys = static_cast<char*>(self.keys->data) + size_t(P0) * self.keys->nb[1];
    char* values = static_cast<char*>(self.values->data) + size_t(P0) * self.values->nb[0];
    const float* q = ops.product({x, &l.self_attn_layer_norm},
                                 {{&l.self_attn.q_proj, s},
                                  {&l.self_attn.k_proj, s, keys, hd, self.keys->nb[0], self.keys->nb[2]},
                                  {&l.self_attn.v_proj, 1.0f, values, hd, self.values->nb[1], self.values->nb[2]}});
    const float* o = ops.attend(q, self.keys, self.values, P0 + 1);
    ops.product({o}, {{&l.self_attn.out_proj}}, Epilogue::Residual, x);

    const DecoderCache::Pair& cross = cache.cross[n];
    const int64_t Hc = l.encoder_attn.heads;
    q = ops.product({x, &l.encoder_attn_layer_norm}, {{&l.encoder_attn.q_proj, quarter_scale(d_ / Hc)}});
    o = ops.attend(q, cross.keys, cross.values, cache.cross_positions);
    ops.product({o}, {{&l.encoder_attn.out_proj}}, Epilogue::Residual, x);

    const float* h = ops.product({x, &l.final_layer_norm}, {{&l.mlp.fc1}}, Epilogue::Gelu);
    ops.product({h}, {{&l.mlp.fc2}}, Epilogue::Residual, x);
  }
  const float* hidden = ops.norm(x, d_, dec.layer_norm);
  const tensor::Linear head{dec.embed_tokens, nullptr, d_, vocab_};
  DecoderHidden out;
  if (scores) {
    out.scores.resize(size_t(vocab_));
    ops.product({hidden}, {{&head}}, Epilogue::None, nullptr, out.scores.data());
  }

  std::vector<double> seconds(exec_.profile() ? ops.jobs().size() : 0);
  step_runner_->run(ops.jobs(), exec_.profile() ? &seconds : nullptr);
  if (exec_.profile())
    for (size_t i = 0; i < seconds.size(); ++i)
      (*exec_.profile())[std::string("step ") +
                         (scores && i + 1 == seconds.size() ? "scores" : ops.jobs()[i]->kind())] += seconds[i];
  cache.positions = P0 + 1;
  out.values.assign(hidden, hidden + d_);
  out.rows = 1;
  out.scored_row = scores ? 0 : -1;
  return out;
}

Result<std::vector<float>, std::string> WhisperNetwork::logits(DecoderHidden&& hidden, int64_t row) {
  if (row == hidden.scored_row && row >= 0 && row < hidden.rows) return std::move(hidden.scores);
  return logits(static_cast<const DecoderHidden&>(hidden), row);
}

Result<std::vector<float>, std::string> WhisperNetwork::logits(const DecoderHidden& hidden, int64_t row) {
  if (row == hidden.scored_row && row >= 0 && row < hidden.rows) return hidden.scores;
  if (row < 0 || row >= hidden.rows || hidden.values.size() != size_t(hidden.rows * d_))
    return Err(fmt::format("position {} is outside the {} decoded positions", row, hidden.rows));
  tensor::Graph g(16);
  ggml_tensor* h = g.input({d_, 1});
  ggml_tensor* scores = ggml_mul_mat(g.ctx(), w_.decoder.embed_tokens, h);  // [vocab, 1]
  g.output(scores);
  auto ok =
      exec_.run(g, [&] { tensor::set_f32(h, std::span<const float>(hidden.values.data() + row * d_, size_t(d_))); });
  if (!ok) return Err(std::move(ok).error());
  return tensor::get_f32(scores);
}

}  // namespace brindlemark
