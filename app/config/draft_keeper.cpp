/*
 * Holds the newest settings in one slot until typing pauses, then saves them from a background
 * thread. Until finish, keep refills the slot and restarts the pause, run passes it to write, and
 * finish writes whatever is left.
 */
#include "app/config/draft_keeper.h"

#include "app/config/settings_file.h"
#include "base/log.h"

namespace brindlemark {

void DraftKeeper::keep(Config settings) {
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    waiting_ = std::move(settings);
    changed_at_ = std::chrono::steady_clock::now();
    if (!started_) {
      started_ = true;
      if (auto t = spawn_joinable("draft-keeper", [this] { run(); }))
        thread_ = std::move(*t);
      else
        started_ = false;  // written at finish
    }
  }
  cv_.notify_all();
}

std::optional<std::string> DraftKeeper::finish() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // write uses written_ without a lock, so the thread must end first.
  thread_.join();
  std::optional<Config> last;
  {
    std::lock_guard lock(mu_);
    last = std::exchange(waiting_, std::nullopt);
  }
  if (last) return write(*last);
  return std::nullopt;
}

std::optional<std::string> DraftKeeper::take_failure() {
  std::lock_guard lock(mu_);
  return std::exchange(failure_, std::nullopt);
}

std::optional<std::string> DraftKeeper::write(const Config& settings) {
  // Only the question goes over the file: every other setting is taken as
  // the file has it now.
  if (settings.ask_draft == written_) return std::nullopt;
  Config before = settings;
  before.ask_draft = written_;
  auto saved = save_config_changes(before, settings);
  if (!saved) {
    log::get("config")->warn("the question typed in the ask box could not be kept: {}", saved.error());
    return saved.error();
  }
  // Left unchanged by a failed save, so the same text is tried again when kept again.
  written_ = settings.ask_draft;
  return std::nullopt;
}

void DraftKeeper::run() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (!waiting_) {
      cv_.wait(lock, [this] { return stop_ || waiting_; });
      continue;
    }
    const auto due = changed_at_ + kPause;
    if (std::chrono::steady_clock::now() < due) {
      // A new keep moves the due time: texts at 0 and 400 ms give one write near 1000 ms.
      cv_.wait_until(lock, due);
      continue;
    }
    Config settings = std::move(*waiting_);
    waiting_.reset();
    // Unlocked so keep need not wait for the disk; a text arriving meanwhile refills the slot.
    lock.unlock();
    std::optional<std::string> failed = write(settings);
    lock.lock();
    if (failed) failure_ = std::move(failed);
  }
}

}  // namespace brindlemark
