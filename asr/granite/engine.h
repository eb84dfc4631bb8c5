// The Granite speech engine: a model folder (config.json, tokenizer.json and
// three safetensors shards) loaded into f32 weights on the CPU, and the
// SpeechEngine calls that turn one chunk of 16 kHz audio into at most one
// final line: stacked log-mel rows, the conformer encoder and the Q-Former
// projector, then greedy decoding by the language model after a fixed
// prompt with the audio rows spliced in.
//
// The engine keeps nothing between chunks. The front end runs before the
// lock; the networks run under one lock for the whole chunk. A call that
// throws while holding it poisons the lock, and later chunks fail with
// "poisoned lock: another task failed inside".
//
//   auto engine = GraniteEngine::load(folder, ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU));
//   if (!engine) return Err(engine.error());
//   auto lines = (*engine)->transcribe(samples, offset_ms);
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "asr/granite/config.h"
#include "asr/granite/network.h"
#include "asr/speech_engine.h"
#include "asr/tokenizer/vocab.h"
#include "base/result.h"
#include "core/model_error.h"

struct ggml_backend_device;

namespace brindlemark {

namespace fbank {
struct StackedFeatures {
  std::vector<float> values;  // rows of 2 x n_mels: frame 2i, then frame 2i + 1
  size_t rows = 0;
};
// The first 30 s: reflect-padded power spectra, the HTK bank, log10 with a
// 1e-10 floor, everything below the chunk's maximum minus 8 raised to it,
// x 0.25 + 1, then frame pairs side by side (an odd last frame dropped).
StackedFeatures granite_features(std::span<const float> samples, std::span<const float> window,
                                 std::span<const float> mel_filters);
}  // namespace fbank

namespace granite {

inline constexpr size_t kMinSamples = 1120;
inline constexpr size_t kMaxSamples = 480000;

// Tokens greedy decoding may add after a prompt of `prompt_len` positions.
uint64_t token_budget(uint64_t max_positions, uint64_t prompt_len, uint64_t samples);

// Greedy decoding from the prompt's scores: the lowest id among equal best
// scores, a stop at `end_of_text` (not kept) or a repeated tail (cut to one
// copy), at most `budget` ids; `next` feeds one id and gives the next
// scores.
using NextScores = std::function<Result<std::vector<float>, ModelError>(uint32_t id)>;
Result<std::vector<uint32_t>, ModelError> greedy_decode(std::vector<float> first, uint64_t budget, uint32_t end_of_text,
                                                        const NextScores& next);

}  // namespace granite

struct GraniteChunkResult {
  std::string text;
  uint64_t encode_ms = 0;
  uint64_t decode_ms = 0;
};

class GraniteEngine final : public SpeechEngine {
 public:
  static Result<std::unique_ptr<GraniteEngine>, ModelError> load(const std::filesystem::path& folder,
                                                                 ggml_backend_device* device);

  std::string_view name() const override;
  Result<std::vector<TranscriptLine>, ModelError> transcribe(std::span<const float> samples,
                                                             uint64_t offset_ms) override;

  Result<GraniteChunkResult, ModelError> transcribe_chunk(std::span<const float> samples);

  const GraniteConfig& config() const { return config_; }
  const Vocab& vocab() const { return vocab_; }
  const std::vector<float>& mel_filters() const { return mel_filters_; }
  const std::vector<float>& window() const { return window_; }
  uint32_t end_of_text_id() const { return end_of_text_id_; }

  // Runs `fn` on the networks under the lock (tests, benchmarks).
  template <class F>
  auto with_models(F&& fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    return fn(models_);
  }
  void poison_for_test();

 private:
  GraniteEngine() = default;
  GraniteConfig config_;
  Vocab vocab_;
  std::vector<float> mel_filters_;
  std::vector<float> window_;
  uint64_t max_position_embeddings_ = 0;
  uint32_t end_of_text_id_ = 0;
  ggml_backend_device* device_ = nullptr;
  std::mutex mutex_;
  bool poisoned_ = false;
  GraniteModels models_;
};

}  // namespace brindlemark
