/*
 * Finds a library source's text by trying the store first and then the fallback that fits the
 * source's kind.
 */
#include "app/source_text.h"

#include <string_view>

#include "core/prompts.h"

namespace brindlemark {

std::optional<std::string> source_text(Store& store, const LibrarySource& source, const TextExtractor& extract) {
  // Either layer without a value falls through to the fallbacks; a stored text of length zero
  // still counts.
  if (auto stored = store.source_text(source.id); stored && *stored) return **stored;
  if (source.kind != SourceKind::Transcript) {
    if (!extract) return std::nullopt;
    return extract(std::filesystem::path(source.location));
  }
  std::string_view location = source.location;
  constexpr std::string_view prefix = "meeting:";
  // The id parses with or without the prefix.
  if (location.substr(0, prefix.size()) == prefix) location.remove_prefix(prefix.size());
  std::optional<Uuid> meeting = Uuid::parse(location);
  if (!meeting) return std::nullopt;
  auto lines = store.segments(*meeting);
  if (!lines) return std::nullopt;
  return prompts::transcript_text(*lines);
}

}  // namespace brindlemark
