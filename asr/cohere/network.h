// The Cohere Transcribe networks on ggml's CPU back end: the FastConformer
// encoder (a stride-2 convolution stem, relative-position conformer layers),
// the projection to the decoder's width, and the transformer decoder with a
// key/value cache per chunk.
//
// Shapes in comments are the model's, outermost first; ggml's `ne` holds
// them reversed. Every size that could make ggml abort (ids, positions,
// frame counts) is checked before a graph is built.
//
//   auto weights = cohere::load_cohere_weights(folder / "model.safetensors", config);
//   CohereNetwork net(std::move(*weights), config, threads);
//   auto enc = net.encode(features, frames);       // (T', d_model), memory
//   auto cache = net.make_cache(*enc);
//   auto step = net.forward(*cache, prompt);       // hidden rows, last scores
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "asr/cohere/config.h"
#include "asr/ggml/layers.h"
#include "asr/ggml/tensor.h"
#include "base/result.h"

namespace brindlemark::cohere {

struct CohereRelPosAttention {
  tensor::Linear linear_q, linear_k, linear_v, linear_pos, linear_out;
  ggml_tensor* pos_bias_u = nullptr;  // (1, H, 1, d_k)
  ggml_tensor* pos_bias_v = nullptr;  // (1, H, 1, d_k)
  int64_t heads = 1;
};

struct CohereConvModule {
  tensor::Linear pointwise_conv1;  // D -> 2D
  layers::DepthwiseConv depthwise_conv;
  layers::BatchNorm batch_norm;
  tensor::Linear pointwise_conv2;  // D -> D
};

struct CohereConformerLayer {
  tensor::LayerNorm norm_feed_forward1;
  layers::FeedForward feed_forward1;
  tensor::LayerNorm norm_self_att;
  CohereRelPosAttention self_attn;
  tensor::LayerNorm norm_conv;
  CohereConvModule conv;
  tensor::LayerNorm norm_feed_forward2;
  layers::FeedForward feed_forward2;
  tensor::LayerNorm norm_out;
};

struct SubsamplingConv {
  ggml_tensor* kernel = nullptr;  // (C, 1, 3, 3)
  ggml_tensor* bias = nullptr;    // (1, C, 1, 1)
};
struct SubsamplingPointwise {
  ggml_tensor* matrix = nullptr;  // (C, C), row = output channel
  ggml_tensor* bias = nullptr;    // (1, C, 1)
};

struct CohereEncoder {
  SubsamplingConv stem, depthwise1, depthwise2;
  SubsamplingPointwise pointwise1, pointwise2;
  tensor::Linear out;
  std::vector<CohereConformerLayer> layers;
  int64_t channels = 0;
  int64_t width = 0;
};

struct CohereAttention {
  tensor::Linear query_net, key_net, value_net, out_projection;
  int64_t heads = 1;
};

struct CohereDecoderLayer {
  tensor::LayerNorm layer_norm_1;
  CohereAttention first_sub_layer;
  tensor::LayerNorm layer_norm_2;
  CohereAttention second_sub_layer;
  tensor::LayerNorm layer_norm_3;
  layers::FeedForward third_sub_layer;
};

struct CohereDecoder {
  std::vector<CohereDecoderLayer> layers;
  tensor::LayerNorm embedding_norm;
  tensor::LayerNorm final_layer_norm;
  ggml_tensor* token_table = nullptr;     // (V, H)
  ggml_tensor* position_table = nullptr;  // (max_sequence_length, H)
  tensor::Linear head;                    // H -> V
  uint64_t max_sequence_length = 0;
};

Result<CohereEncoder, std::string> load_cohere_encoder(const CohereEncoderConfig& c, const tensor::WeightStore& w);
Result<CohereConformerLayer, std::string> load_conformer_layer(const tensor::WeightStore& w,
                                                               const CohereEncoderConfig& c, uint64_t index);
Result<CohereDecoder, std::string> load_cohere_decoder(const DecoderConfig& c, uint64_t classes,
                                                       const tensor::WeightStore& decoder,
                                                       const tensor::WeightStore& head);

// Every network weight, read in the file's order; the first absent or
// misshapen tensor ends the load.
struct CohereWeights {
  CohereEncoder encoder;
  tensor::Linear encoder_decoder_proj;
  CohereDecoder decoder;
  tensor::Arena arena;
};
Result<CohereWeights, std::string> load_cohere_weights(const tensor::WeightStore& store, const CohereConfig& c);

// R = 2T' - 1 rows of D values for the relative positions T' - 1 .. -(T' - 1):
// sine in the even columns, cosine in the odd ones.
std::vector<float> relative_sinusoid_table(uint64_t frames, uint64_t d);

// One chunk's encoder states and their projection, kept between graphs.
struct CohereEncoded {
  tensor::Arena arena;
  ggml_tensor* hidden = nullptr;  // (T', d_model)
  ggml_tensor* memory = nullptr;  // (T', hidden_size)
  int64_t frames = 0;
};

// One chunk's decoding state: cross-attention keys and values made once,
// self-attention keys and values with room for every decoder position.
struct CohereDecoderCache {
  tensor::Arena arena;
  struct Pair {
    ggml_tensor* keys = nullptr;    // (heads, positions, d)
    ggml_tensor* values = nullptr;  // (heads, positions, d)
  };
  std::vector<Pair> cross;
  std::vector<Pair> self_kv;  // first `offset` positions filled
  int64_t cross_positions = 0;
  uint64_t offset = 0;
};

struct DecoderStep {
  std::vector<float> hidden;  // n rows of hidden_size, after the final norm
  std::vector<float> scores;  // the head's scores at the last new position
};

class CohereNetwork {
 public:
  CohereNetwork(CohereWeights weights, const CohereConfig& config, unsigned threads);

  // features: feat_in rows of `frames` values (mel-major), frames >= 1.
  Result<CohereEncoded, std::string> encode(std::span<const float> features, int64_t frames);
  Result<CohereDecoderCache, std::string> make_cache(const CohereEncoded& enc);
  // Feeds ids at positions offset .. offset + n - 1; the offset moves on only
  // when the whole pass succeeded.
  Result<DecoderStep, std::string> forward(CohereDecoderCache& cache, std::span<const uint32_t> ids);

  const CohereWeights& weights() const { return w_; }
  uint64_t max_sequence_length() const { return w_.decoder.max_sequence_length; }
  uint64_t classes() const { return classes_; }

 private:
  CohereWeights w_;
  CohereEncoderConfig enc_;
  int64_t hidden_;
  uint64_t classes_;
  tensor::Executor exec_;
};

}  // namespace brindlemark::cohere
