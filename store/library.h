// Records of the document library as the store keeps them: sources, their
// embedded chunks and the hits of a search.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.h"
#include "core/search_hit.h"

namespace brindlemark {

enum class SourceKind : uint8_t { File = 0, Folder = 1, Url = 2, Transcript = 3, Audio = 4, Image = 5 };

// "file", "folder", "url", "transcript", "audio", "image".
std::string_view source_kind_key(SourceKind kind);
// Exact, case-sensitive keys only; anything else is none.
std::optional<SourceKind> source_kind_from_key(std::string_view key);

// One source as listed.
struct LibrarySource {
  Uuid id;
  SourceKind kind = SourceKind::File;
  std::string title;
  // A file path's bytes as they are (not always UTF-8: show them with
  // utf8::lossy), a web address, or "meeting:" and a meeting's id; may be
  // empty.
  std::string location;
  // What reading the document left out, in the user's words ("3 bytes
  // couldn't be read, the first at byte 1,003"); empty when nothing was.
  std::string read_note = {};

  friend bool operator==(const LibrarySource&, const LibrarySource&) = default;
};

// One passage ready to store, with its vector from the search model.
struct EmbeddedChunk {
  std::string text;
  std::vector<float> embedding;
};

// A document ready to store: its whole text cut into embedded chunks, in
// text order.
struct PreparedSource {
  std::string title;
  std::string location;
  std::string text;
  std::vector<EmbeddedChunk> chunks;
  SourceKind kind = SourceKind::File;
  std::string read_note = {};  // as LibrarySource's
};

}  // namespace brindlemark
