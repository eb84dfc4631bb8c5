// Captures the log events of one target for a test.
#pragma once

#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"

namespace brindlemark::testing {

// Listens to one logger for as long as the object lives: the constructor saves the level and adds
// a sink, and the destructor undoes both.
class LogCapture {
 public:
  explicit LogCapture(const std::string& target)
      : logger_(log::get(target)), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
    // The old level is saved before it is overwritten. Trace keeps the logger itself from dropping
    // an event before the sink sees it. The ring holds 256 events; a 257th pushes out the oldest.
    old_level_ = logger_->level();
    logger_->set_level(spdlog::level::trace);
    logger_->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    // Matches by pointer, so the logger's other sinks stay.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger_->set_level(old_level_);
  }
  // (level, message) of every event so far, oldest first.
  std::vector<std::pair<spdlog::level::level_enum, std::string>> events() const {
    std::vector<std::pair<spdlog::level::level_enum, std::string>> out;
    for (const auto& m : sink_->last_raw()) out.emplace_back(m.level, std::string(m.payload.begin(), m.payload.end()));
    return out;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::level::level_enum old_level_;
};

}  // namespace brindlemark::testing
