/*
 * Turns texts into unit vectors with a mean-pooled model. Each call tokenises its texts first,
 * without the lock, then takes the lock and decodes them in small groups on one context that is
 * built on first use and kept for later calls. Every text of a decode has its own sequence, so its
 * pooled vector can be read back by sequence number. Vectors come out in the order of the items.
 */
#include "inference/llama/embedder.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "base/platform/cpu_budget.h"
#include "inference/llama/generator.h"

namespace brindlemark {

namespace llama {

// Fills each group greedily, in order. With counts 100, 100, 100 and a limit of 256 tokens, the
// first group takes two texts (a third would make 300) and the second takes one. The first text of
// a group is taken unchecked, so one above the limit forms a group alone and the loop always
// advances.
std::vector<size_t> embed_groups(std::span<const size_t> token_counts, size_t max_texts, size_t max_tokens) {
  std::vector<size_t> groups;
  size_t i = 0;
  while (i < token_counts.size()) {
    size_t count = 1;
    size_t total = token_counts[i];
    while (i + count < token_counts.size() && count < max_texts && total + token_counts[i + count] <= max_tokens) {
      total += token_counts[i + count];
      ++count;
    }
    groups.push_back(count);
    i += count;
  }
  return groups;
}

}  // namespace llama

Result<std::shared_ptr<LlamaEmbedder>, ModelError> LlamaEmbedder::load(const std::filesystem::path& gguf, uint64_t dim,
                                                                       uint32_t gpu_layers) {
  auto model = llama::load_model_file(gguf, gpu_layers);
  if (!model) return Err(model.error());
  // The constructor is private, which rules out std::make_shared here.
  std::shared_ptr<LlamaEmbedder> e(new LlamaEmbedder());
  e->model_ = std::move(*model);
  // The pooled vector is as long as the output embedding (which llama.cpp
  // reports as the embedding size when the model has no separate one).
  e->width_ = size_t(std::max(0, llama_model_n_embd_out(e->model_.get())));
  if (dim == 0)
    return Err(ModelError::unsupported(
        fmt::format("dim 0 holds nothing: a vector needs 1 to {} values (the model's output)", e->width_)));
  if (dim > e->width_)
    return Err(ModelError::unsupported(fmt::format("dim {} exceeds model output {}", dim, e->width_)));
  e->dim_ = size_t(dim);
  e->threads_ = cpu::most_threads();
  e->name_ = llama::display_name(gguf);
  return e;
}

Result<std::vector<std::vector<float>>, ModelError> LlamaEmbedder::embed(std::span<const EmbedInput> items) {
  std::vector<std::vector<float>> out;
  if (items.empty()) return out;
  const llama_vocab* vocab = llama_model_get_vocab(model_.get());
  std::vector<std::vector<llama_token>> texts;
  std::vector<size_t> counts;
  for (const auto& item : items) {
    const std::string text = embedding_text(item);
    // Half the int32 range leaves room for the 8 extra tokens below, so both sizes fit llama.cpp's
    // signed arguments.
    if (text.size() > size_t(std::numeric_limits<int32_t>::max() / 2))
      return Err(ModelError::backend("text too long to embed"));
    std::vector<llama_token> tokens(text.size() + 8);
    int32_t n =
        llama_tokenize(vocab, text.data(), int32_t(text.size()), tokens.data(), int32_t(tokens.size()), true, false);
    // A negative count means the buffer was too small, and its absolute value is the size to retry
    // with.
    if (n < 0) {
      tokens.resize(size_t(-n));
      n = llama_tokenize(vocab, text.data(), int32_t(text.size()), tokens.data(), int32_t(tokens.size()), true, false);
      if (n < 0) return Err(ModelError::backend("text could not be tokenised"));
    }
    // A longer text loses its end. The cut also keeps each count within what one decode can hold.
    tokens.resize(std::min<size_t>(size_t(n), llama::kEmbedMaxTokens));
    counts.push_back(tokens.size());
    texts.push_back(std::move(tokens));
  }

  std::lock_guard lock(context_mutex_);
  const auto computing = cpu::Budget::shared().enter(cpu::Engine::LanguageModel);
  if (!context_) {
    llama::backend();
    llama_context_params p = llama_context_default_params();
    // Context, logical batch and physical batch are equally large, so the longest text allowed
    // passes in one piece and its mean covers all of its tokens.
    p.n_ctx = uint32_t(llama::kEmbedMaxTokens);
    p.n_batch = uint32_t(llama::kEmbedMaxTokens);
    p.n_ubatch = uint32_t(llama::kEmbedMaxTokens);
    p.n_seq_max = uint32_t(llama::kEmbedMaxTexts);
    p.n_threads = int32_t(threads_);
    p.n_threads_batch = int32_t(threads_);
    p.embeddings = true;
    p.pooling_type = LLAMA_POOLING_TYPE_MEAN;
    // One cache shared by the sequences: split, each of 16 would get only
    // 1/16 of the cells and a long text would find no room.
    p.kv_unified = true;
    // Flash attention sums in half precision over however many cells the
    // decode holds, so a text's vector would shift with its group.
    p.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_DISABLED;
    llama_context* ctx = llama_init_from_model(model_.get(), p);
    if (!ctx) return Err(ModelError::backend("null reference from llama.cpp"));
    context_.reset(ctx);
  }
  llama_context* ctx = context_.get();
  llama::Batch batch(int32_t(llama::kEmbedMaxTokens), int32_t(llama::kEmbedMaxTexts));
  size_t first = 0;
  for (size_t group : llama::embed_groups(counts)) {
    const auto group_counts = std::span<const size_t>(counts).subspan(first, group);
    // Splits the group again by the smaller decode limit: counts 300, 100, 100, 100 give decodes
    // of one, two and one texts. `first` moves on after each decode, so it indexes the whole list
    // of texts.
    for (size_t part : llama::embed_groups(group_counts, llama::kEmbedMaxTexts, llama::kEmbedDecodeTokens)) {
      // Sequence numbers and positions start from 0 again in each decode, so the cells of the
      // previous one must be gone.
      llama_memory_clear(llama_get_memory(ctx), true);
      batch.clear();
      for (size_t j = 0; j < part; ++j) {
        const auto& tokens = texts[first + j];
        for (size_t t = 0; t < tokens.size(); ++t)
          batch.add(tokens[t], llama_pos(t), llama_seq_id(j), t + 1 == tokens.size());
      }
      const int32_t rc = [&] {
        // The placement has to live until llama_decode returns, hence the shared scope.
        const auto placed = llama::fit_threads(ctx, threads_, size_t(batch.size()));
        return llama_decode(ctx, batch.get());
      }();
      if (rc != 0) {
        // A context whose decode failed is not reused; the next call builds a new one.
        context_.reset();
        return Err(ModelError::backend(llama::decode_error_text(rc)));
      }
      for (size_t j = 0; j < part; ++j) {
        const float* v = llama_get_embeddings_seq(ctx, llama_seq_id(j));
        if (!v)
          return Err(ModelError::backend(
              "Embeddings or logits weren't enabled, or the model was configured with LLAMA_POOLING_TYPE_NONE"));
        // Cutting comes before scaling, so the shortened vector has unit length: (3, 4) has norm 5
        // and becomes (0.6, 0.8). An all-zero vector stays as it is, which avoids dividing by
        // zero.
        std::vector<float> vec(v, v + std::min(dim_, width_));
        float sum = 0.0f;
        for (float x : vec) sum += x * x;
        if (sum > 0.0f) {
          const float norm = std::sqrt(sum);
          for (float& x : vec) x /= norm;
        }
        out.push_back(std::move(vec));
      }
      first += part;
    }
  }
  return out;
}

}  // namespace brindlemark
