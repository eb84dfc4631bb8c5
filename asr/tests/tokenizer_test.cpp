/*
 * Checks the byte-level BPE tokenizer from the JSON text of a tokenizer file to ids and back to
 * text. Small vocabularies written inline go through read_file and Tokenizer::create by way of
 * from_json, so a test can pin down merge ranks, table size and decoding with a few known ids,
 * while refused input goes through read_error for its message. The fixture tests compare encode
 * with recorded ids and then decode back to the same text. Where the real end-of-text id matters,
 * a test sets end_of_text after creation, since decode leaves out ids at or above it.
 */
#include "asr/tokenizer/tokenizer.h"

#include <gtest/gtest.h>

#include <sstream>

#include "fixtures.h"

using namespace brindlemark;

namespace {

// A refused text is reported as a test failure and an empty Tokenizer is returned, so the caller
// never dereferences a result that holds an error.
Tokenizer from_json(const std::string& text) {
  auto file = tokenizer::read_file(text);
  EXPECT_TRUE(file) << (file ? "" : file.error().text());
  return file ? Tokenizer::create(*file) : Tokenizer{};
}

// The text must be refused. If it is accepted by mistake the empty string comes back, which also
// fails the caller's comparison with the expected message.
std::string read_error(const std::string& text) {
  auto file = tokenizer::read_file(text);
  EXPECT_FALSE(file) << text;
  return file ? std::string() : file.error().text();
}

// Byte characters of a UTF-8 text, as a vocab key.
std::string mapped(std::string_view bytes) {
  std::string out;
  for (unsigned char b : bytes) {
    // One- and two-byte UTF-8 forms are enough while the table's characters stay below U+0800.
    // Byte 32, for example, maps to U+0120 and is written as C4 A0.
    const char32_t c = tokenizer::byte_to_char_table()[b];
    std::string tmp;
    if (c < 0x80) {
      out += char(c);
    } else {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace

// Printable bytes stand for themselves, and the others take code points from U+0100 upward in byte
// order. Bytes 0 to 32 come first, which puts 10 at U+010A and 32 at U+0120; 127 follows at
// U+0121, 128 to 160 fill U+0122 to U+0142, and 173 gets U+0143.
TEST(ByteToChar, TableAndInverse) {
  const auto& t = tokenizer::byte_to_char_table();
  EXPECT_EQ(t[10], U'\u010A');
  EXPECT_EQ(t[32], U'\u0120');
  EXPECT_EQ(t[127], U'\u0121');
  EXPECT_EQ(t[173], U'\u0143');
  EXPECT_EQ(t['A'], U'A');
  EXPECT_EQ(t[0xE9], U'\u00E9');
  // The round trip over 256 bytes also shows that no two bytes share a character.
  for (unsigned b = 0; b < 256; ++b) EXPECT_EQ(tokenizer::char_to_byte(t[b]), uint8_t(b));
  EXPECT_FALSE(tokenizer::char_to_byte(U'\u20AC'));
  // A plain space has no inverse because byte 32 is moved to U+0120, so a vocabulary key holds
  // that character where the text has a space.
  EXPECT_FALSE(tokenizer::char_to_byte(U' '));
}

// In each case the pieces joined together give the input back, so splitting loses no bytes. A
// single space is joined to the letters, digits or symbols after it, but a tab, newline or
// no-break space is not. Contractions are matched in lower case and before the letters: "'sam"
// gives "'s" and "am", while "I'M" falls apart into three pieces.
TEST(Tokenizer, PreTokenisation) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"", {}},
      {"Hello world", {"Hello", " world"}},
      {"a  b", {"a", " ", " b"}},
      {"a\tb", {"a", "\t", "b"}},
      {"a \tb", {"a", " ", "\t", "b"}},  // the run's last white space starts the next piece, whichever it is
      {"a \n b", {"a", " \n", " b"}},
      {"a  ", {"a", "  "}},
      {"a\n\nb", {"a", "\n", "\n", "b"}},
      {"1 \xC2\xA0nbsp", {"1", " ", "\xC2\xA0", "nbsp"}},
      {"i\x1Cj", {"i", "\x1C", "j"}},  // a separator control is no white space
      {"a ", {"a", " "}},
      {"it's", {"it", "'s"}},
      {"we'll", {"we", "'ll"}},
      {"I'M", {"I", "'", "M"}},
      {" 's", {" '", "s"}},
      {"'sam", {"'s", "am"}},
      {"they're've'd't'm", {"they", "'re", "'ve", "'d", "'t", "'m"}},
      {"abc123!!", {"abc", "123", "!!"}},
      {" 42", {" 42"}},
      {" ...", {" ..."}},
      {"x\xC2\xA0y", {"x", "\xC2\xA0", "y"}},                                          // no-break space stands alone
      {"caf\xC3\xA9 \xE2\x85\xA0\xC2\xBD", {"caf\xC3\xA9", " \xE2\x85\xA0\xC2\xBD"}},  // Ⅰ and ½ are both numbers
      // Letters are the L categories: a virama (Mn) and a vowel sign (Mc) are not.
      {"\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87",
       {"\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8", "\xE0\xA5\x8D", "\xE0\xA4\xA4", "\xE0\xA5\x87"}},
      {"a   b", {"a", "  ", " b"}},
      {"\xE3\x80\x80x", {"\xE3\x80\x80", "x"}},  // ideographic space
  };
  for (const auto& [text, pieces] : cases) {
    auto got = Tokenizer::pre_tokenize(text);
    std::vector<std::string> s(got.begin(), got.end());
    EXPECT_EQ(s, pieces) << "text: " << text;
  }
}

// Ranks count the merges that are kept: "a a" is 0, "a b" is 1, the pair of b and c is 2, "a bc"
// is 3 and the repeated "b c" is 4, which replaces the 2. A merge may be a string or a two-element
// array, and four distinct pairs remain.
TEST(Tokenizer, MergesByRankLeftmostFirst) {
  const std::string json = R"({"added_tokens": [], "model": {"vocab": {"a": 0, "b": 1, "c": 2, "aa": 3, "ab": 4,
      "b c": 5, "abc": 6, "bc": 7},
    "merges": ["a a", "ab", "a b", ["b", "c"], "a bc", "b c"]}})";
  Tokenizer t = from_json(json);
  // "ab" has no space: dropped, so "a b" is rank 1; "b c" listed twice keeps rank 4
  EXPECT_EQ(t.bpe_merge("a", "a", 0)->rank, 0u);
  EXPECT_EQ(t.bpe_merge("a", "b", 3)->rank, 1u);
  // The position passed in comes back unchanged beside the rank.
  EXPECT_EQ(t.bpe_merge("a", "b", 3)->position, 3u);
  EXPECT_EQ(t.bpe_merge("b", "c", 0)->rank, 4u);
  EXPECT_EQ(t.bpe_merge("a", "bc", 0)->rank, 3u);
  EXPECT_FALSE(t.bpe_merge("c", "a", 0));
  EXPECT_EQ(t.merge_ranks.size(), 4u);

  const std::vector<std::pair<std::string, std::vector<uint32_t>>> cases = {
      {"aaa", {3, 0}},                                 // one occurrence per pass: aa a
      {"aaaa", {3, 3}}, {"abc", {4, 2}},               // (a,b) rank 1 beats (b,c) rank 4; then no rule for (ab,c)
      {"bc", {7}},      {"ca", {2, 0}},  {"xyz", {}},  // characters outside the vocabulary give nothing
  };
  // In "aaaa" the first pass gives aa a a and the next gives aa aa, hence 3 and 3. Being in the
  // vocabulary does not make a merge: "abc" has id 6, but without a rule for "ab" and "c" the
  // result is 4 and 2.
  for (const auto& [text, ids] : cases) EXPECT_EQ(t.encode(text), ids) << text;
}

