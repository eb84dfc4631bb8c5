// The writing model on llama.cpp: a GGUF model, its prompt format, and one
// llama.cpp context (made on first use) whose cache is kept between calls so
// that a prompt sharing a beginning with the last one decodes only the rest.
//
//   auto writer = LlamaGenerator::load(path, config.n_ctx, config.gpu_layers);
//   if (!writer) return Err(writer.error());
//   auto reply = (*writer)->generate(request, [&](std::string_view piece) { send(piece); });
//
// All context use goes through one mutex: a prefill and a generation take
// turns, and on_token runs with the lock held, so it must not call back in.
#pragma once

#include <llama.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/model_error.h"
#include "inference/llama/backend.h"
#include "inference/llama/prompt.h"
#include "inference/llama/tokenize.h"
#include "inference/model.h"

namespace brindlemark {

// The saved recurrent state of sequence 0 after its first `position` tokens.
struct StateCheckpoint {
  size_t position = 0;
  std::vector<uint8_t> bytes;
  uint32_t flags = LLAMA_STATE_SEQ_FLAGS_PARTIAL_ONLY;
};

struct LlamaContextState {
  llama::ContextHandle context;
  // What the cache holds for sequence 0: token i at position i.
  std::vector<llama_token> tokens;
  std::vector<StateCheckpoint> checkpoints;  // at most 4, oldest first
  bool recurrent = false;                    // the cache cannot be cut back to a shorter prefix
  uint32_t max_threads = 1;                  // what a decode may run on at most
};

namespace llama {

// A llama_batch owned for its lifetime.
class Batch {
 public:
  Batch(int32_t capacity, int32_t n_seq) : b_(llama_batch_init(capacity, 0, n_seq)), capacity_(capacity) {}
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  Batch(Batch&& o) noexcept : b_(o.b_), capacity_(o.capacity_) { o.owned_ = false; }
  ~Batch() {
    if (owned_) llama_batch_free(b_);
  }
  void clear() { b_.n_tokens = 0; }
  void add(llama_token token, llama_pos pos, llama_seq_id seq, bool logits) {
    const int32_t i = b_.n_tokens++;
    b_.token[i] = token;
    b_.pos[i] = pos;
    b_.n_seq_id[i] = 1;
    b_.seq_id[i][0] = seq;
    b_.logits[i] = logits ? 1 : 0;
  }
  int32_t size() const { return b_.n_tokens; }
  int32_t capacity() const { return capacity_; }
  llama_batch& get() { return b_; }

 private:
  llama_batch b_;
  int32_t capacity_ = 0;
  bool owned_ = true;
};

struct Decoded {
  size_t reused = 0;  // tokens kept from the cache
  Batch batch;        // the last decoded chunk; its last entry holds the logits
};

// Feeds `tokens` (at least one) to the context, reusing the longest common
// prefix the cache holds (at least the last token is decoded again).
Result<Decoded, ModelError> decode_tokens(LlamaContextState& state, std::span<const llama_token> tokens);

}  // namespace llama

class LlamaGenerator final : public Generator {
 public:
  static Result<std::shared_ptr<LlamaGenerator>, ModelError> load(const std::filesystem::path& gguf, uint32_t n_ctx,
                                                                  uint32_t gpu_layers);

  std::string name() const override { return name_; }
  Result<std::string, ModelError> generate(const GenerationRequest& request, const TokenSink& on_token) override;
  Result<size_t, ModelError> prefill(const GenerationRequest& request) override;
  std::optional<size_t> context_tokens() const override;
  std::optional<size_t> prompt_tokens(const GenerationRequest& request) const override;

  std::string render_prompt(const GenerationRequest& request) const;
  Result<std::vector<llama_token>, ModelError> tokenize_prompt(const GenerationRequest& request) const;
  Result<LlamaContextState, ModelError> new_context() const;

  ChatTemplateKind kind() const { return kind_; }
  const std::optional<std::string>& chat_template() const { return template_; }
  const std::string& bos_token() const { return bos_token_; }
  uint32_t n_ctx() const { return n_ctx_; }
  uint32_t threads() const { return threads_; }
  const llama_vocab* vocab() const { return llama_model_get_vocab(model_.get()); }

  // Runs `fn` on the context state under the state lock; tests look at and
  // damage the cache through it.
  void with_state(const std::function<void(std::optional<LlamaContextState>&)>& fn);

 private:
  LlamaGenerator() = default;
  // The prompt's tokens, however many there are.
  Result<std::vector<llama_token>, ModelError> prompt_token_list(const GenerationRequest& request) const;
  // The prompt tokens with the context state ready, under `lock`.
  Result<llama::Decoded, ModelError> decode_prompt(std::span<const llama_token> tokens);

  llama::ModelHandle model_;
  std::mutex state_mutex_;
  std::optional<LlamaContextState> state_;
  std::optional<std::string> template_;
  llama::SpecialTexts specials_;
  std::string bos_token_;
  std::string name_;
  uint32_t n_ctx_ = 512;
  uint32_t threads_ = 1;
  ChatTemplateKind kind_ = ChatTemplateKind::Gemma4;
};

}  // namespace brindlemark
