// The Cohere Transcribe speech engine: a model folder the user chose
// ("config.json", "tokenizer.json", "model.safetensors"), its front end
// (pre-emphasis, a power spectrum with the model's own window and mel bank,
// per-bin normalisation), the encoder and the greedy decoder behind
// SpeechEngine.
//
// The engine keeps nothing between chunks. The network sits behind one lock
// held for a whole chunk; the decoder prompt, fixed for the chosen language,
// sits behind a second lock taken only to copy or replace it, never together
// with the first. A call that throws while holding a lock poisons it, and
// later calls fail with "poisoned lock: another task failed inside".
//
//   auto engine = CohereEngine::load(folder, settings.language, ComputeDevice::cpu());
//   if (!engine) return Err(engine.error());
//   auto lines = (*engine)->transcribe(samples, offset_ms);
#pragma once

#include <ggml-backend.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "asr/cohere/config.h"
#include "asr/cohere/network.h"
#include "asr/speech_engine.h"
#include "asr/tokenizer/vocab.h"
#include "asr/whisper/decoding.h"

namespace brindlemark {

// The tensor library's device an engine was given: the CPU, or one CUDA
// device (this build computes on the CPU back end either way).
struct ComputeDevice {
  ggml_backend_dev_t device = nullptr;
  static ComputeDevice cpu();
  bool is_cpu() const;
};

namespace cohere {

inline constexpr size_t kSampleLimit = 560000;
inline constexpr size_t kMinFrames = 16;
inline constexpr size_t kPromptLength = 9;
inline constexpr uint64_t kTokenBudget = 256;

// The window or filter bank as a flat list, rounded to bfloat16 precision.
Result<std::vector<float>, std::string> tensor_values(const tensor::WeightStore& weights, std::string_view name);

// Normalised log-mel features of the first min(n, 560000) samples:
// feat_in rows of n / 160 frames (mel-major).
std::vector<float> features(std::span<const float> samples, std::span<const float> window,
                            std::span<const float> mel_filters, size_t feat_in);

// The language code of a setting: none, blank and "auto" give "en";
// otherwise trimmed with A-Z lowered.
std::string language_code(std::optional<std::string_view> language);

// Tokens decoded after the prompt: min(256, max_sequence_length - 10), or 0.
uint64_t token_budget(uint64_t max_sequence_length);

// The highest score; the lowest id on ties, and a NaN never wins.
uint32_t best_id(std::span<const float> scores);

// Greedy decoding: the prompt in one step, then one step per chosen id until
// the end-of-text id, the budget or a repeated tail. The ids exclude the
// end-of-text id and keep one copy of a repeated block.
Result<std::vector<uint32_t>, ModelError> greedy_decode(whisper::StepModel& model, std::span<const uint32_t> prompt,
                                                        uint32_t end_of_text, uint64_t budget);

// The decoder's steps over one chunk's cache, as the greedy decoding takes
// them.
class NetworkSteps final : public whisper::StepModel {
 public:
  NetworkSteps(CohereNetwork& net, CohereDecoderCache& cache) : net_(net), cache_(cache) {}
  Result<std::vector<float>, ModelError> step(std::span<const uint32_t> ids) override {
    auto out = net_.forward(cache_, ids);
    if (!out) return Err(ModelError::backend(out.error()));
    return std::move(out->scores);
  }

 private:
  CohereNetwork& net_;
  CohereDecoderCache& cache_;
};

}  // namespace cohere

struct CohereChunkResult {
  std::string text;
  std::vector<uint32_t> tokens;
  uint64_t encode_ms = 0;
  uint64_t decode_ms = 0;
};

class CohereEngine final : public SpeechEngine {
 public:
  static Result<std::unique_ptr<CohereEngine>, ModelError> load(const std::filesystem::path& folder,
                                                                std::optional<std::string_view> language,
                                                                ComputeDevice device);

  std::string_view name() const override;
  Result<std::vector<TranscriptLine>, ModelError> transcribe(std::span<const float> samples,
                                                             uint64_t offset_ms) override;

  Result<CohereChunkResult, ModelError> transcribe_chunk(std::span<const float> samples);
  // Builds the nine-id decoder prompt for the language and stores it.
  Result<void, ModelError> prompt_tokens(std::optional<std::string_view> language);

  const Vocab& vocab() const { return vocab_; }
  const cohere::CohereConfig& config() const { return config_; }
  const std::vector<float>& window() const { return window_; }
  const std::vector<float>& mel_filters() const { return mel_filters_; }
  uint32_t end_of_text_id() const { return end_of_text_id_; }
  std::vector<uint32_t> prompt() const;

  // Runs `fn` on the network under the model lock (tests, benchmarks).
  template <class F>
  auto with_network(F&& fn) {
    std::lock_guard<std::mutex> lock(model_mutex_);
    return fn(*network_);
  }
  // Marks a lock poisoned, as an aborted call would.
  void poison_model_for_test();
  void poison_prompt_for_test();

 private:
  CohereEngine() = default;
  ComputeDevice device_;
  Vocab vocab_;
  cohere::CohereConfig config_;
  std::vector<float> window_;
  std::vector<float> mel_filters_;
  uint32_t end_of_text_id_ = 0;
  mutable std::mutex model_mutex_;
  bool model_poisoned_ = false;
  std::unique_ptr<cohere::CohereNetwork> network_;
  mutable std::mutex prompt_mutex_;
  bool prompt_poisoned_ = false;
  std::vector<uint32_t> prompt_;
};

}  // namespace brindlemark
