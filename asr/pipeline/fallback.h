// FallbackEngine: wraps the speech engine the user chose and, when it fails
// or aborts (throws) during a recording, builds a backup engine that carries
// the rest of the recording, telling the user once through take_notice.
//
//   auto engine = std::make_shared<FallbackEngine>("Nemotron", "Whisper", nemotron,
//                                                  [] { return load_whisper_engine(); });
//   engine->set_terms(terms);
//   engine->reset();                       // back to the primary
//   auto lines = engine->transcribe(samples, offset_ms);
//   if (auto n = engine->take_notice()) show(*n);
//
// Only the primary's transcribe is protected: the backup and make_backup
// are called as they are.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "asr/speech_engine.h"

namespace brindlemark {

// A mutex beside a flag that records an exception leaving the guarded
// region; a poisoned guard is skipped by every later user.
template <class T>
class PoisonableGuarded {
 public:
  // Runs f(value) under the lock; false (nothing run) when poisoned.
  template <class F>
  bool with(F&& f) {
    std::lock_guard lock(mu_);
    if (poisoned_) return false;
    try {
      f(value_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
    return true;
  }

 private:
  std::mutex mu_;
  bool poisoned_ = false;
  T value_{};
};

class FallbackEngine;

namespace fallback {
Result<std::vector<TranscriptLine>, ModelError> take_over_after_failure(FallbackEngine& wrapper,
                                                                        const std::string& failure,
                                                                        std::span<const float> samples,
                                                                        uint64_t offset_ms);
void set_notice(FallbackEngine& wrapper, std::string text);
}  // namespace fallback

class FallbackEngine : public SpeechEngine {
 public:
  using BackupBuilder = std::function<Result<std::shared_ptr<SpeechEngine>, std::string>()>;

  FallbackEngine(std::string primary_name, std::string backup_name, std::shared_ptr<SpeechEngine> primary,
                 BackupBuilder make_backup);

  std::string_view name() const override;
  Result<std::vector<TranscriptLine>, ModelError> transcribe(std::span<const float> samples,
                                                             uint64_t offset_ms) override;
  void reset() override;
  void set_terms(std::span<const std::string> terms) override;
  std::optional<std::string> take_notice() override;

 private:
  friend Result<std::vector<TranscriptLine>, ModelError> fallback::take_over_after_failure(FallbackEngine&,
                                                                                           const std::string&,
                                                                                           std::span<const float>,
                                                                                           uint64_t);
  friend void fallback::set_notice(FallbackEngine&, std::string);

  std::string primary_name_;
  std::string backup_name_;
  std::shared_ptr<SpeechEngine> primary_;
  BackupBuilder make_backup_;
  PoisonableGuarded<std::shared_ptr<SpeechEngine>> backup_;
  PoisonableGuarded<std::optional<std::string>> notice_;
  PoisonableGuarded<std::vector<std::string>> terms_;
};

}  // namespace brindlemark
