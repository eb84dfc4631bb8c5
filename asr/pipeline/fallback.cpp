/*
 * Runs a primary speech engine and switches to a backup, built on demand, when the primary returns
 * an error or throws. transcribe() uses the backup if the slot holds one, otherwise the primary; a
 * failure goes to take_over_after_failure, which fills the slot and retries the same samples.
 * reset() empties the slot, so the primary gets another chance.
 */
#include "asr/pipeline/fallback.h"

#include "base/log.h"

namespace brindlemark {

FallbackEngine::FallbackEngine(std::string primary_name, std::string backup_name, std::shared_ptr<SpeechEngine> primary,
                               BackupBuilder make_backup)
    : primary_name_(std::move(primary_name)),
      backup_name_(std::move(backup_name)),
      primary_(std::move(primary)),
      make_backup_(std::move(make_backup)) {}

std::string_view FallbackEngine::name() const { return primary_->name(); }

Result<std::vector<TranscriptLine>, ModelError> FallbackEngine::transcribe(std::span<const float> samples,
                                                                           uint64_t offset_ms) {
  std::shared_ptr<SpeechEngine> backup;
  // The copied pointer keeps the backup alive for the whole call, even if reset() clears the slot
  // meanwhile.
  backup_.with([&](std::shared_ptr<SpeechEngine>& b) { backup = b; });
  if (backup) return backup->transcribe(samples, offset_ms);

  std::string failure;
  try {
    auto result = primary_->transcribe(samples, offset_ms);
    if (result) return result;
    failure = result.error().display();
  } catch (...) {
    // An aborted call: whatever it carried is of no use to the recording.
    failure = "it crashed";
  }
  return fallback::take_over_after_failure(*this, failure, samples, offset_ms);
}

void FallbackEngine::reset() {
  backup_.with([](std::shared_ptr<SpeechEngine>& b) { b.reset(); });
  primary_->reset();
}

void FallbackEngine::set_terms(std::span<const std::string> terms) {
  // Kept as well as passed on, because a backup built later needs the same terms.
  terms_.with([&](std::vector<std::string>& t) { t.assign(terms.begin(), terms.end()); });
  primary_->set_terms(terms);
}

std::optional<std::string> FallbackEngine::take_notice() {
  std::optional<std::string> out;
  notice_.with([&](std::optional<std::string>& n) { out = std::exchange(n, std::nullopt); });
  return out;
}

namespace fallback {

Result<std::vector<TranscriptLine>, ModelError> take_over_after_failure(FallbackEngine& w, const std::string& failure,
                                                                        std::span<const float> samples,
                                                                        uint64_t offset_ms) {
  log::get("brindlemark::asr::fallback")
      ->warn("speech model failed error=\"{}\" model=\"{}\"", failure, w.primary_name_);
  auto built = w.make_backup_();
  if (!built) {
    set_notice(w, w.primary_name_ + " stopped working and " + w.backup_name_ + " can't take over: " + built.error() +
                      " Choose another speech model in Settings, Models.");
    // The slot stays empty, so the next call tries the primary again. The caller gets the original
    // failure, while the notice carries the builder's reason.
    return Err(ModelError::backend(failure));
  }
  std::shared_ptr<SpeechEngine> b = std::move(*built);
  // Terms and reset come before the slot is filled, so a transcribe() that finds the backup there
  // gets it already prepared.
  w.terms_.with([&](std::vector<std::string>& t) { b->set_terms(t); });
  b->reset();
  w.backup_.with([&](std::shared_ptr<SpeechEngine>& slot) { slot = b; });
  set_notice(w, w.primary_name_ + " stopped working, so this recording carries on with " + w.backup_name_ + ".");
  return b->transcribe(samples, offset_ms);
}

void set_notice(FallbackEngine& w, std::string text) {
  // Replaces a notice that nobody has taken yet.
  w.notice_.with([&](std::optional<std::string>& n) { n = std::move(text); });
}

}  // namespace fallback

}  // namespace brindlemark
