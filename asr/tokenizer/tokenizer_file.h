// The records of "tokenizer.json" as the Whisper reader sees them.
//
// Only "added_tokens" and "model" (with "vocab" and "merges") are read;
// "normalizer" and "pre_tokenizer" are checked to be steps the tokenizer
// implements (none, and the byte-level split without a prefix space), and
// refused by name otherwise; every other key is skipped. Errors are the
// strict JSON reader's, with line and column.
//
//   auto file = tokenizer::read_file(bytes);
//   if (!file) return Err(file.error().text());
//   Tokenizer tok = Tokenizer::create(*file);
#pragma once

#include <algorithm>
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

// 1 + the largest id of "vocab" and the added tokens together, or 1 when
// there are none: the length of an id-indexed table.
template <class AddedT>
size_t id_table_size(const VocabEntries& vocab, const std::vector<AddedT>& added) {
  uint64_t top = 0;
  for (const auto& e : vocab) top = std::max<uint64_t>(top, e.second);
  for (const auto& a : added) top = std::max<uint64_t>(top, a.id);
  return (vocab.empty() && added.empty()) ? 1 : size_t(top) + 1;
}

// The "vocab" object (text -> u32 id), shared with the vocabulary reader.
Result<void, json::Error> read_vocab(const json::Reader& rd, const json::Value& v, VocabEntries& out);

}  // namespace brindlemark::tokenizer
