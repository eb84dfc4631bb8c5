// The question typed in the ask box, kept in the settings as it is typed,
// so that a crash or a killed process keeps it as a clean close does.
//
// The window's thread hands over each new text; a thread of its own writes
// it once the typing has paused (a question of a megabyte is not written
// at every key), and only that one setting goes over the file as it is
// then (save_config_changes), so nothing another program changed is lost.
//
//   DraftKeeper keeper(config.ask_draft);   // the text as loaded
//   keeper.keep(config);                    // config.ask_draft holds the new text
//   ...
//   keeper.finish();       // writes what still waits, then ends the thread
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "app/config/config.h"
#include "base/thread.h"

namespace brindlemark {

class DraftKeeper {
 public:
  // How long the typing must pause before the text is written.
  static constexpr std::chrono::milliseconds kPause{600};

  // `loaded`: the text the file held at the start.
  explicit DraftKeeper(std::string loaded) : written_(std::move(loaded)) {}
  DraftKeeper(const DraftKeeper&) = delete;
  DraftKeeper& operator=(const DraftKeeper&) = delete;
  ~DraftKeeper() { finish(); }

  // `settings` is the record as the window has it; only its ask_draft is
  // written, unless the file is missing or rejected (then the whole record).
  void keep(Config settings);
  // Writes what waits at once and ends the thread; a failure is returned
  // (the window is gone by then: the caller can only print it).
  std::optional<std::string> finish();
  // The last failure of a write, taken once (the window tells it).
  std::optional<std::string> take_failure();

 private:
  void run();
  std::optional<std::string> write(const Config& settings);

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Config> waiting_;
  std::chrono::steady_clock::time_point changed_at_;
  std::optional<std::string> failure_;
  std::string written_;  // the text the file was last given
  bool stop_ = false;
  bool started_ = false;
  Thread thread_;
};

}  // namespace brindlemark
