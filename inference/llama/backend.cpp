/*
 * Prepares llama.cpp for the models that share it and wraps its calls in this program's types and
 * error texts. Loading checks the path first, so that a bad one gets a precise message, then
 * starts the back end and hands over an owning model handle. Log text from llama.cpp is gathered
 * into lines and passed to our log. Before a decode, the context's thread count is matched to the
 * current CPU grant.
 */
#include "inference/llama/backend.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <vector>

#include "base/log.h"
#include "base/platform/cpu_budget.h"
#include "base/utf8.h"

namespace fs = std::filesystem;

namespace brindlemark {

namespace llama {

namespace {

// Information from llama.cpp is lowered to debug, and its debug and other levels to trace.
spdlog::level::level_enum level_of(ggml_log_level level) {
  switch (level) {
    case GGML_LOG_LEVEL_ERROR:
      return spdlog::level::err;
    case GGML_LOG_LEVEL_WARN:
      return spdlog::level::warn;
    case GGML_LOG_LEVEL_INFO:
      return spdlog::level::debug;
    default:
      return spdlog::level::trace;
  }
}

// llama.cpp writes a line in several calls (the later ones at level CONT),
// so pieces are gathered per thread until the line ends.
void forward_log(ggml_log_level level, const char* text, void*) {
  thread_local std::string line;
  thread_local spdlog::level::level_enum line_level = spdlog::level::trace;
  if (level != GGML_LOG_LEVEL_CONT) {
    // A new message arriving before the last one got its newline flushes the unfinished text
    // first, at the level that text began with.
    if (!line.empty()) log::foreign("llama", line_level, line);
    line.clear();
    line_level = level_of(level);
  }
  line += text ? text : "";
  if (!line.empty() && line.back() == '\n') {
    log::foreign("llama", line_level, line);
    line.clear();
  }
}

}  // namespace

void backend() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The log hook goes in before the initialisation, so messages from the initialisation pass
    // through it too.
    llama_log_set(forward_log, nullptr);
    llama_backend_init();
  });
}

Result<ModelHandle, ModelError> load_model_file(const fs::path& path, uint32_t gpu_layers) {
  const std::string& native = path.native();
  const std::string shown = utf8::lossy(native);
  // As a C string the path would end at the null byte, so "a\0b" would open the file "a".
  if (native.find('\0') != std::string::npos)
    return Err(ModelError::unavailable(fmt::format("{}: null byte in string {}", shown, shown)));
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return Err(ModelError::unavailable(shown));
  // A file we may not read is as unavailable as a missing one; llama.cpp
  // would only say it returned nothing.
  if (const int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0)
    ::close(fd);
  else
    return Err(ModelError::unavailable(shown));
  if (!utf8::is_valid(native))
    return Err(ModelError::unavailable(fmt::format("{}: failed to convert path {} to str", shown, shown)));
  llama_model_params params = llama_model_default_params();
  // Without the cap, a count of 4294967295 would turn into -1 in the signed field; it becomes
  // 2147483647 instead.
  params.n_gpu_layers = int32_t(std::min<uint32_t>(gpu_layers, uint32_t(std::numeric_limits<int32_t>::max())));
  backend();
  llama_model* model = llama_model_load_from_file(native.c_str(), params);
  if (!model) return Err(ModelError::unavailable(fmt::format("{}: null result from llama cpp", shown)));
  return ModelHandle(model);
}

std::string display_name(const fs::path& path) {
  if (!path.has_filename()) return {};
  return utf8::lossy(path.stem().native());
}

std::string token_text(const llama_vocab* vocab, llama_token token, bool special) {
  std::string out(64, '\0');
  int32_t n = llama_token_to_piece(vocab, token, out.data(), int32_t(out.size()), 0, special);
  // A negative result is the size needed: -80 means that the 64 bytes were too few, so the buffer
  // grows to 80 and the call is repeated. The bytes are returned unchanged and may end inside a
  // UTF-8 character.
  if (n < 0) {
    out.resize(size_t(-n));
    n = llama_token_to_piece(vocab, token, out.data(), int32_t(out.size()), 0, special);
  }
  out.resize(size_t(std::max(n, 0)));
  return out;
}

cpu::Placement fit_threads(llama_context* ctx, uint32_t most, size_t tokens) {
  const cpu::Budget::Grant grant = cpu::Budget::shared().grant(cpu::Engine::LanguageModel, tokens >= kBatchTokens);
  // At least one thread is used even if the grant names none; `most` must itself be at least 1 for
  // the clamp to be valid.
  const int32_t n = int32_t(std::clamp<uint32_t>(grant.threads, 1, most));
  if (llama_n_threads(ctx) != n || llama_n_threads_batch(ctx) != n) llama_set_n_threads(ctx, n, n);
  // The language model's cores are the last ones: a lower cap keeps the last of them.
  return cpu::Placement(grant.last(size_t(n)));
}

std::string decode_error_text(int32_t result) {
  switch (result) {
    case -1:
      return "Decode Error -1: n_tokens == 0";
    case 1:
      return "Decode Error 1: NoKvCacheSlot";
    default:
      return fmt::format("Decode Error {}: unknown", result);
  }
}

}  // namespace llama

}  // namespace brindlemark
