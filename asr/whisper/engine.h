// The Whisper speech engine: a model folder ("config.json",
// "tokenizer.json", "model.safetensors") loaded into f32 weights on the CPU,
// and the SpeechEngine calls that turn one chunk of 16 kHz audio into at
// most one final line.
//
// Everything a transcription changes (network, language evidence, terms
// prompt) sits in one session behind one lock; the log-mel features are
// computed before the lock is taken. A call that throws while holding the
// lock poisons it, and later transcriptions fail with
// "poisoned lock: another task failed inside".
//
//   auto engine = WhisperEngine::load(folder, settings.language);
//   if (!engine) return Err(engine.error());
//   std::shared_ptr<SpeechEngine> shared = std::move(*engine);
//   shared->set_terms(terms);
//   shared->reset();
//   auto lines = shared->transcribe(samples, offset_ms);
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "asr/speech_engine.h"
#include "asr/tokenizer/tokenizer.h"
#include "asr/whisper/decoding.h"
#include "asr/whisper/network.h"
#include "base/json_record.h"

namespace brindlemark {

struct WhisperConfig {
  uint64_t num_mel_bins = 0;
  uint64_t max_source_positions = 0;
  uint64_t d_model = 0;
  uint64_t encoder_attention_heads = 0;
  uint64_t encoder_layers = 0;
  uint64_t vocab_size = 0;
  uint64_t max_target_positions = 0;
  uint64_t decoder_attention_heads = 0;
  uint64_t decoder_layers = 0;
  std::vector<uint32_t> suppress_tokens;
};

struct WhisperExtraConfig {
  std::vector<uint32_t> begin_suppress_tokens;
};

// The records "Config" and "Extra" of one config.json text.
Result<WhisperConfig, json::Error> read_whisper_config(const json::Document& doc);
Result<WhisperExtraConfig, json::Error> read_whisper_extra(const json::Document& doc);

struct WhisperSession {
  std::unique_ptr<WhisperNetwork> network;  // encoder and decoder weights
  SessionLanguage language;
  std::vector<uint32_t> terms_prompt;
  std::vector<std::string> terms_words;
};

class WhisperEngine final : public SpeechEngine {
 public:
  static Result<std::unique_ptr<WhisperEngine>, ModelError> load(const std::filesystem::path& folder,
                                                                 std::optional<std::string_view> language);

  std::string_view name() const override;
  Result<std::vector<TranscriptLine>, ModelError> transcribe(std::span<const float> samples,
                                                             uint64_t offset_ms) override;
  void reset() override;
  void set_terms(std::span<const std::string> terms) override;

  Result<ChunkTranscript, ModelError> transcribe_chunk(std::span<const float> samples);
  Result<void, ModelError> set_language(std::optional<std::string_view> language);
  std::optional<std::string> language_code(uint32_t token) const;

  const Tokenizer& tokenizer() const { return tokenizer_; }
  const WhisperConfig& config() const { return config_; }
  const std::vector<float>& suppress_mask() const { return suppress_mask_; }
  const std::vector<uint32_t>& begin_suppress() const { return begin_suppress_; }
  const std::vector<float>& mel_filters() const { return mel_filters_; }
  // A copy of the session's language state and terms (for tests and tools).
  SessionLanguage language_state() const;
  std::vector<uint32_t> terms_prompt() const;
  std::vector<std::string> terms_words() const;

  // Runs `fn` on the network under the session lock (benchmarks, tests).
  template <class F>
  auto with_network(F&& fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    return fn(*session_.network);
  }
  // Marks the lock poisoned, as an aborted call would.
  void poison_for_test();

 private:
  WhisperEngine() = default;
  Tokenizer tokenizer_;
  WhisperConfig config_;
  std::vector<float> mel_filters_;
  std::vector<float> suppress_mask_;
  std::vector<uint32_t> begin_suppress_;
  mutable std::mutex mutex_;
  bool poisoned_ = false;  // set when a call left the lock by an exception
  WhisperSession session_;
};

}  // namespace brindlemark
