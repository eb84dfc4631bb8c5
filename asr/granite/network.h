// The three networks of the Granite speech engine as ggml graphs on the CPU
// back end: the conformer encoder with block-local attention, the Q-Former
// projector that condenses encoder windows into language-model rows, and the
// Granite language model with its key/value cache.
//
// Records are built once at load from a weight store and never change; the
// graph builders below only add nodes. GraniteModels owns the weights and
// the executor and runs whole graphs: one for encoder and projector, one per
// language-model pass. Every size from the model (ids, positions, frame
// counts) is checked before a graph is built, so ggml never aborts on it.
//
//   auto models = load_granite_models(store, config);
//   auto audio = models->encode(features, T);            // N x hidden_size
//   auto cache = models->make_cache(capacity);
//   auto out = models->forward(*cache, {ids_before, audio, ids_after});
//   uint32_t id = argmax_lowest(out->scores);
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "asr/ggml/layers.h"
#include "asr/ggml/tensor.h"
#include "asr/granite/config.h"
#include "base/result.h"

namespace brindlemark {

// ------------------------------------------------------------ encoder

struct GraniteFeedForward {
  tensor::LayerNorm pre_norm;
  layers::FeedForward ff;  // up_proj, SiLU, down_proj
};

struct GraniteBlockAttention {
  tensor::LayerNorm pre_norm;
  tensor::Linear to_q, to_kv, to_out;
  ggml_tensor* rel_pos_emb = nullptr;  // (2 m + 1, dim_head)
  int64_t heads = 1, dim_head = 1, context = 1, max_pos_emb = 0;
};

// The depthwise convolution as one sliding-window node over time-major
// frames: the kernel (C, 1, K) is held as ne [K, C].
struct GraniteDepthwiseConv {
  ggml_tensor* kernel = nullptr;
  uint64_t pad_left = 0, pad_right = 0;
};

struct GraniteConvModule {
  tensor::LayerNorm norm;
  tensor::Linear up_conv;  // hidden -> 2 inner, per frame
  GraniteDepthwiseConv depth_conv;
  layers::BatchNorm batch_norm;
  tensor::Linear down_conv;  // inner -> hidden, per frame
};

struct GraniteConformerBlock {
  GraniteFeedForward ff1;
  GraniteBlockAttention attn;
  GraniteConvModule conv;
  GraniteFeedForward ff2;
  tensor::LayerNorm post_norm;
};

struct GraniteEncoder {
  tensor::Linear input_linear;
  std::vector<GraniteConformerBlock> layers;
  tensor::Linear out, out_mid;
  std::vector<int32_t> distances;  // relative_distance_table, fed to every graph
  int64_t context = 1;
};

// R[i][j] = clamp(i - j, -C, C) + max_pos_emb, row-major.
std::vector<uint32_t> relative_distance_table(uint64_t context_size, uint64_t max_pos_emb);
// 0 where query i and key j are both among the first `real` frames of the
// block, -1e9 elsewhere; row-major C x C.
std::vector<float> block_attention_mask(uint64_t context_size, uint64_t real);
// Zero frames before and after the depthwise convolution's input.
std::pair<uint64_t, uint64_t> conv_padding(uint64_t kernel);

Result<GraniteFeedForward, std::string> load_granite_feed_forward(const tensor::WeightStore& w, int64_t width,
                                                                  int64_t mult);
Result<GraniteConformerBlock, std::string> load_granite_conformer_block(const GraniteEncoderConfig& c,
                                                                        const tensor::WeightStore& w, uint64_t i);
Result<GraniteEncoder, std::string> load_granite_encoder(const GraniteEncoderConfig& c, const tensor::WeightStore& w);

// Graph pieces; x is (1, T, width), ggml ne = [width, T]. `distances` is an
// i32 input of C x C values the caller fills with e.distances, `block_mask`
// an f32 input of ne [C, C, 1, nb] filled with encoder_block_bias().
Result<ggml_tensor*, std::string> granite_encoder_forward(ggml_context* c, const GraniteEncoder& e, ggml_tensor* x,
                                                          ggml_tensor* distances, ggml_tensor* block_mask);
Result<ggml_tensor*, std::string> granite_conv_forward(ggml_context* c, const GraniteConvModule& m, ggml_tensor* x);
// The additive mask of every block for T frames: zeros, and the last block's
// block_attention_mask when it is partly filled.
std::vector<float> encoder_block_bias(uint64_t context_size, uint64_t frames);

// ------------------------------------------------------------ projector

struct QFormerAttention {
  tensor::Linear query, key, value, dense;
  tensor::LayerNorm norm;  // output.LayerNorm
  int64_t heads = 1;
};

struct QFormerLayer {
  QFormerAttention attention, crossattention;
  tensor::Linear intermediate, output;  // intermediate_query.dense, output_query.dense
  tensor::LayerNorm output_norm;        // output_query.LayerNorm
};

struct QFormerProjector {
  ggml_tensor* query = nullptr;  // (1, nq, D)
  tensor::LayerNorm layernorm;
  std::vector<QFormerLayer> layers;
  tensor::Linear linear;
  int64_t window_size = 1, queries = 1;
};

Result<QFormerAttention, std::string> load_qformer_attention(const ProjectorConfig& c, int64_t source_width,
                                                             const tensor::WeightStore& w);
Result<QFormerLayer, std::string> load_qformer_layer(const tensor::WeightStore& w, const ProjectorConfig& c,
                                                     uint64_t i);
Result<QFormerProjector, std::string> load_qformer(const GraniteConfig& c, const tensor::WeightStore& w);

// x (n, q, D), source (n, s, width) -> (n, q, D).
Result<ggml_tensor*, std::string> qformer_attention_forward(ggml_context* c, const QFormerAttention& a, ggml_tensor* x,
                                                            ggml_tensor* source);
// x ne [E, S] -> ne [hidden_size, ceil(S / W) * nq].
Result<ggml_tensor*, std::string> qformer_forward(ggml_context* c, const QFormerProjector& p, ggml_tensor* x);

// ------------------------------------------------------------ language model

struct RmsNorm {
  ggml_tensor* weight = nullptr;
  float eps = 1e-6f;
};

struct GraniteLmLayer {
  RmsNorm input_layernorm, post_attention_layernorm;
  tensor::Linear q_proj, k_proj, v_proj, o_proj, gate_proj, up_proj, down_proj;
};

struct GraniteLanguageModel {
  std::vector<GraniteLmLayer> layers;
  RmsNorm norm;
  ggml_tensor* embed_tokens = nullptr;  // (V, H)
  tensor::Linear lm_head;
  ggml_tensor* rope_cos = nullptr;  // (P, D / 2)
  ggml_tensor* rope_sin = nullptr;
  int64_t hidden = 0, heads = 1, kv_heads = 1, head_dim = 0, vocab = 0, max_positions = 0;
  double attention_multiplier = 1, embedding_multiplier = 1, residual_multiplier = 1;
};

// The angles pos x inv_freq[i] of the rotary tables, P rows of D / 2, in
// f32 as the model computes them.
std::vector<float> rotary_angles(uint64_t positions, uint64_t head_dim, double theta);

// cos and sin of the rotary angles for the whole position table.
struct RotaryTables {
  std::vector<float> cos, sin;
};
RotaryTables rotary_tables(const TextConfig& c, int64_t head_dim);

// The language model's sizes and multipliers from its configuration; the
// tensors are left to the caller.
GraniteLanguageModel granite_lm_sizes(const TextConfig& c);

Result<GraniteLmLayer, std::string> load_granite_lm_layer(uint64_t i, int64_t hidden, int64_t kv_width,
                                                          const TextConfig& c, const tensor::WeightStore& w);
Result<GraniteLanguageModel, std::string> load_granite_language_model(const TextConfig& c,
                                                                      const tensor::WeightStore& w);

// One chunk's keys (rotated) and values per layer, room for `capacity`
// positions; the first `offset` are filled.
struct GraniteKvCache {
  tensor::Arena arena;
  struct Slot {
    ggml_tensor* keys = nullptr;    // ne [D, capacity, NKV]
    ggml_tensor* values = nullptr;  // ne [D, capacity, NKV]
  };
  std::vector<Slot> slots;
  int64_t offset = 0;
  int64_t capacity = 0;
};

// The split-halves rotation of x ne [D, n, heads] by cos/sin ne [D / 2, n].
ggml_tensor* rotate_half_split(ggml_context* c, ggml_tensor* x, ggml_tensor* cos, ggml_tensor* sin);

// ------------------------------------------------------------ running

struct GraniteModels {
  GraniteEncoder encoder;
  QFormerProjector projector;
  GraniteLanguageModel language_model;
  tensor::Arena arena;
  tensor::Executor exec{1};
};

Result<GraniteModels, std::string> load_granite_models(const GraniteConfig& c, tensor::WeightStore store,
                                                       unsigned threads);

// The encoder alone over T stacked rows (for tests): T x hidden_dim.
Result<std::vector<float>, std::string> granite_encoder_output(GraniteModels& m, std::span<const float> features,
                                                               int64_t rows);
// Encoder and projector: N x hidden_size audio rows, row by row.
Result<std::vector<float>, std::string> granite_encode(GraniteModels& m, std::span<const float> features, int64_t rows);

Result<GraniteKvCache, std::string> make_granite_cache(const GraniteModels& m, int64_t capacity);

// One piece of a language-model pass: token ids, or rows of hidden_size.
struct LmPiece {
  std::span<const uint32_t> ids;
  std::span<const float> rows;
};
struct LmOutput {
  std::vector<float> scores;  // lm_head at the last new position
  std::vector<float> hidden;  // every new position after the final norm
};
// Feeds the pieces in order at the cache's next positions; the cache's
// offset advances only when the pass succeeded.
Result<LmOutput, std::string> granite_lm_forward(GraniteModels& m, GraniteKvCache& cache,
                                                 std::span<const LmPiece> pieces);

// The index of the greatest score; the lowest index on ties.
uint32_t argmax_lowest(std::span<const float> scores);

}  // namespace brindlemark