// The text after the first space belongs to the right-hand symbol, further spaces included, so "a
// b c" joins "a" with "b c".
TEST(Tokenizer, MergeStringSplitsAtFirstSpace) {
  Tokenizer t = from_json(R"({"added_tokens": [], "model": {"vocab": {}, "merges": ["a b c"]}})");
  EXPECT_TRUE(t.bpe_merge("a", "b c", 0));
  EXPECT_FALSE(t.bpe_merge("a b", "c", 0));
}

TEST(Tokenizer, UnknownSymbolsFallBackToCharacters) {
  // "h"+"i" merges to "hi", which is not in the vocabulary: its characters
  // are looked up one by one.
  Tokenizer t = from_json(R"({"added_tokens": [], "model": {"vocab": {"h": 5, "i": 6}, "merges": ["h i"]}})");
  EXPECT_EQ(t.encode("hi"), (std::vector<uint32_t>{5, 6}));
  EXPECT_TRUE(t.encode("").empty());
}

// The merges field may be left out. Nothing is joined then, so "ab" gives 1 and 2 although the
// vocabulary has id 3 for the pair.
TEST(Tokenizer, WithoutMergesEncodesCharacterByCharacter) {
  Tokenizer t = from_json(R"({"added_tokens": [], "model": {"vocab": {"a": 1, "b": 2, "ab": 3}}})");
  EXPECT_TRUE(t.merge_ranks.empty());
  EXPECT_EQ(t.encode("ab"), (std::vector<uint32_t>{1, 2}));
}

