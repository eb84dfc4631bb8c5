// Whisper's byte-level byte-pair-encoding tokenizer, built from the records
// of "tokenizer.json".
//
// `encode` turns the user's terms into prompt ids: the text is split into
// pieces (words with their leading space, numbers, punctuation runs, white
// space, English contractions), each piece's UTF-8 bytes become byte
// characters, and adjacent symbols are merged by rank until no rule applies.
// `decode` joins the byte characters of the ids back into bytes and reads
// them as lossy UTF-8. Neither fails. The tokenizer is read-only after it
// is built and may be shared by threads.
//
//   auto file = tokenizer::read_file(bytes);           // strict JSON errors
//   Tokenizer tok = Tokenizer::create(*file);
//   tok.end_of_text = 50257;                           // set by the loader
//   std::vector<uint32_t> ids = tok.encode(" Brindlemark");
//   std::string text = tok.decode(ids);
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "asr/tokenizer/byte_level.h"
#include "asr/tokenizer/tokenizer_file.h"

namespace brindlemark {

struct LanguageToken {
  std::string code;
  uint32_t id = 0;
  friend bool operator==(const LanguageToken&, const LanguageToken&) = default;
};

// Token texts by id over 0 .. size() - 1, empty where no text has the id.
// Kept sparse, so a file naming one huge id costs no memory for the gap.
class IdTexts {
 public:
  size_t size() const { return size_; }
  std::string_view at(uint32_t id) const;
  void resize(size_t n) { size_ = n; }
  void set(uint32_t id, std::string text) { texts_[id] = std::move(text); }

 private:
  size_t size_ = 0;
  std::unordered_map<uint32_t, std::string> texts_;
};

class Tokenizer {
 public:
  // Builds every field but those the model loader fills (languages and the
  // special-token ids). Merge strings without a space are dropped.
  static Tokenizer create(const tokenizer::File& file);

  std::vector<uint32_t> encode(std::string_view text) const;
  std::string decode(std::span<const uint32_t> ids) const;

  struct Rank {
    uint32_t rank = 0;
    size_t position = 0;
  };
  // The rank of merging `left` and `right` (the pair at `position`), or none.
  std::optional<Rank> bpe_merge(std::string_view left, std::string_view right, size_t position) const;

  // The pieces the text is split into before merging (for tests and tools).
  static std::vector<std::string_view> pre_tokenize(std::string_view text);

  std::optional<uint8_t> char_to_byte(char32_t c) const { return tokenizer::char_to_byte(c); }

  IdTexts id_to_token;
  std::array<char32_t, 256> byte_to_char{};
  std::vector<LanguageToken> languages;
  std::optional<uint32_t> no_speech_token;
  std::optional<uint32_t> start_of_prev;
  tokenizer::TextMap token_to_id;
  // Keyed by merge_key(left, right).
  tokenizer::TextMap merge_ranks;
  // Ids at or above this are not text; the loader sets the real value.
  uint32_t end_of_text = std::numeric_limits<uint32_t>::max();
  uint32_t start_of_transcript = 0;
  uint32_t transcribe_task = 0;
  uint32_t no_timestamps = 0;

  // One string per (left, right) pair: the left text's length first, so
  // that no two pairs share a key whatever bytes they hold.
  static void merge_key(std::string& out, std::string_view left, std::string_view right);
};

}  // namespace brindlemark
