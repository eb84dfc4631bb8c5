// Search models for the library tests: one that records its calls, and one
// that answers a chosen number of vectors or fails on a chosen call.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "inference/mock.h"

namespace brindlemark::testing {

class RecordingEmbedder final : public Embedder {
 public:
  std::string name() const override { return "recording"; }
  size_t dim() const override { return 4; }
  Result<std::vector<std::vector<float>>, ModelError> embed(std::span<const EmbedInput> items) override {
    std::lock_guard lock(mu);
    batches.push_back({});
    for (const EmbedInput& i : items)
      batches.back().push_back(Call{std::string(i.text), i.title ? std::string(*i.title) : "<none>", i.purpose});
    if (fail_on_call && *fail_on_call == batches.size()) return Err(ModelError::backend("model fell over"));
    std::vector<std::vector<float>> out;
    const size_t n = answer_count ? *answer_count : items.size();
    for (size_t k = 0; k < n; ++k) out.push_back({float(vectors_made++), 0, 0, 0});
    return out;
  }

  struct Call {
    std::string text;
    std::string title;
    EmbedPurpose purpose;
  };
  std::mutex mu;
  std::vector<std::vector<Call>> batches;
  std::optional<size_t> answer_count;  // vectors per call, when not one per input
  std::optional<size_t> fail_on_call;  // 1-based
  size_t vectors_made = 0;
};

}  // namespace brindlemark::testing