TEST(Tokenizer, TableSizeAndSparseIds) {
  Tokenizer t = from_json(
      R"({"added_tokens": [{"id": 9, "content": "<|endoftext|>"}], "model": {"vocab": {"a": 0, "b": 4, "b": 2}}})");
  // The size is the largest id plus one, and added tokens count towards it even though their text
  // is not entered: id 9 gives 10. Ids in the gaps read as empty strings.
  EXPECT_EQ(t.id_to_token.size(), 10u);
  EXPECT_EQ(t.id_to_token.at(0), "a");
  EXPECT_EQ(t.id_to_token.at(2), "b");  // the later id of "b" wins
  EXPECT_EQ(t.id_to_token.at(4), "");
  EXPECT_EQ(t.id_to_token.at(9), "");  // added tokens are not entered
  EXPECT_FALSE(t.token_to_id.contains("<|endoftext|>"));
  EXPECT_EQ(t.token_to_id.at("b"), 2u);
  // An empty vocabulary still has size one, as if its largest id were 0.
  EXPECT_EQ(from_json(R"({"added_tokens": [], "model": {"vocab": {}}})").id_to_token.size(), 1u);
  // A single huge id costs no table memory.
  Tokenizer huge = from_json(R"({"added_tokens": [], "model": {"vocab": {"a": 4294967294, "b": 4294967295}}})");
  // The largest 32-bit id plus one no longer fits 32 bits, so the size must be kept in a wider
  // type. Id 7 below lies in the gap and adds no text.
  EXPECT_EQ(huge.id_to_token.size(), 4294967296ull);
  // the largest id is at the default end-of-text bound, so it is not text
  EXPECT_EQ(huge.decode(std::vector<uint32_t>{4294967294u, 7, 4294967295u}), "a");
}

TEST(Tokenizer, Decode) {
  std::string json = R"({"added_tokens": [], "model": {"vocab": {)";
  const std::vector<std::string> texts = {mapped("Hello"), mapped(" world"), mapped("\xE2\x82"), mapped("\xAC"),
                                          mapped("\x80"),  mapped("\n"),     "\xE2\x82\xAC"};
  // Each text gets twice its index as id, so the odd ids up to 11 are gaps. Mapping the newline
  // first keeps the JSON valid, because byte 10 is written as U+010A and not as a raw control
  // character. The last text is left unmapped on purpose of its case: its character is outside the
  // byte table.
  for (size_t i = 0; i < texts.size(); ++i) json += (i ? "," : "") + ("\"" + texts[i] + "\": " + std::to_string(i * 2));
  json += "}}}";
  Tokenizer t = from_json(json);
  // The bound is above the largest id, 12, so the whole vocabulary counts as text while 100, 101
  // and 5000 are dropped.
  t.end_of_text = 100;
  const std::vector<std::pair<std::vector<uint32_t>, std::string>> cases = {
      {{}, ""},
      {{0, 2}, "Hello world"},
      {{4, 6}, "\xE2\x82\xAC"},  // a character spread over two ids comes out whole
      {{8}, "\xEF\xBF\xBD"},     // a lone continuation byte
      {{4}, "\xEF\xBF\xBD"},     // a cut sequence is one replacement
      {{10, 0}, "\nHello"},
      {{12}, ""},                               // characters outside the byte table are skipped
      {{1, 3, 0}, "Hello"},                     // empty entries in the gaps
      {{0, 100, 101, 5000, 2}, "Hello world"},  // at or above end-of-text, or beyond the table
  };
  // Bytes are joined across ids before UTF-8 is checked. Id 4 holds E2 82 and id 6 holds AC:
  // together they are one euro sign, but id 4 alone becomes a single replacement character.
  for (const auto& [ids, text] : cases) EXPECT_EQ(t.decode(ids), text);
}

