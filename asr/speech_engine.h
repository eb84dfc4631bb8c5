// The one interface through which the transcription worker turns audio into
// text, whatever model the user chose.
//
// Engines are shared (std::shared_ptr) between the App's model set and the
// running worker and are safe to call from any thread; per-recording state
// sits behind each engine's own lock. The worker calls, at the start of
// every run, set_terms then reset; then for each job transcribe followed by
// take_notice.
//
//   std::shared_ptr<SpeechEngine> engine = ...;
//   engine->set_terms(terms);
//   engine->reset();
//   auto lines = engine->transcribe(samples, offset_ms);  // 16 kHz mono f32
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/model_error.h"
#include "core/transcript.h"

namespace brindlemark {

inline constexpr uint32_t kSampleRate = 16000;

// "poisoned lock: another task failed inside"
inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;
  // A static display name that lives as long as the program.
  virtual std::string_view name() const = 0;
  // offset_ms: where the first sample lies on the recording's timeline.
  virtual Result<std::vector<TranscriptLine>, ModelError> transcribe(std::span<const float> samples,
                                                                     uint64_t offset_ms) = 0;
  // Forgets what was learned during the previous recording.
  virtual void reset() {}
  virtual void set_terms(std::span<const std::string> /*terms*/) {}
  // Takes and clears a pending notice about the engine itself.
  virtual std::optional<std::string> take_notice() { return std::nullopt; }
};

// The result rule of every model engine: no line for an empty text, else
// one final Me line spanning the samples (64-bit integer milliseconds).
inline std::vector<TranscriptLine> engine_result(std::string text, size_t samples, uint64_t offset_ms) {
  if (text.empty()) return {};
  return {TranscriptLine{std::move(text), offset_ms, offset_ms + uint64_t(samples) * 1000 / kSampleRate, Speaker::Me,
                         true}};
}

// Whole milliseconds since a point of the steady clock, for the engines'
// timing lines.
inline uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

}  // namespace brindlemark
