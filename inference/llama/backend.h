// What both llama.cpp models share: the one-time back end set-up, loading a
// GGUF file, fitting a context to the thread budget and the display name of
// a model file.
//
//   auto model = llama::load_model_file(path, gpu_layers);   // runs llama::backend()
//   if (!model) return Err(model.error());
//   llama_model* m = model->get();                           // freed with the handle
#pragma once

#include <llama.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/platform/cpu_budget.h"
#include "base/result.h"
#include "core/model_error.h"

namespace brindlemark {

namespace llama {

struct ModelFree {
  void operator()(llama_model* m) const { llama_model_free(m); }
};
struct ContextFree {
  void operator()(llama_context* c) const { llama_free(c); }
};
using ModelHandle = std::unique_ptr<llama_model, ModelFree>;
using ContextHandle = std::unique_ptr<llama_context, ContextFree>;

// Routes llama.cpp's and ggml's log into ours and initialises the back end,
// once per process; threads that arrive together wait for the first.
void backend();

// A regular file that llama.cpp can load; the GPU layer count is capped at
// what llama.cpp's signed field holds.
Result<ModelHandle, ModelError> load_model_file(const std::filesystem::path& path, uint32_t gpu_layers);

// The file name without its last extension, invalid bytes replaced; empty
// when the path has no file name.
std::string display_name(const std::filesystem::path& path);

// The text of a token with special tokens rendered, invalid bytes replaced.
std::string token_text(const llama_vocab* vocab, llama_token token, bool special);

// Decodes of at least this many tokens count as a batch in cpu::Budget.
inline constexpr size_t kBatchTokens = 32;

// Gives the context the threads the budget grants the language models for
// its next decode of `tokens` tokens, at most `most`, and keeps the calling
// thread and the decode's threads on the cores it names (if any) while the
// value lives; cheap when nothing changes.
[[nodiscard]] cpu::Placement fit_threads(llama_context* ctx, uint32_t most, size_t tokens);

// The decode error text of llama_decode's result.
std::string decode_error_text(int32_t result);

}  // namespace llama

}  // namespace brindlemark