TEST(Tokenizer, FixtureEncodingsMatchIndependentReference) {
  auto file = tokenizer::read_file(fixtures::read_file(fixtures::folder() / "tokenizer.json"));
  ASSERT_TRUE(file) << file.error().text();
  Tokenizer t = Tokenizer::create(*file);
  // The first added token of the fixture supplies the bound, so the file must list at least one.
  t.end_of_text = file->added_tokens.at(0).id;
  std::istringstream lines(fixtures::read_file(fixtures::folder() / "encodings.txt"));
  std::string text_line, ids_line;
  int cases = 0;
  // Cases come as two lines, the text as a JSON string and then its ids separated by white space.
  // Quoting lets a text contain newlines without upsetting the pairing.
  while (std::getline(lines, text_line) && std::getline(lines, ids_line)) {
    auto doc = json::Document::parse(text_line);
    ASSERT_TRUE(doc);
    const std::string text = doc->root().str;
    std::vector<uint32_t> expected;
    std::istringstream ids(ids_line);
    for (uint32_t id; ids >> id;) expected.push_back(id);
    const auto got = t.encode(text);
    EXPECT_EQ(got, expected) << text;
    EXPECT_EQ(t.decode(got), text);
    ++cases;
  }
  // Without this an empty fixture would pass, since the loop would have compared nothing.
  EXPECT_GE(cases, 5);
}

// The column tells where reading stopped. A missing field is known at the brace that closes its
// object, so the first case, 24 characters long, reports column 24, and a model without vocab
// reports its own brace at 32. Structs may also be written as arrays of their fields, which is why
// an empty array for the model is refused for its length and not its type.
TEST(TokenizerFile, ErrorTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"model": {"vocab": {}}})", "missing field `added_tokens` at line 1 column 24"},
      {R"({"added_tokens": []})", "missing field `model` at line 1 column 20"},
      {R"({"added_tokens": [], "model": {}})", "missing field `vocab` at line 1 column 32"},
      {R"({"added_tokens": [], "added_tokens": [], "model": {"vocab": {}}})",
       "duplicate field `added_tokens` at line 1 column 35"},
      {R"({"added_tokens": {}, "model": {"vocab": {}}})", "invalid type: map, expected a sequence at line 1 column 17"},
      {R"({"added_tokens": [], "model": []})",
       "invalid length 0, expected struct Model with 2 elements at line 1 column 32"},
      {R"([[]])", "invalid length 1, expected struct File with 2 elements at line 1 column 4"},
      {R"({"added_tokens": [[1]], "model": {"vocab": {}}})",
       "invalid length 1, expected struct Added with 2 elements at line 1 column 21"},
      {R"({"added_tokens": [[1, "a", true]], "model": {"vocab": {}}})", "trailing characters at line 1 column 28"},
      {R"({"added_tokens": [{"id": 4294967296, "content": "x"}], "model": {"vocab": {}}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 35"},
      {R"({"added_tokens": [], "model": {"vocab": {"a": -1}}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 48"},
      {R"({"added_tokens": [], "model": {"vocab": {"a": "1"}}})",
       "invalid type: string \"1\", expected u32 at line 1 column 49"},
      {R"({"added_tokens": [], "model": "BPE"})",
       "invalid type: string \"BPE\", expected struct Model at line 1 column 35"},
      {R"({"added_tokens": [], "model": {"vocab": {}, "merges": ["a b", ["a", "b", "c"]]}})",
       "data did not match any variant of untagged enum Merge at line 1 column 77"},
      {R"({"added_tokens": [], "model": {"vocab": {}, "merges": [7]}})",
       "data did not match any variant of untagged enum Merge at line 1 column 56"},
      {R"({"added_tokens": [], "model": {"vocab": {}, "merges": [["a", 1]]}})",
       "data did not match any variant of untagged enum Merge at line 1 column 63"},
      {R"({"added_tokens": [], "model": {"vocab": {}}} [])", "trailing characters at line 1 column 46"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(read_error(text), expected) << text;
  // The merges field may be absent, but an explicit null is not treated as absent.
  EXPECT_EQ(read_error(R"({"added_tokens": [], "model": {"vocab": {}, "merges": null}})"),
            "invalid type: null, expected a sequence at line 1 column 58");
  // Text steps the tokenizer does not implement are refused by name.
  const std::string base = R"("added_tokens": [], "model": {"vocab": {}})";
  const std::vector<std::pair<std::string, std::string>> steps = {
      {R"("normalizer": {"type": "NFC"})",
       "the normalizer `NFC` is not one Brindlemark implements (it implements none) at line 1 column 74"},
      {R"("pre_tokenizer": {"type": "Metaspace", "replacement": "_"})",
       "the pre_tokenizer `Metaspace` is not one Brindlemark implements (it implements `ByteLevel`) at line 1 column "
       "103"},
      {R"("pre_tokenizer": {"type": "ByteLevel"})",
       "the pre_tokenizer `ByteLevel` with add_prefix_space is not one Brindlemark implements at line 1 column 83"},
      {R"("pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": false, "use_regex": false})",
       "the pre_tokenizer `ByteLevel` without use_regex is not one Brindlemark implements at line 1 column 130"},
  };
  // A step is refused at its closing brace, once its settings have been read. For NFC that is 1
  // for the opening brace, 42 for base, 2 for the comma and space and 29 for the step: column 74.
  // Leaving out add_prefix_space counts as having it on, so a ByteLevel step must set it to false.
  for (const auto& [step, expected] : steps) EXPECT_EQ(read_error("{" + base + ", " + step + "}"), expected) << step;
  for (const char* fine : {R"("normalizer": null, "pre_tokenizer": null)",
                           R"("pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": false, "trim_offsets": true,
                               "use_regex": true})"})
    EXPECT_TRUE(tokenizer::read_file("{" + base + ", " + fine + "}")) << fine;
  // The Whisper reader skips "special" whatever it holds, and every key it does not know.
  EXPECT_TRUE(tokenizer::read_file(
      R"({"added_tokens": [{"id": 1, "content": "x", "special": "odd"}], "model": {"type": "BPE", "vocab": {}}, "version": "1.0"})"));
}

