// Loading GGUF models on llama.cpp: the writing model and the search model.
//
// Model loading calls these on its job thread; a model that loads replaces
// the placeholder in the App's model set.
//
//   auto writer = LlamaGenerator::load(path, config.n_ctx, config.gpu_layers);
//   auto search = LlamaEmbedder::load(path, config.embed_dim, config.gpu_layers);
//
// This build does not run llama.cpp models yet: both loaders answer
// ModelUnavailable, and the placeholders keep serving.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "base/result.h"
#include "core/model_error.h"
#include "inference/model.h"

namespace brindlemark {

struct LlamaGenerator {
  static Result<std::shared_ptr<Generator>, ModelError> load(const std::filesystem::path& gguf, uint32_t n_ctx,
                                                             uint32_t gpu_layers);
};

struct LlamaEmbedder {
  static Result<std::shared_ptr<Embedder>, ModelError> load(const std::filesystem::path& gguf, uint64_t embed_dim,
                                                            uint32_t gpu_layers);
};

}  // namespace brindlemark
