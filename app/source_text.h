// Getting a library source's whole text back: the stored text, else the
// file read again, else (for a meeting's transcript) the meeting's lines.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "store/store.h"

namespace brindlemark {

// Reads a document file's text again; none when it cannot.
using TextExtractor = std::function<std::optional<std::string>(const std::filesystem::path&)>;

// None when nothing can be had. `extract` reads file sources whose text was
// not stored; without one such sources have no text.
std::optional<std::string> source_text(Store& store, const LibrarySource& source, const TextExtractor& extract = {});

}  // namespace brindlemark