TEST(Tokenizer, RealVocabularyMatchesItsTokenizerVectors) {
  auto file = tokenizer::read_file(fixtures::read_file(fixtures::gpt2_tokenizer_json()));
  ASSERT_TRUE(file) << file.error().text();
  Tokenizer t = Tokenizer::create(*file);
  // Ids from here up are not text to decode.
  t.end_of_text = 50256;
  const std::string stem = fixtures::gpt2_vectors_stem().string();
  const std::string inp = fixtures::read_file(stem + ".inp");
  std::istringstream out(fixtures::read_file(stem + ".out"));
  // Both newlines belong to the separator, so newlines that are part of a text at either end stay
  // in it.
  const std::string sep = "\n__ggml_vocab_test__\n";
  size_t at = 0, cases = 0;
  while (at < inp.size()) {
    size_t end = inp.find(sep, at);
    // Text after the last separator is not a case.
    if (end == std::string::npos) break;
    const std::string text = inp.substr(at, end - at);
    at = end + sep.size();
    std::string line;
    // One line of ids is read for each text, even when it is blank, to keep the two files in step.
    std::getline(out, line);
    std::vector<uint32_t> expected;
    std::istringstream ids(line);
    for (uint32_t id; ids >> id;) expected.push_back(id);
    const auto got = t.encode(text);
    EXPECT_EQ(got, expected) << "text: [" << text << "]";
    EXPECT_EQ(t.decode(got), text);
    ++cases;
  }
  // Guards against a truncated or wrongly separated fixture, which would end the loop early
  // without a failure.
  EXPECT_GT(cases, 40u);
  // White space the vectors leave out, with the ids GPT-2's own split gives.
  const std::vector<std::pair<std::string, std::vector<uint32_t>>> more = {
      {"a\n\nb", {64, 198, 198, 65}},
      {"1 \xC2\xA0nbsp", {16, 220, 1849, 77, 24145}},
      {"a \tb", {64, 220, 197, 65}},
      {"x\xC2\xA0 y", {87, 1849, 331}},
  };
  // Pieces keep their own ids: two newlines give 198 twice, and a space before a tab gives 220 and
  // 197. The two bytes of the no-break space share id 1849, and the plain space after it goes with
  // the y as 331.
  for (const auto& [text, ids] : more) EXPECT_EQ(t.encode(text), ids) << "text: [" << text << "]";
}
