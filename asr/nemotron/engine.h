// The Nemotron streaming transducer on ONNX Runtime.
//
// Three exported networks do the work: an encoder that takes fixed chunks
// of log-mel frames and carries two caches from chunk to chunk, a decoder
// (prediction network) fed the last emitted token, and a joiner that scores
// the vocabulary for one encoded frame. The worker calls `transcribe` again
// and again with a growing utterance and the same start offset, so the
// engine keeps up to four resumable stream states (tied to the offset and
// a fingerprint of the audio consumed), encodes only chunks it has not seen,
// and re-does only a provisional tail past the committed audio.
//
//   auto engine = NemotronEngine::load(folder, "de", nemotron::runtime_library_path(), 4);
//   if (!engine) return show(engine.error().display());
//   auto lines = (*engine)->transcribe(samples, offset_ms);
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "asr/onnx/ort.h"
#include "asr/speech_engine.h"

namespace brindlemark {

namespace nemotron {

struct Locale {
  std::string_view code;    // what the language setting holds
  std::string_view locale;  // the prompt dictionary's key
};
extern const std::array<Locale, 28> NEMOTRON_LOCALES;

// The runtime library beside the running program; none when the program's
// folder cannot be determined (the library is then refused, never searched
// for on the library path).
std::optional<std::filesystem::path> runtime_library_path();

// The file name user-facing runtime texts carry.
inline constexpr std::string_view kRuntimeFileName = "libonnxruntime.so.1";

// The prompt dictionary key for a language setting: "auto" for none, blank
// or "auto"; else the locale of the matching code (ASCII case ignored).
// Unsupported "Nemotron doesn't transcribe language {}" otherwise.
Result<std::string, ModelError> prompt_key(const std::optional<std::string>& language);

// A session with all graph optimisations, `intra_op_threads` threads and no
// spinning of the intra-op workers.
Result<onnx::Session, onnx::Error> build_onnx_session(std::shared_ptr<const onnx::Runtime> rt,
                                                      const std::filesystem::path& model_path,
                                                      unsigned intra_op_threads);

// A decimal unsigned 64-bit metadata value ("+" allowed, nothing else);
// ModelUnavailable "the model lacks {key}" when missing or unreadable, and
// Backend when the runtime fails.
Result<uint64_t, ModelError> metadata_int(const onnx::Metadata& metadata, const char* key);

// tokens.txt: "text id" per line, ids 0, 1, 2... in order, U+2581 a space.
Result<std::vector<std::string>, ModelError> parse_tokens_txt(std::string_view text);

// The prompt dictionary: a JSON object of non-negative whole numbers.
Result<std::vector<std::pair<std::string, uint64_t>>, ModelError> parse_prompt_dictionary(std::string_view json);

// How audio becomes the encoder's features. The engine builds its tables
// once at load and calls `log_mel` for the frames of each chunk it encodes.
struct FrontEnd {
  std::function<std::vector<float>()> mel_filters;  // 128 x 257, filter-major
  std::function<std::vector<float>()> window;       // 400 values
  // (pre-emphasised samples, first frame, frame count, window, filters) ->
  // mel-major features, (filters.size() / 257) x frame count.
  std::function<std::vector<float>(std::span<const float>, size_t, size_t, std::span<const float>,
                                   std::span<const float>)>
      log_mel;
};
// The filter-bank front end the models were trained with.
FrontEnd default_front_end();

}  // namespace nemotron

// One resumable stream of an utterance.
struct StreamState {
  std::vector<float> fingerprint;  // raw samples just before `position`
  std::vector<float> cache_last_channel;
  std::vector<float> cache_last_time;
  std::vector<float> decoder_state1;  // fed as "states.1", replaced by "states"
  std::vector<float> decoder_state2;  // fed as "onnx::Slice_3", replaced by "162"
  std::vector<uint32_t> emitted_tokens;
  std::optional<std::vector<float>> decoder_out;
  uint64_t offset_ms = 0;
  uint64_t chunks = 0;
  uint64_t position = 0;
  int64_t channel_len = 0;
  uint32_t last_token = 0;
};

class NemotronEngine final : public SpeechEngine {
 public:
  // runtime_library: the runtime to start if this is the process's first
  // load (later loads reuse the first outcome); none when unknown.
  static Result<std::shared_ptr<NemotronEngine>, ModelError> load(
      const std::filesystem::path& folder, const std::optional<std::string>& language,
      const std::optional<std::filesystem::path>& runtime_library, unsigned encoder_threads,
      nemotron::FrontEnd front_end = nemotron::default_front_end());

  std::string_view name() const override { return "nemotron-streaming (onnx)"; }
  Result<std::vector<TranscriptLine>, ModelError> transcribe(std::span<const float> samples,
                                                             uint64_t offset_ms) override;
  void reset() override;

  // Fixed at load.
  uint64_t prompt_index() const { return prompt_index_; }
  uint32_t blank_id() const { return blank_id_; }
  const std::vector<std::string>& tokens() const { return tokens_; }
  // Encoder runs since load, committed and provisional: shows how much
  // audio each call really re-encoded.
  uint64_t encoder_runs() const;

  struct Inner;

 private:
  NemotronEngine() = default;

  // Both run under the engine lock; `inner` is the locked state.
  Result<void, ModelError> encode_chunk(Inner& inner, StreamState& state, std::vector<float> features);
  Result<void, ModelError> decode_step(Inner& inner, StreamState& state, std::vector<float> frame);
  Result<void, ModelError> encode_chunk_at(Inner& inner, StreamState& state, std::span<const float> emphasised);
  StreamState new_state(const Inner& inner, uint64_t offset_ms) const;

  std::vector<std::string> tokens_;
  std::vector<float> mel_filters_;
  std::vector<float> window_;
  nemotron::FrontEnd front_end_;
  std::shared_ptr<const onnx::Runtime> runtime_;
  uint32_t blank_id_ = 0;
  uint64_t prompt_index_ = 0;

  mutable std::mutex mu_;
  bool poisoned_ = false;  // set when a call leaves by an exception while holding mu_
  std::unique_ptr<Inner> inner_;
};

}  // namespace brindlemark
