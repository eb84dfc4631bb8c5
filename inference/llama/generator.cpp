/*
 * Writes replies with a language model and keeps the decoded context between requests, so that a
 * prompt sharing its beginning with the last one decodes just the rest. A request is rendered,
 * tokenised and checked for length before the state lock is taken; the prompt is then decoded, and
 * generation samples and decodes one token at a time. The state's token list mirrors what the
 * context's memory holds, and the reuse depends on that. If a decode fails, the whole state is
 * dropped and the next request starts afresh.
 */
#include "inference/llama/generator.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/platform/cpu_budget.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "inference/llama/tokenize.h"
#include "inference/text/token_stream.h"

namespace brindlemark {

namespace {

constexpr size_t kContextRoom = 16;       // tokens a prompt leaves free in the context
constexpr size_t kCheckpointEvery = 512;  // positions between recurrent-state checkpoints
constexpr size_t kMaxCheckpoints = 4;
constexpr uint32_t kSamplerSeed = 3855;

struct SamplerFree {
  void operator()(llama_sampler* s) const { llama_sampler_free(s); }
};
using SamplerHandle = std::unique_ptr<llama_sampler, SamplerFree>;

// The chain owns the samplers added to it and applies them in order: the top-k and top-p cuts come
// first, then the temperature, then the draw. The fixed seed starts each request's draw from the
// same random sequence. A temperature of zero or less takes the likeliest token instead.
SamplerHandle make_sampler(ChatTemplateKind kind, float temperature) {
  SamplerHandle chain(llama_sampler_chain_init(llama_sampler_chain_default_params()));
  if (temperature > 0.0f) {
    const bool chatml = kind == ChatTemplateKind::ChatMl;
    llama_sampler_chain_add(chain.get(), llama_sampler_init_top_k(chatml ? 20 : 64));
    llama_sampler_chain_add(chain.get(), llama_sampler_init_top_p(chatml ? 0.8f : 0.95f, 1));
    llama_sampler_chain_add(chain.get(), llama_sampler_init_temp(temperature));
    llama_sampler_chain_add(chain.get(), llama_sampler_init_dist(kSamplerSeed));
  } else {
    llama_sampler_chain_add(chain.get(), llama_sampler_init_greedy());
  }
  return chain;
}

std::vector<std::string> stop_markers(ChatTemplateKind kind) {
  if (kind == ChatTemplateKind::ChatMl) return {"<|im_end|>", "<|im_start|>"};
  return {"<turn|>", "<|turn>"};
}

std::optional<std::string> model_meta(const llama_model* model, const char* key) {
  std::string buf(256, '\0');
  int32_t n = llama_model_meta_val_str(model, key, buf.data(), buf.size());
  if (n < 0) return std::nullopt;
  // The result is the full length without the terminator. A value of 300 bytes does not fit in
  // 256, so the buffer grows to 301 for the second read and is then cut to 300.
  if (size_t(n) >= buf.size()) {
    buf.resize(size_t(n) + 1);
    n = llama_model_meta_val_str(model, key, buf.data(), buf.size());
    if (n < 0) return std::nullopt;
  }
  buf.resize(size_t(n));
  return buf;
}

// Memory, checkpoints and token list go together; clearing just one would make a later prompt
// reuse positions that no longer exist.
void clear_all(LlamaContextState& s) {
  llama_memory_clear(llama_get_memory(s.context.get()), true);
  s.checkpoints.clear();
  s.tokens.clear();
}

// Must run when exactly `position` tokens have been decoded, as the saved bytes describe the
// context at this moment.
Result<void, ModelError> save_checkpoint(LlamaContextState& s, size_t position) {
  llama_context* ctx = s.context.get();
  const size_t size = llama_state_seq_get_size_ext(ctx, 0, LLAMA_STATE_SEQ_FLAGS_PARTIAL_ONLY);
  StateCheckpoint c;
  c.position = position;
  c.bytes.resize(size);
  const size_t written = llama_state_seq_get_data_ext(ctx, c.bytes.data(), size, 0, LLAMA_STATE_SEQ_FLAGS_PARTIAL_ONLY);
  if (written != size)
    return Err(ModelError::backend(fmt::format("state seq size mismatch: expected {}, actual {}", size, written)));
  // The oldest goes first: with 512, 1024, 1536 and 2048 saved, adding 2560 drops 512. Appending
  // keeps the positions in rising order, which the search for the newest one relies on.
  if (s.checkpoints.size() >= kMaxCheckpoints) s.checkpoints.erase(s.checkpoints.begin());
  s.checkpoints.push_back(std::move(c));
  return {};
}

}  // namespace

namespace llama {

// Brings the context to hold exactly `tokens`, decoding only what it cannot reuse. `tokens` must
// not be empty, since n - 1 would wrap around. With 1, 2, 3, 4 held and 1, 2, 5 wanted, p is 2:
// the cells from position 2 are removed and one token is decoded.
Result<Decoded, ModelError> decode_tokens(LlamaContextState& s, std::span<const llama_token> tokens) {
  const size_t n = tokens.size();
  llama_context* ctx = s.context.get();
  llama_memory_t mem = llama_get_memory(ctx);
  size_t p = 0;
  while (p < s.tokens.size() && p < n && s.tokens[p] == tokens[p]) ++p;
  // At least the last token is decoded again, because sampling needs its logits. For a prompt of 5
  // tokens already held in full, p goes from 5 to 4.
  p = std::min(p, n - 1);
  if (p > size_t(std::numeric_limits<int32_t>::max()))
    return Err(ModelError::backend("Provided start position is too large for a i32"));
  if (p < s.tokens.size()) {
    bool kept = false;
    if (!s.recurrent) {
      // With nothing in common (p is 0), or when the memory refuses the cut, `kept` is false and
      // everything is cleared below.
      kept = llama_memory_seq_rm(mem, 0, llama_pos(p), -1) && p != 0;
      if (kept) s.tokens.resize(p);
    } else {
      // A recurrent state holds no positions to cut: go back to the newest
      // saved state at or before p and decode from there.
      std::erase_if(s.checkpoints, [&](const StateCheckpoint& c) { return c.position > p; });
      if (!s.checkpoints.empty()) {
        // With checkpoints at 512, 1024 and 1536 and p at 1300, the last is dropped and decoding
        // resumes at 1024, repeating the 276 shared tokens after it.
        const StateCheckpoint& c = s.checkpoints.back();
        const size_t q = c.position;
        const size_t read = llama_state_seq_set_data_ext(ctx, c.bytes.data(), c.bytes.size(), 0, c.flags);
        // The restored state counts only if all its bytes were read and the memory after q could
        // be removed; otherwise the prompt is decoded from the start.
        kept = read == c.bytes.size() && llama_memory_seq_rm(mem, 0, llama_pos(q), -1) && q != 0;
        if (kept) {
          p = q;
          s.tokens.resize(q);
        }
      }
    }
    if (!kept) {
      clear_all(s);
      p = 0;
    }
  }

  const size_t b = std::max<uint32_t>(1, llama_n_batch(ctx));
  Decoded out{p, Batch(int32_t(b), 1)};
  for (size_t m = p; m < n;) {
    // Batches end at multiples of b in absolute positions, not b tokens after the start. Resuming
    // at 700 with b = 512 ends the first batch at 1024, so the checkpoint test below still finds
    // its multiples of 512.
    const size_t end = std::min(n, (m / b + 1) * b);
    out.batch.clear();
    // Logits are asked for at the last prompt token alone, the one the first sampled token
    // follows.
    for (size_t i = m; i < end; ++i) out.batch.add(tokens[i], llama_pos(i), 0, i == n - 1);
    const int32_t rc = [&] {
      const auto placed = fit_threads(ctx, s.max_threads, end - m);
      return llama_decode(ctx, out.batch.get());
    }();
    if (rc != 0) return Err(ModelError::backend(decode_error_text(rc)));
    // Recorded after the decode has succeeded, so the list does not run ahead of the memory.
    s.tokens.insert(s.tokens.end(), tokens.begin() + m, tokens.begin() + end);
    if (s.recurrent && end < n && end % kCheckpointEvery == 0) {
      auto saved = save_checkpoint(s, end);
      if (!saved) return Err(saved.error());
    }
    m = end;
  }
  return out;
}

}  // namespace llama

Result<std::shared_ptr<LlamaGenerator>, ModelError> LlamaGenerator::load(const std::filesystem::path& gguf,
                                                                         uint32_t n_ctx, uint32_t gpu_layers) {
  auto model = llama::load_model_file(gguf, gpu_layers);
  if (!model) return Err(model.error());
  std::shared_ptr<LlamaGenerator> g(new LlamaGenerator());
  g->model_ = std::move(*model);
  const llama_model* m = g->model_.get();

  if (const char* t = llama_model_chat_template(m, nullptr)) {
    std::string text(t);
    // A template that is blank or not valid UTF-8 is ignored, as if the model had none.
    if (utf8::is_valid(text) && !unicode::trim(text).empty()) g->template_ = std::move(text);
  }
  const auto arch = model_meta(m, "general.architecture");
  // A model without an architecture entry falls to the Gemma4 side, like each one whose name does
  // not start with "qwen".
  g->kind_ = arch && arch->starts_with("qwen") ? ChatTemplateKind::ChatMl : ChatTemplateKind::Gemma4;
  const llama_vocab* vocab = llama_model_get_vocab(m);
  g->specials_ = llama::SpecialTexts(vocab);
  const llama_token bos = llama_vocab_bos(vocab);
  if (bos != LLAMA_TOKEN_NULL) g->bos_token_ = utf8::lossy(llama::token_text(vocab, bos, true));
  const uint32_t train = uint32_t(std::max(0, llama_model_n_ctx_train(m)));
  // The request is capped at the trained length, with 512 as the floor for both: 8192 asked of a
  // model trained on 4096 gives 4096, and 100 gives 512.
  g->n_ctx_ = std::min(std::max(n_ctx, 512u), std::max(train, 512u));
  g->threads_ = cpu::most_threads();
  g->name_ = llama::display_name(gguf);
  return g;
}

Result<LlamaContextState, ModelError> LlamaGenerator::new_context() const {
  llama::backend();
  llama_context_params p = llama_context_default_params();
  p.n_ctx = n_ctx_;
  // Goes with the checkpoint spacing: batches of 1024 would reach only every second multiple of
  // 512.
  p.n_batch = 512;
  p.n_threads = int32_t(threads_);
  p.n_threads_batch = int32_t(threads_);
  // A full-size sliding-window cache can be cut back to any prefix.
  p.swa_full = true;
  llama_context* ctx = llama_init_from_model(model_.get(), p);
  if (!ctx) return Err(ModelError::backend("null reference from llama.cpp"));
  LlamaContextState s;
  s.context.reset(ctx);
  // Hybrid models count as recurrent too, since part of their memory cannot be cut back to an
  // earlier position.
  s.recurrent = llama_model_is_recurrent(model_.get()) || llama_model_is_hybrid(model_.get());
  s.max_threads = threads_;
  return s;
}

std::string LlamaGenerator::render_prompt(const GenerationRequest& request) const {
  return llama::join(llama::render_prompt_parts(template_, kind_, bos_token_, request.messages, &specials_));
}

Result<std::vector<llama_token>, ModelError> LlamaGenerator::prompt_token_list(const GenerationRequest& request) const {
  const PromptParts parts = llama::render_prompt_parts(template_, kind_, bos_token_, request.messages, &specials_);
  std::vector<llama_token> tokens;
  if (!llama::tokenize_parts(vocab(), specials_, parts, tokens))
    return Err(ModelError::backend("prompt could not be tokenised"));
  return tokens;
}

std::optional<size_t> LlamaGenerator::context_tokens() const {
  // The comparison guards the unsigned subtraction, which would otherwise wrap for a small
  // context.
  return n_ctx_ > kContextRoom ? n_ctx_ - kContextRoom : 0;
}

std::optional<size_t> LlamaGenerator::prompt_tokens(const GenerationRequest& request) const {
  auto tokens = prompt_token_list(request);
  if (!tokens) return std::nullopt;
  return tokens->size();
}

Result<std::vector<llama_token>, ModelError> LlamaGenerator::tokenize_prompt(const GenerationRequest& request) const {
  auto listed = prompt_token_list(request);
  if (!listed) return Err(listed.error());
  std::vector<llama_token> tokens = std::move(*listed);
  if (tokens.empty()) return Err(ModelError::backend("empty prompt"));
  // In a context of 512 tokens a prompt of 496 passes and one of 497 is refused, which leaves at
  // least 16 positions for the reply.
  if (tokens.size() + kContextRoom > n_ctx_)
    return Err(
        ModelError::backend(fmt::format("prompt of {} tokens does not fit a {}-token context", tokens.size(), n_ctx_)));
  return tokens;
}

// The caller holds the state lock. The context is created at the first prompt and again after a
// failure, because a failed decode can leave memory and token list out of step.
Result<llama::Decoded, ModelError> LlamaGenerator::decode_prompt(std::span<const llama_token> tokens) {
  if (!state_) {
    auto s = new_context();
    if (!s) return Err(s.error());
    state_ = std::move(*s);
  }
  auto decoded = llama::decode_tokens(*state_, tokens);
  if (!decoded) state_.reset();
  return decoded;
}

Result<size_t, ModelError> LlamaGenerator::prefill(const GenerationRequest& request) {
  auto tokens = tokenize_prompt(request);
  if (!tokens) return Err(tokens.error());
  std::lock_guard lock(state_mutex_);
  const auto writing = cpu::Budget::shared().enter(cpu::Engine::LanguageModel);
  auto decoded = decode_prompt(*tokens);
  if (!decoded) return Err(decoded.error());
  // The number of tokens decoded by this call: a prompt of 900 with 600 reused gives 300. The
  // state stays behind for a later request to build on.
  return tokens->size() - decoded->reused;
}

Result<std::string, ModelError> LlamaGenerator::generate(const GenerationRequest& request, const TokenSink& on_token) {
  auto tokens = tokenize_prompt(request);
  if (!tokens) return Err(tokens.error());
  std::lock_guard lock(state_mutex_);
  const auto writing = cpu::Budget::shared().enter(cpu::Engine::LanguageModel);
  auto decoded = decode_prompt(*tokens);
  if (!decoded) return Err(decoded.error());
  llama::Batch& batch = decoded->batch;
  llama_context* ctx = state_->context.get();

  SamplerHandle sampler = make_sampler(kind_, request.temperature);
  TokenDecoder decoder;
  StopFilter filter(stop_markers(kind_));
  std::string reply;
  // The sink gets the same pieces, in the same order, that make up the reply. It runs with the
  // state lock held, so a slow sink holds up other requests.
  auto emit = [&](const std::string& text) {
    if (text.empty()) return;
    if (on_token) on_token(text);
    reply += text;
  };

  const size_t room = n_ctx_ > tokens->size() ? n_ctx_ - tokens->size() : 0;
  // Keeps positions inside the context: a 496-token prompt in 512 leaves room for 16 tokens, even
  // if 100 were asked for.
  const size_t limit = std::min<size_t>(request.max_tokens, room);
  for (size_t sampled = 0; sampled < limit; ++sampled) {
    // The sampler accepts the token itself.
    const llama_token token = llama_sampler_sample(sampler.get(), ctx, -1);
    if (llama_vocab_is_eog(vocab(), token)) break;
    // A character or a stop marker can be spread over several tokens, so each piece passes through
    // the decoder and the filter before it is shown.
    StopPush r = filter.push(decoder.push(llama::token_text(vocab(), token, false)));
    if (r.stopped) {
      emit(r.released);
      return reply;
    }
    emit(r.released);
    batch.clear();
    // The next free position equals the number of tokens held, and logits are requested for the
    // following sample.
    batch.add(token, llama_pos(state_->tokens.size()), 0, true);
    const int32_t rc = [&] {
      const auto placed = llama::fit_threads(ctx, threads_, 1);
      return llama_decode(ctx, batch.get());
    }();
    if (rc != 0) {
      state_.reset();
      return Err(ModelError::backend(llama::decode_error_text(rc)));
    }
    // Replies are recorded too, so a next prompt that repeats this one can reuse them. The token
    // that ends a reply is neither decoded nor recorded.
    state_->tokens.push_back(token);
  }
  StopPush tail = filter.push(utf8::lossy(decoder.pending()));
  // If no marker completed, the text held back was ordinary text after all and belongs to the
  // reply.
  emit(tail.stopped ? tail.released : tail.released + filter.held_back());
  return reply;
}

// `fn` runs under the state lock and may find no state: before the first prompt, or after a failed
// decode.
void LlamaGenerator::with_state(const std::function<void(std::optional<LlamaContextState>&)>& fn) {
  std::lock_guard lock(state_mutex_);
  fn(state_);
}

}  // namespace brindlemark
