// Embedding one library text: the text cut into overlapping passages, each
// with its vector from the search model, ready for Store::add_source.
//
// The one place where library text meets the search model. It runs on job
// threads; a document of n passages costs ceil(n / 16) model calls, and a
// failure in any of them returns nothing of the document.
//
//   auto prepared = prepare::embed_document(SourceKind::File, "Plan", "/home/u/plan.md", text, *search);
//   if (!prepared) report(prepared.error().display());
#pragma once

#include <atomic>
#include <cstddef>
#include <string_view>

#include "base/result.h"
#include "inference/model.h"
#include "library/error.h"
#include "store/library.h"

namespace brindlemark::prepare {

constexpr size_t kChunkBytes = 1200;
constexpr size_t kChunkOverlap = 200;
constexpr size_t kEmbedBatch = 16;

// Errors: Empty ("no text found in {title}") for a text without passages,
// without a model call; Model for the search model's failure, or for a batch
// answered with another number of vectors than inputs; Cancelled once
// `cancel` is set, looked at before each model call (a large document takes
// minutes).
Result<PreparedSource, LibraryError> embed_document(SourceKind kind, std::string_view title, std::string_view location,
                                                    std::string_view text, Embedder& embedder,
                                                    const std::atomic<bool>* cancel = nullptr);

}  // namespace brindlemark::prepare
