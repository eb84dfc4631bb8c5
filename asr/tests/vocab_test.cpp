/*
 * Checks how ids become text for SentencePiece and byte-level vocabularies, the kind being chosen
 * by the flag given to Vocab::build or Vocab::load. The build helper goes from JSON text through
 * vocab::read_file, while LoadErrors puts files on disk so that the path and system errors show up
 * in the message. Added tokens share the table with the vocabulary, and those marked special
 * decode to nothing.
 */
#include "asr/tokenizer/vocab.h"

#include <gtest/gtest.h>

#include <fstream>

#include "fixtures.h"

using namespace brindlemark;
namespace fs = std::filesystem;

namespace {

Vocab build(const std::string& json, bool sentencepiece) {
  auto file = vocab::read_file(json);
  EXPECT_TRUE(file) << (file ? "" : file.error().text());
  return file ? Vocab::build(*file, sentencepiece) : Vocab{};
}

fs::path write_temp(const std::string& name, const std::string& content) {
  const fs::path dir = fs::path(BM_BINARY_DIR) / "fixtures" / "vocab";
  fs::create_directories(dir);
  const fs::path p = dir / name;
  // The unnamed stream is closed at the end of this statement, so the file is complete before its
  // path is handed out. An existing file of that name is replaced.
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

}  // namespace

// The mark U+2581 becomes a space and one leading space is dropped, so id 2 with two marks keeps
// one. A byte piece needs a lower-case x, exactly two hex digits of either case and the closing
// bracket; the near misses at ids 8 to 11 stay literal text.
TEST(Vocab, SentencePieceDecode) {
  Vocab v = build(R"({"added_tokens": [{"id": 20, "content": "<|endoftext|>", "special": true}],
    "model": {"vocab": {"▁Hello": 0, "▁world": 1, "▁▁a": 2, "<0x41>": 3, "<0xE2>": 4, "<0x82>": 5, "<0xAC>": 6,
      "<0xe2>": 7, "<0x4>": 8, "<0xZZ>": 9, "<0X41>": 10, "<0x41": 11, "<0xFF>": 12, "<0x20>": 13, "b": 14}}})",
                  true);
  const std::vector<std::pair<std::vector<uint32_t>, std::string>> cases = {
      {{0, 1}, "Hello world"},
      {{2}, " a"},
      {{3}, "A"},
      {{4, 5, 6}, "\xE2\x82\xAC"},
      {{7, 5, 6}, "\xE2\x82\xAC"},
      {{8}, "<0x4>"},
      {{9}, "<0xZZ>"},
      {{10}, "<0X41>"},
      {{11}, "<0x41"},
      {{12}, "\xEF\xBF\xBD"},
      {{13, 14}, "b"},  // a leading byte-piece space goes too
      {{14, 13, 14}, "b b"},
      {{0, 20, 1}, "Hello world"},  // special
      {{0, 21, 999999}, "Hello"},   // beyond the table
      {{}, ""},
  };
  for (const auto& [ids, text] : cases) EXPECT_EQ(v.decode(ids), text) << ids.size();
  EXPECT_EQ(v.end_of_text_id(), 20u);
}

TEST(Vocab, ByteLevelDecode) {
  Vocab v = build(R"({"added_tokens": [{"id": 9, "content": "<|end_of_text|>", "special": true},
      {"id": 8, "content": "<plain>", "special": false}, {"id": 7, "content": "<bare>"}],
    "model": {"vocab": {"Ġhello": 0, "Ċ": 1, "é": 2, "€": 3, "Ġ": 4}}})",
                  false);
  // Here the leading space is kept. The piece for id 2 maps back to the lone byte E9, which is not
  // valid UTF-8, whereas the euro sign has no byte and is kept as it is. A token without a special
  // field counts as ordinary text.
  const std::vector<std::pair<std::vector<uint32_t>, std::string>> cases = {
      {{0}, " hello"},       {{1}, "\n"},         {{2}, "\xEF\xBF\xBD"},
      {{3}, "\xE2\x82\xAC"}, {{4, 0}, "  hello"}, {{9, 0}, " hello"},
      {{8}, "<plain>"},      {{7}, "<bare>"},     {{10}, ""},
  };
  for (const auto& [ids, text] : cases) EXPECT_EQ(v.decode(ids), text);
  // Being special is not enough to be the end-of-text token: this spelling with underscores is not
  // recognised as one.
  EXPECT_EQ(v.end_of_text_id(), std::nullopt);
  EXPECT_EQ(v.token_to_id.at("<|end_of_text|>"), 9u);
}

