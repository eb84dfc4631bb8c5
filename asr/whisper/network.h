// The Whisper encoder-decoder on ggml's CPU back end: the encoder over one
// chunk's log-mel features, the cross-attention keys and values made once
// per chunk, the incremental decoder step over a key/value cache and the
// scores of one decoded position.
//
// Keys are stored pre-scaled by hd^-0.25 (queries get the other half of
// 1/sqrt(hd)); the self-attention's values transposed, in the layout
// ggml's matrix product reads without a copy, the cross-attention's one row
// per position, as flash attention and the one-position step read them. A
// decoding step neither transposes nor copies the caches; a step of one
// position runs as fused jobs on the network's own threads (step_ops.h). Every size that could make ggml abort (token
// ids, positions, frame counts) is checked before a graph is built.
//
//   WhisperNetwork net{std::move(weights), config, threads};
//   auto enc = net.encode(features, n_mel, frames);     // (E / 2, d)
//   auto cache = net.make_cache(*enc);
//   auto hidden = net.decoder_step(*cache, ids);        // (L, d)
//   auto scores = net.logits(*hidden, ids.size() - 1);  // vocab_size
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "asr/ggml/tensor.h"
#include "base/result.h"

namespace brindlemark {

struct WhisperConfig;
namespace whisper {
class StepOps;
class StepRunner;
}  // namespace whisper

struct WhisperAttention {
  tensor::Linear q_proj, k_proj, v_proj, out_proj;
  int64_t heads = 1;
  static Result<WhisperAttention, std::string> load(const tensor::WeightStore& w, int64_t d_model, int64_t heads);
};

struct WhisperMlp {
  tensor::Linear fc1, fc2;
  static Result<WhisperMlp, std::string> load(const tensor::WeightStore& w, int64_t d_model);
};

struct WhisperEncoderLayer {
  WhisperAttention self_attn;
  tensor::LayerNorm self_attn_layer_norm;
  WhisperMlp mlp;
  tensor::LayerNorm final_layer_norm;
};

struct WhisperDecoderLayer {
  WhisperAttention self_attn;
  tensor::LayerNorm self_attn_layer_norm;
  WhisperAttention encoder_attn;
  tensor::LayerNorm encoder_attn_layer_norm;
  WhisperMlp mlp;
  tensor::LayerNorm final_layer_norm;
};

struct WhisperEncoder {
  tensor::Conv1d conv1, conv2;
  ggml_tensor* embed_positions = nullptr;  // (max_source_positions, d)
  std::vector<WhisperEncoderLayer> layers;
  tensor::LayerNorm layer_norm;
};

struct WhisperDecoder {
  ggml_tensor* embed_tokens = nullptr;     // (vocab_size, d)
  ggml_tensor* embed_positions = nullptr;  // (max_target_positions, d)
  std::vector<WhisperDecoderLayer> layers;
  tensor::LayerNorm layer_norm;
};

Result<WhisperEncoderLayer, std::string> load_whisper_layer(const tensor::WeightStore& w, int64_t d_model,
                                                            int64_t heads);
Result<WhisperDecoderLayer, std::string> load_whisper_decoder_layer(const tensor::WeightStore& w, int64_t d_model,
                                                                    int64_t heads);

// Declares every weight of both halves in the model file's order; the first
// absent or misshapen tensor ends the load.
struct WhisperWeights {
  WhisperEncoder encoder;
  WhisperDecoder decoder;
  tensor::Arena arena;
};
Result<WhisperWeights, std::string> load_whisper_weights(const std::filesystem::path& file, const WhisperConfig& c);

// The encoder's output for one chunk: (positions, d), kept between graphs.
struct EncoderOutput {
  tensor::Arena arena;
  ggml_tensor* hidden = nullptr;  // ne = [d, positions]
  int64_t positions = 0;
  std::vector<float> values() const { return tensor::get_f32(hidden); }
};

// One chunk's decoder state.
struct DecoderCache {
  tensor::Arena arena;
  struct Pair {
    ggml_tensor* keys = nullptr;    // ne = [hd, time, H], pre-scaled
    ggml_tensor* values = nullptr;  // ne = [time, hd, H] (transposed), cross: [hd, time, H]
  };
  // Read-only while decoding; the values one row per position, so a step
  // reads each head's values in one pass.
  std::vector<Pair> cross;
  std::vector<Pair> self;  // room for max_target_positions; first `positions` filled
  int64_t cross_positions = 0;
  int64_t positions = 0;
};

// Hidden states of the new positions of one decoder step, row by row. A
// step of one position computes the scores of that position in the same
// graph.
struct DecoderHidden {
  std::vector<float> values;  // L rows of d
  int64_t rows = 0;
  std::vector<float> scores;  // vocab_size, of row `scored_row`
  int64_t scored_row = -1;
};

class WhisperNetwork {
 public:
  WhisperNetwork(WhisperWeights weights, int64_t d_model, int64_t n_mel, int64_t max_source_positions,
                 int64_t max_target_positions, int64_t vocab_size, unsigned threads);
  ~WhisperNetwork();
  WhisperNetwork(WhisperNetwork&&) noexcept;
  WhisperNetwork& operator=(WhisperNetwork&&) noexcept;

  // features: n_mel rows of `stride` frames each, of which the first
  // `frames` are used; frames must be even and positive.
  Result<EncoderOutput, std::string> encode(std::span<const float> features, int64_t stride, int64_t frames);
  Result<DecoderCache, std::string> make_cache(const EncoderOutput& enc);
  Result<DecoderHidden, std::string> decoder_step(DecoderCache& cache, std::span<const uint32_t> ids);
  Result<std::vector<float>, std::string> logits(const DecoderHidden& hidden, int64_t row);
  Result<std::vector<float>, std::string> logits(DecoderHidden&& hidden, int64_t row);

  int64_t vocab_size() const { return vocab_; }
  unsigned threads() const { return exec_.threads(); }
  void set_threads(unsigned threads) { exec_.set_threads(threads); }
  tensor::Executor& executor() { return exec_; }

 private:
  // `scores`: the step computes the position's scores too.
  Result<DecoderHidden, std::string> one_position_step(DecoderCache& cache, uint32_t id, bool scores);

  WhisperWeights w_;
  int64_t d_, n_mel_, max_source_, max_target_, vocab_;
  tensor::Executor exec_;
  // One-position steps run on their own threads (started on first use).
  std::unique_ptr<whisper::StepOps> step_ops_;
  std::unique_ptr<whisper::StepRunner> step_runner_;
};

}  // namespace brindlemark
