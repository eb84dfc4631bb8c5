/*
 * Both loaders refuse at once with an "unavailable" error and ignore their arguments, so the model
 * file is not even looked at here.
 */
#include "inference/llama.h"

namespace brindlemark {

Result<std::shared_ptr<Generator>, ModelError> LlamaGenerator::load(const std::filesystem::path&, uint32_t, uint32_t) {
  return Err(ModelError::unavailable("this build cannot run language models yet"));
}

Result<std::shared_ptr<Embedder>, ModelError> LlamaEmbedder::load(const std::filesystem::path&, uint64_t, uint32_t) {
  return Err(ModelError::unavailable("this build cannot run search models yet"));
}

}  // namespace brindlemark
