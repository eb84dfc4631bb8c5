// Cutting documents into overlapping chunks for the library.
#include <gtest/gtest.h>

#include "core/chunk.h"

namespace c = brindlemark::chunk;
using Chunks = std::vector<std::string>;

namespace {
// Drains the reader until it returns nothing. Each piece is copied into a string of its own, so
// the result does not depend on how long the text lives.
std::vector<std::string> all_pieces(std::string_view text, size_t max) {
  std::vector<std::string> out;
  auto reader = c::pieces(text, max);
  while (auto p = reader.next()) out.emplace_back(*p);
  return out;
}
}  // namespace

// The budget counts bytes and limits the new text of a chunk; the overlap comes on top. With 10
// and 4, "Alpha beta" fills the first chunk, and its last 4 bytes, a space and "gamma." give "beta
// gamma.", which is 11 bytes.
TEST(Chunk, Table) {
  // Characters of several bytes against tiny budgets show that a character is never split: when
  // not even one fits, it becomes a chunk on its own and exceeds the budget.
  const std::string e3 = "\u20ac";        // 3 bytes
  const std::string clef = "\U0001D11E";  // 4 bytes
  struct Case {
    const char* name;
    std::string text;
    size_t max, overlap;
    Chunks chunks;
  } cases[] = {
      {"one chunk", "One. Two? Three!", 1200, 200, {"One. Two? Three!"}},
      {"points inside numbers and names", "Paid 987.00 of 1.200.000 \u20ac.\nSee plan.md!", 1200, 200,
       {"Paid 987.00 of 1.200.000 \u20ac. See plan.md!"}},
      {"lines join", "First line\nSecond line", 1200, 200, {"First line Second line"}},
      {"line feeds only", "\n\n\n", 1200, 200, {}},
      {"empty", "", 1200, 200, {}},
      {"white space only", " \u3000\t\n\u00a0 ", 1200, 200, {}},
      {"word split and tail", "Alpha beta gamma.", 10, 4, {"Alpha beta", "beta gamma."}},
      {"overlap 0", "Alpha beta gamma.", 10, 0, {"Alpha beta", "gamma."}},
      {"short chunk carried whole", "Alpha beta gamma.", 10, 50, {"Alpha beta", "Alpha beta gamma."}},
      {"max 0 is 1", "ab", 0, 0, {"a", "b"}},
      {"lone 4-byte character, max 1", clef, 1, 0, {clef}},
      {"4-byte characters, max 1", clef + clef, 1, 0, {clef, clef}},
      {"no boundary inside budget", e3 + e3, 2, 0, {e3, e3}},
      {"boundary inside budget", "a" + e3 + e3, 5, 0, {"a" + e3, e3}},
      {"white space at the budget edge", "abcd efgh", 4, 0, {"abcd", "efgh"}},
      {"no-break space splits", "abc\u00a0def", 6, 0, {"abc", "def"}},
      {"separators stay", "Why? Yes! No.", 5, 0, {"Why?", "Yes!", "No."}},
      // Budgets far beyond the text are only bounds, never allocations.
      {"huge budget", "One. Two.", size_t(1) << 50, 200, {"One. Two."}},
      {"huge overlap", "Alpha beta gamma.", 10, size_t(1) << 50, {"Alpha beta", "Alpha beta gamma."}},
  };
  for (const auto& k : cases) EXPECT_EQ(c::chunk_text(k.text, k.max, k.overlap), k.chunks) << k.name;
}

TEST(Chunk, PiecesOfALongWord) {
  // The reader gives single words although "Alpha beta" would fit in 10 bytes; putting them back
  // together is left to the chunking function.
  EXPECT_EQ(all_pieces("Alpha beta gamma.", 10), (std::vector<std::string>{"Alpha", "beta", "gamma."}));
  // A word without white space is cut at the budget itself: 1200, 1200 and the remaining 600
  // bytes.
  const auto three = all_pieces(std::string(3000, 'x'), 1200);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0].size(), 1200u);
  EXPECT_EQ(three[1].size(), 1200u);
  EXPECT_EQ(three[2].size(), 600u);
}

TEST(Chunk, LibrarySizes) {
  const auto chunks = c::chunk_text(std::string(3000, 'x'), 1200, 200);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].size(), 1200u);
  // 200 bytes carried over, one joining space and 1200 new bytes.
  EXPECT_EQ(chunks[1].size(), 1401u);
  // 200 carried over, the space and the last 600 bytes.
  EXPECT_EQ(chunks[2].size(), 801u);
  EXPECT_EQ(chunks[1].substr(0, 201), std::string(200, 'x') + " ");
}

TEST(Chunk, TailStartsAtTheNextCharacter) {
  // A first chunk of 1200 bytes whose last 200 bytes begin on the third byte
  // of a 3-byte character: the tail starts at the next character, 199 bytes.
  std::string first = "aa";
  // 2 + 398 * 3 + 4 = 1200 bytes, which fills the budget exactly and leaves the next sentence to
  // the second chunk.
  for (int i = 0; i < 398; ++i) first += "\u20ac";
  first += "bbb.";
  ASSERT_EQ(first.size(), 1200u);
  // Checks the premise of the test: byte 1000, where the last 200 bytes begin, is a UTF-8
  // continuation byte. From there the next character starts at 1001.
  ASSERT_EQ(uint8_t(first[1000]) & 0xC0, 0x80);
  const auto chunks = c::chunk_text(first + " Next sentence.", 1200, 200);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], first);
  EXPECT_EQ(chunks[1], first.substr(1001) + " Next sentence.");
}

TEST(Chunk, ChunksNeverCutACharacterAndStayWithinBounds) {
  std::string text;
  const char* words[] = {"na\u00efve", "\u65e5\u672c\u8a9e", "caf\u00e9.", "ok", "\U0001F600!", "word\n", "end?"};
  // After every eleventh word, starting with the first, the space is missing, so words of
  // different scripts also run together.
  for (int i = 0; i < 4000; ++i) text += std::string(words[i % 7]) + (i % 11 ? " " : "");
  const auto chunks = c::chunk_text(text, 300, 60);
  // Without enough chunks the loop below would prove little.
  ASSERT_GT(chunks.size(), 10u);
  for (const auto& k : chunks) {
    // The budget, the joining space and the overlap together are the upper bound.
    EXPECT_LE(k.size(), 300u + 1 + 60);
    // A chunk that began with a continuation byte would have been cut inside a character.
    EXPECT_NE(uint8_t(k.front()) & 0xC0, 0x80);
    EXPECT_EQ(k.find('\n'), std::string::npos);
    EXPECT_FALSE(k.empty());
  }
}
