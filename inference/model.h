// The two model interfaces the rest of the program talks to: the writing
// model (Generator) and the search model (Embedder).
//
// Both are held through std::shared_ptr and called from the GUI thread and
// from job threads at the same time; an implementation guards its own state,
// so callers take no lock. A real implementation runs on llama.cpp; the mocks
// in inference/mock.h stand in while none is installed.
//
//   std::shared_ptr<Generator> writer = std::make_shared<MockGenerator>();
//   auto text = writer->generate(request, [&](std::string_view piece) { send(piece); });
//   std::shared_ptr<Embedder> search = std::make_shared<MockEmbedder>(256);
//   auto vectors = search->embed({{question, std::nullopt, EmbedPurpose::Question}});
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/generation_request.h"
#include "core/model_error.h"

namespace brindlemark {

// Receives one non-empty piece of a reply, never cut inside a UTF-8 character.
using TokenSink = std::function<void(std::string_view piece)>;

class Generator {
 public:
  virtual ~Generator() = default;
  virtual std::string name() const = 0;
  // Calls on_token for each piece, in order, on the calling thread; the
  // result is exactly the concatenation of the pieces. Blocks until done.
  virtual Result<std::string, ModelError> generate(const GenerationRequest& request, const TokenSink& on_token) = 0;
  // Decodes the request's prompt ahead of a later generate; streams nothing.
  // The count is the number of prompt tokens this call evaluated.
  virtual Result<size_t, ModelError> prefill(const GenerationRequest& request) = 0;
  // The tokens the model's context holds for a prompt and its reply; none
  // for a model without such a limit.
  virtual std::optional<size_t> context_tokens() const { return std::nullopt; }
  // The request's prompt length in tokens, as generate would read it; none
  // when the model cannot tell.
  virtual std::optional<size_t> prompt_tokens(const GenerationRequest&) const { return std::nullopt; }
};

enum class EmbedPurpose : uint8_t { SearchQuery = 0, Question = 1, Document = 2 };

// One item to embed; it borrows its texts for the duration of the call.
struct EmbedInput {
  std::string_view text;
  std::optional<std::string_view> title;  // the document's title, for Document items
  EmbedPurpose purpose = EmbedPurpose::Document;
};

// The text a real search model embeds for an item: a prefix chosen by the
// purpose, then the text ("title: none | text: ..." for untitled documents),
// composed (NFC) so that one word in two forms gives one vector.
std::string embedding_text(const EmbedInput& input);

class Embedder {
 public:
  virtual ~Embedder() = default;
  virtual std::string name() const = 0;
  virtual size_t dim() const = 0;
  // One vector per item, in order, each of Euclidean length 1 (an all-zero
  // vector stays zero) and at most dim() long. No items, no vectors.
  virtual Result<std::vector<std::vector<float>>, ModelError> embed(std::span<const EmbedInput> items) = 0;
};

}  // namespace brindlemark
