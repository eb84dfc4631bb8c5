// The search model on llama.cpp: a GGUF embedding model whose mean-pooled
// output, cut to the configured length and scaled to unit length, is the
// vector of a text. Up to 16 texts make a group.
//
//   auto search = LlamaEmbedder::load(path, config.embed_dim, config.gpu_layers);
//   auto vectors = (*search)->embed(items);   // one unit vector per item
#pragma once

#include <llama.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/model_error.h"
#include "inference/llama/backend.h"
#include "inference/model.h"

namespace brindlemark {

namespace llama {

constexpr size_t kEmbedMaxTokens = 2048;  // per text, and per group
constexpr size_t kEmbedMaxTexts = 16;     // per group
// Tokens per llama_decode within a group (a longer text goes alone).
// llama.cpp keeps a row of logits for every output token, even for pooled
// embeddings, which output every token, and never shrinks that buffer: on a
// 262k-token vocabulary a whole 2048-token group would hold 2 GB.
constexpr size_t kEmbedDecodeTokens = 256;

// The sizes of the groups that the texts (given by their token counts, each
// at most kEmbedMaxTokens) are embedded in, in order: at most `max_texts`
// texts and `max_tokens` tokens each, and at least one text.
std::vector<size_t> embed_groups(std::span<const size_t> token_counts, size_t max_texts = kEmbedMaxTexts,
                                 size_t max_tokens = kEmbedMaxTokens);

}  // namespace llama

class LlamaEmbedder final : public Embedder {
 public:
  static Result<std::shared_ptr<LlamaEmbedder>, ModelError> load(const std::filesystem::path& gguf, uint64_t dim,
                                                                 uint32_t gpu_layers);

  std::string name() const override { return name_; }
  size_t dim() const override { return dim_; }
  Result<std::vector<std::vector<float>>, ModelError> embed(std::span<const EmbedInput> items) override;

  size_t output_width() const { return width_; }

 private:
  LlamaEmbedder() = default;

  llama::ModelHandle model_;
  std::mutex context_mutex_;
  llama::ContextHandle context_;
  std::string name_;
  size_t dim_ = 0;
  size_t width_ = 0;
  uint32_t threads_ = 1;
};

}  // namespace brindlemark
