/*
 * Gives each library a callback that feeds its text pieces to its own joiner, which logs whole
 * lines under that library's target. Separate joiners keep half a line of one from running into
 * the other's.
 */
#include "app/foreign_logs.h"

#include <ggml.h>
#include <llama.h>

#include <mutex>
#include <string>

#include "base/log.h"

namespace brindlemark {

namespace {

spdlog::level::level_enum level_of(ggml_log_level l, spdlog::level::level_enum last) {
  switch (l) {
    case GGML_LOG_LEVEL_DEBUG: return spdlog::level::debug;
    case GGML_LOG_LEVEL_INFO: return spdlog::level::info;
    case GGML_LOG_LEVEL_WARN: return spdlog::level::warn;
    case GGML_LOG_LEVEL_ERROR: return spdlog::level::err;
    case GGML_LOG_LEVEL_CONT: return last;
    default: return spdlog::level::debug;
  }
}

// The libraries send a line in pieces (GGML_LOG_LEVEL_CONT); join them.
struct LineJoiner {
  std::mutex mu;
  std::string pending;
  spdlog::level::level_enum level = spdlog::level::debug;
  void feed(const char* target, ggml_log_level l, const char* text) {
    std::lock_guard lock(mu);
    // A WARN piece "a" followed by a CONT piece "b\n" is logged once, as the warning "ab".
    level = level_of(l, level);
    pending += text ? text : "";
    size_t nl;
    // One piece can end several lines or none; text after the last newline waits in pending for
    // the next piece.
    while ((nl = pending.find('\n')) != std::string::npos) {
      log::foreign(target, level, pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
};

LineJoiner g_llama, g_ggml;

}  // namespace

void route_library_logs() {
  llama_log_set([](ggml_log_level l, const char* text, void*) { g_llama.feed("brindlemark::llama", l, text); },
                nullptr);
  ggml_log_set([](ggml_log_level l, const char* text, void*) { g_ggml.feed("brindlemark::ggml", l, text); },
               nullptr);
}

}  // namespace brindlemark