TEST(Vocab, AddedTokensOverrideVocabEntries) {
  Vocab v = build(R"({"added_tokens": [{"id": 1, "content": "<x>", "special": true}, {"id": 1, "content": "<x>"},
      {"id": 0, "content": "b"}], "model": {"vocab": {"a": 0, "c": 1, "b": 5}, "merges": [7]}})",
                  true);
  // The highest id, 5, sets the size. The malformed merges entry does no harm because this reader
  // does not check merges.
  EXPECT_EQ(v.size(), 6u);
  EXPECT_EQ(v.pieces.at(0), "b");
  EXPECT_EQ(v.token_to_id.at("a"), 0u);  // both texts map to the id
  EXPECT_EQ(v.token_to_id.at("b"), 0u);  // the added token wins over "vocab"
  EXPECT_FALSE(v.is_special(1));         // the last record for id 1 decides
  EXPECT_EQ(v.decode(std::vector<uint32_t>{1, 0}), "<x>b");
  EXPECT_EQ(build(R"({"added_tokens": [], "model": {"vocab": {}}})", true).size(), 1u);
}

TEST(Vocab, LoadErrors) {
  const fs::path missing = fs::path(BM_BINARY_DIR) / "fixtures" / "vocab" / "absent.json";
  auto e1 = Vocab::load(missing, true);
  ASSERT_FALSE(e1);
  EXPECT_EQ(e1.error().display(),
            "model unavailable: " + missing.string() + ": No such file or directory (os error 2)");

  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"model": {"vocab": {}}})", "missing field `added_tokens` at line 1 column 24"},
      {R"({"added_tokens": [[1]], "model": {"vocab": {}}})",
       "invalid length 1, expected struct Added with 3 elements at line 1 column 21"},
      {R"({"added_tokens": [], "model": []})",
       "invalid length 0, expected struct Model with 1 element at line 1 column 32"},
      {R"({"added_tokens": [{"id": 1, "content": "x", "special": "no"}], "model": {"vocab": {}}})",
       "invalid type: string \"no\", expected a boolean at line 1 column 59"},
  };
  // Added tokens have three fields for this reader, so a special value that is not a boolean is
  // refused. The text field carries the path and message without the prefix that display() puts in
  // front.
  for (const auto& [json, message] : cases) {
    const fs::path p = write_temp("bad.json", json);
    auto r = Vocab::load(p, false);
    ASSERT_FALSE(r) << json;
    EXPECT_EQ(r.error().kind, ModelError::Kind::ModelUnavailable);
    EXPECT_EQ(r.error().text, p.string() + ": " + message);
  }
  // Opening a folder in place of a file must fail as a directory error, number 21 on Linux.
  auto dir = Vocab::load(fs::path(BM_BINARY_DIR) / "fixtures", false);
  ASSERT_FALSE(dir);
  EXPECT_NE(dir.error().text.find("(os error 21)"), std::string::npos) << dir.error().text;

  auto ok = Vocab::load(fixtures::folder() / "tokenizer.json", false);
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_TRUE(ok->end_of_text_id());
  EXPECT_EQ(ok->decode(std::vector<uint32_t>{*ok->end_of_text_id()}), "");
}
