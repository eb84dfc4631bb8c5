// The placeholder models' exact replies, pieces and vectors.
#include <gtest/gtest.h>

#include <cmath>

#include "base/unicode.h"
#include "inference/mock.h"

namespace brindlemark {
namespace {

GenerationRequest request(std::vector<ChatMessage> messages) {
  GenerationRequest r;
  r.messages = std::move(messages);
  return r;
}

// Keeps the streamed pieces and the returned reply apart, so that tests can check one against the
// other.
struct Streamed {
  std::vector<std::string> pieces;
  std::string reply;
};

Streamed run(MockGenerator& g, const GenerationRequest& r) {
  Streamed s;
  // Each piece is copied into a string, because the view handed to the callback need not stay
  // valid after it returns.
  auto out = g.generate(r, [&](std::string_view p) { s.pieces.emplace_back(p); });
  EXPECT_TRUE(out.ok());
  s.reply = *out;
  return s;
}

// The fixed start of each reply. It ends with a space, so with nothing to quote the reply is this
// text unchanged.
const std::string kNotice = "[No language model installed. Download Gemma 4 in Settings.]\nRequest started with: ";

TEST(MockGenerator, RepliesWithTheNoticeAndTheFirstNonBlankLineOfTheLastUserMessage) {
  struct Case {
    const char* name;
    std::vector<ChatMessage> messages;
    // What follows the notice. It is empty when there is no user message or when the chosen one
    // has nothing but blank lines.
    std::string quoted;
  };
  // The last user message is picked first and its lines are searched afterwards. Leading spaces of
  // the quoted line stay, while the carriage return of a CRLF ending goes: "\n\n  Hello
  // there\r\nSecond" gives "  Hello there". A no-break space counts as blank, so the final case
  // quotes its second line.
  const std::vector<Case> cases = {
      {"no messages", {}, ""},
      {"only a system message", {{"You are helpful", ChatRole::System}}, ""},
      {"blank user message", {{" \t \n  \r\n", ChatRole::User}}, ""},
      {"two empty lines, CRLF line, then more", {{"\n\n  Hello there\r\nSecond", ChatRole::User}}, "  Hello there"},
      {"last user message wins",
       {{"first", ChatRole::User}, {"reply", ChatRole::Assistant}, {"second", ChatRole::User}},
       "second"},
      {"assistant after the user is skipped",
       {{"question", ChatRole::User}, {"answer", ChatRole::Assistant}},
       "question"},
      {"final line without newline", {{"\u00a0\nlast line", ChatRole::User}}, "last line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MockGenerator g;
    Streamed s = run(g, request(c.messages));
    EXPECT_EQ(s.reply, kNotice + c.quoted);
    // Joining the pieces must give back the reply exactly, which shows that cutting it up loses
    // and repeats nothing.
    std::string joined;
    for (const auto& p : s.pieces) {
      EXPECT_FALSE(p.empty());
      joined += p;
    }
    EXPECT_EQ(joined, s.reply);
  }
}

TEST(MockGenerator, CutsAfterEverySpace) {
  MockGenerator g;
  Streamed s = run(g, request({}));
  ASSERT_GE(s.pieces.size(), 3u);
  EXPECT_EQ(s.pieces.front(), "[No ");
  // The notice ends with a space, so the cut after it leaves nothing over, and no empty piece may
  // follow.
  EXPECT_EQ(s.pieces.back(), "with: ");
  // A newline is not a place to cut. The text on both sides of it stays in one piece up to the
  // next space.
  EXPECT_NE(std::find(s.pieces.begin(), s.pieces.end(), "Settings.]\nRequest "), s.pieces.end());
  const std::vector<std::string> expected = {"[No ",   "language ", "model ", "installed. ",          "Download ",
                                             "Gemma ", "4 ",        "in ",    "Settings.]\nRequest ", "started ",
                                             "with: "};
  EXPECT_EQ(s.pieces, expected);

  Streamed t = run(g, request({{"Hi all", ChatRole::User}}));
  // The reply now ends without a space, so the remainder "all" is sent as a last piece of its own.
  EXPECT_EQ(t.pieces.back(), "all");
  EXPECT_EQ(t.pieces[t.pieces.size() - 2], "Hi ");
}

TEST(MockGenerator, PrefillCountsNothingAndBothMocksAreNamedMock) {
  MockGenerator g;
  auto n = g.prefill(request({{"anything", ChatRole::User}}));
  ASSERT_TRUE(n.ok());
  // Nothing is decoded by a placeholder, so it reports zero tokens, as a success.
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(g.name(), "mock");
  EXPECT_EQ(MockEmbedder(256).name(), "mock");
  EXPECT_EQ(MockEmbedder(256).dim(), 256u);
}

TEST(MockEmbedder, Fnv1aMatchesTheStandardVectors) {
  // With no bytes to mix in, the hash is its starting value. The vectors below depend on these
  // exact hashes, since a word's hash chooses its position.
  EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(fnv1a_64("foobar"), 0x85944171f73967e8ull);
}

TEST(MockEmbedder, HashesWordsOfThreeOrMoreBytesIntoUnitVectors) {
  MockEmbedder e(256);
  // 'the' and 'meeting' each once: two buckets of 1/sqrt(2).
  std::vector<float> v = e.vector_for("the meeting");
  std::vector<float> expected(256, 0.0f);
  // A word adds one at its hash modulo the width. Dividing by the square root of 2 below is right
  // because the two words fall into different buckets; in a shared one the sum would be 2 and the
  // length 2.
  expected[fnv1a_64("the") % 256] += 1.0f;
  expected[fnv1a_64("meeting") % 256] += 1.0f;
  float norm = std::sqrt(2.0f);
  for (float& x : expected) x /= norm;
  EXPECT_EQ(v, expected);

  // Case, punctuation and repetition are normalised away.
  EXPECT_EQ(e.vector_for("The MEETING, the meeting!"), v);

  // 'été' is 5 bytes and counts; 'é' and 'an' do not; lower-casing is full Unicode.
  std::vector<float> ete(256, 0.0f);
  // Length is counted in bytes and not in letters: the two accented letters take two bytes each
  // and the t one. The single accented letter in the input has two bytes, below the minimum of
  // three, so one bucket holds the full length of 1.
  ete[fnv1a_64("\xc3\xa9t\xc3\xa9") % 256] = 1.0f;
  EXPECT_EQ(e.vector_for("an \xc3\x89T\xc3\x89 \xc3\xa9"), ete);

  // Digits are word characters; words are split at anything else.
  std::vector<float> num(256, 0.0f);
  // The hyphen splits "42-2026" in two. "42" is too short to count, which leaves "2026" as the one
  // word.
  num[fnv1a_64("2026") % 256] = 1.0f;
  EXPECT_EQ(e.vector_for("42-2026"), num);
}

// The library is searched by what its text looks like: a passage or title
// pasted decomposed is found by the same words typed composed, by the word
// matching of the placeholder model and in the text a real model is given.
TEST(MockEmbedder, AComposedQueryFindsADecomposedText) {
  MockEmbedder e(256);
  struct Case {
    const char* why;
    // The stored text is in decomposed form, with base letters and separate accents or jamo, and
    // the query is composed. The first query is also in capitals, where the sharp s has become SS,
    // so plain lower-casing would not make the words meet.
    std::string stored, query;
  };
  const Case cases[] = {
      {"a passage", "Das Caf\u0065\u0301 an der Stra\u00dfe", "DAS CAF\u00c9 AN DER STRASSE"},
      {"a title", "Re\u0301sume\u0301 Zu\u0308rich", "r\u00e9sum\u00e9 z\u00fcrich"},
      {"Korean in jamo", "\u1112\u1161\u11ab\u1100\u1173\u11af", "\ud55c\uae00"},
  };
  for (const Case& c : cases) {
    const std::vector<float> stored = e.vector_for(c.stored), query = e.vector_for(c.query);
    // Both vectors have unit length, so their dot product is the cosine and equals 1 for the same
    // words. The first case has four words that count; with one of them missed it would be about
    // 0.75, well below the threshold.
    float dot = 0;
    for (size_t i = 0; i < stored.size(); ++i) dot += stored[i] * query[i];
    EXPECT_GT(dot, 0.99f) << c.why;
    // Here the stored string is the title, and further down it is the text of a question, so both
    // slots are checked for composing.
    const std::string doc = embedding_text({"text", c.stored, EmbedPurpose::Document});
    EXPECT_EQ(doc, embedding_text({"text", unicode::composed(c.stored), EmbedPurpose::Document})) << c.why;
    EXPECT_EQ(embedding_text({c.stored, std::nullopt, EmbedPurpose::Question}),
              embedding_text({unicode::composed(c.stored), std::nullopt, EmbedPurpose::Question}))
        << c.why;
    // Equality alone would also hold if both sides came out decomposed. Finding the composed form
    // settles which one the model is given.
    EXPECT_NE(doc.find(unicode::composed(c.stored)), std::string::npos) << c.why;
  }
}

TEST(MockEmbedder, TextsWithoutLongWordsStayZeroAndEveryItemGetsItsVector) {
  MockEmbedder e(64);
  // None of these has a word of three bytes or more, so there is no length to divide by. The
  // vector stays zero instead of becoming not-a-number.
  for (const char* text : {"", "a b c", "42", "--- !!"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(e.vector_for(text), std::vector<float>(64, 0.0f));
  }
  std::vector<EmbedInput> items = {{"alpha beta", std::nullopt, EmbedPurpose::Question},
                                   {"alpha beta", "A title", EmbedPurpose::Document},
                                   {"", std::nullopt, EmbedPurpose::SearchQuery}};
  auto out = e.embed(items);
  ASSERT_TRUE(out.ok());
  // The empty text keeps its place in the result with a zero vector, so results can be matched to
  // inputs by index.
  ASSERT_EQ(out->size(), 3u);
  EXPECT_EQ((*out)[0], (*out)[1]);  // purpose and title play no part
  EXPECT_EQ((*out)[0].size(), 64u);
  EXPECT_EQ((*out)[2], std::vector<float>(64, 0.0f));
  auto none = e.embed({});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(EmbeddingText, PrefixesByPurpose) {
  // The two query purposes differ in the task they name. Documents have another shape, with the
  // word "none" standing in for a missing title, so the title field is present either way.
  EXPECT_EQ(embedding_text({"when", std::nullopt, EmbedPurpose::SearchQuery}), "task: search result | query: when");
  EXPECT_EQ(embedding_text({"why", std::nullopt, EmbedPurpose::Question}), "task: question answering | query: why");
  EXPECT_EQ(embedding_text({"body", "Plan", EmbedPurpose::Document}), "title: Plan | text: body");
  EXPECT_EQ(embedding_text({"body", std::nullopt, EmbedPurpose::Document}), "title: none | text: body");
}

}  // namespace
}  // namespace brindlemark
