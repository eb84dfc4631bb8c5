// Placeholder models: what the program runs on while no real model is
// installed, in demo mode and until model loading replaces them.
//
// They need no files, never fail and keep no state, so any number of
// threads may call them at once.
//
//   auto writer = std::make_shared<MockGenerator>();   // answers with a notice
//   auto search = std::make_shared<MockEmbedder>(256); // word-overlap vectors
#pragma once

#include <cstddef>
#include <string_view>

#include "inference/model.h"

namespace brindlemark {

// The name both placeholders report.
inline constexpr std::string_view kMockModelName = "mock";

// Answers every request with a notice that no language model is installed,
// quoting the first non-blank line of the last user message.
class MockGenerator final : public Generator {
 public:
  std::string name() const override { return std::string(kMockModelName); }
  Result<std::string, ModelError> generate(const GenerationRequest& request, const TokenSink& on_token) override;
  Result<size_t, ModelError> prefill(const GenerationRequest&) override { return size_t{0}; }

  // The whole reply for a request, and its pieces as generate streams them.
  static std::string reply_for(const GenerationRequest& request);
};

// Hashes each word of three or more UTF-8 bytes into one of `dim` buckets,
// so texts sharing words get similar unit vectors.
class MockEmbedder final : public Embedder {
 public:
  explicit MockEmbedder(size_t dim) : dim_(dim ? dim : 1) {}
  std::string name() const override { return std::string(kMockModelName); }
  size_t dim() const override { return dim_; }
  Result<std::vector<std::vector<float>>, ModelError> embed(std::span<const EmbedInput> items) override;

  std::vector<float> vector_for(std::string_view text) const;

 private:
  size_t dim_;
};

// 64-bit FNV-1a of the bytes.
uint64_t fnv1a_64(std::string_view bytes);

}  // namespace brindlemark
