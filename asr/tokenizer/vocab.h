// The vocabulary of the Cohere and Granite engines: a table between token
// ids and token texts read from "tokenizer.json", without merge rules (these
// engines never turn text into tokens).
//
// Two modes, chosen at load: SentencePiece pieces, where U+2581 marks a
// space and <0xHH> stands for one raw byte (Cohere), and byte-level pieces,
// where every character stands for one byte (Granite). Decoding skips ids
// marked special and never fails.
//
//   auto vocab = Vocab::load(folder / "tokenizer.json", /*sentencepiece=*/true);
//   if (!vocab) return Err(vocab.error());
//   auto eot = vocab->end_of_text_id();
//   std::string text = vocab->decode(ids);
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "asr/tokenizer/tokenizer.h"
#include "asr/tokenizer/tokenizer_file.h"
#include "base/json_record.h"
#include "base/result.h"
#include "core/model_error.h"

namespace brindlemark {

namespace vocab {

struct Added {
  uint32_t id = 0;
  std::string content;
  bool special = false;
};

struct Model {
  tokenizer::VocabEntries vocab;
};

struct File {
  std::vector<Added> added_tokens;
  Model model;
};

Result<File, json::Error> read_file(std::string_view bytes);

}  // namespace vocab

class Vocab {
 public:
  static Result<Vocab, ModelError> load(const std::filesystem::path& path, bool sentencepiece);
  // The same from an already-read file (no path in errors).
  static Vocab build(const vocab::File& file, bool sentencepiece);

  std::optional<uint32_t> end_of_text_id() const;
  std::string decode(std::span<const uint32_t> ids) const;

  // Pieces by id; `special` flags by id (false where none is given).
  size_t size() const { return pieces.size(); }
  bool is_special(uint32_t id) const;

  IdTexts pieces;
  tokenizer::TextMap token_to_id;
  bool sentencepiece = false;

 private:
  std::unordered_map<uint32_t, bool> special_;
};

}  // namespace brindlemark
