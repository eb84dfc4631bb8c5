/*
 * Turns one document text into a PreparedSource: chunk_text cuts it, the embedder answers one
 * batch at a time, and each vector is paired with the passage at the same place. With 40 passages
 * the batches are 0 to 15, 16 to 31 and 32 to 39. Any early return drops what was gathered so far,
 * so a caller gets the whole document or an error.
 */
#include "library/embed.h"

#include <algorithm>
#include <string>
#include <vector>

#include "core/chunk.h"

namespace brindlemark::prepare {

Result<PreparedSource, LibraryError> embed_document(SourceKind kind, std::string_view title, std::string_view location,
                                                    std::string_view text, Embedder& embedder,
                                                    const std::atomic<bool>* cancel) {
  std::vector<std::string> chunks = chunk::chunk_text(text, kChunkBytes, kChunkOverlap);
  if (chunks.empty()) return Err(LibraryError::empty(std::string(title)));

  PreparedSource out{std::string(title), std::string(location), std::string(text), {}, kind};
  out.chunks.reserve(chunks.size());
  std::vector<EmbedInput> batch;
  batch.reserve(kEmbedBatch);
  for (size_t start = 0; start < chunks.size(); start += kEmbedBatch) {
    if (cancel && cancel->load()) return Err(LibraryError::cancelled());
    const size_t end = std::min(chunks.size(), start + kEmbedBatch);
    batch.clear();
    for (size_t i = start; i < end; ++i) batch.push_back(EmbedInput{chunks[i], title, EmbedPurpose::Document});
    auto vectors = embedder.embed(batch);
    if (!vectors) return Err(LibraryError::from_model(std::move(vectors).error()));
    if (vectors->size() != batch.size())
      return Err(
          LibraryError::from_model(ModelError::backend("embedder returned " + std::to_string(vectors->size()) +
                                                       " vectors for " + std::to_string(batch.size()) + " inputs")));
    // Passages are moved out only now, since the batch was built from them. Vectors count from 0
    // in each batch, hence i - start: passage 17 takes vector 1 of the second batch.
    for (size_t i = start; i < end; ++i)
      out.chunks.push_back(EmbeddedChunk{std::move(chunks[i]), std::move((*vectors)[i - start])});
  }
  return out;
}

}  // namespace brindlemark::prepare
