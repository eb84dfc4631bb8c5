// The records of "tokenizer.json" as the Whisper reader sees them.
//
// Only "added_tokens" and "model" (with "vocab" and "merges") are read;
// every other key is skipped. Errors are the strict JSON reader's, with line
// and column.
//
//   auto file = tokenizer::read_file(bytes);
//   if (!file) return Err(file.error().text());
//   Tokenizer tok = Tokenizer::create(*file);
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"

namespace brindlemark::tokenizer {

// A text-keyed map that can be searched with a string_view.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using TextMap = std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>>;

struct Added {
  uint32_t id = 0;
  std::string content;
};

// A merge rule: one string holding both texts around a space, or a pair.
using Merge = std::variant<std::string, std::pair<std::string, std::string>>;

// "model"."vocab" in file order; a text given twice keeps its first place
// with the later id.
using VocabEntries = std::vector<std::pair<std::string, uint32_t>>;

struct Model {
  VocabEntries vocab;
  std::vector<Merge> merges;
};

struct File {
  std::vector<Added> added_tokens;
  Model model;
};

Result<File, json::Error> read_file(std::string_view bytes);

// The "vocab" object (text -> u32 id), shared with the vocabulary reader.
Result<void, json::Error> read_vocab(const json::Reader& rd, const json::Value& v, VocabEntries& out);

}  // namespace brindlemark::tokenizer
