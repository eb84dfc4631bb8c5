// Questions asked by the other side of a live call, and the echo check.
#include <gtest/gtest.h>

#include "core/prompts.h"
#include "core/tests/lines.h"

using namespace brindlemark;
using namespace brindlemark::testing;
namespace p = brindlemark::prompts;

// Only a final line from the other side can be a question. A question mark is enough for "The
// budget looks fine?", while "What is the deadline" counts without one through its opening words.
// Courtesies such as "can you hear me now?" and endings such as ", right?" are turned down despite
// their mark.
TEST(LiveQuestion, QuestionLineTable) {
  struct Case {
    TranscriptLine line;
    // Whether the line deserves a drafted answer.
    bool question;
  } cases[] = {
      {others(0, "Any ideas?"), false},  // two words
      {others(0, "Sorry, can you hear me now?"), false},
      {others(0, "How are you all doing today?"), false},
      {others(0, "That is the plan, right?"), false},
      {others(0, "We ship on Friday, don't you think?"), false},
      {others(0, "Right?"), false},
      {others(0, "What is the deadline"), true},
      {others(0, "Explain the second option"), true},
      {others(0, "I was wondering about the budget"), true},
      {others(0, "The budget looks fine"), false},
      {others(0, "The budget looks fine?"), true},
      {others(0, "  The budget looks fine?  \n"), true},
      {others(0, "The budget looks fine\uFF1F"), false},  // a full-width mark is not "?"
      {others(0, "Where does the budget stand\uFF1F"), true},
      {others(0, "Nice, isn\u2019t it?"), true},  // the curly apostrophe is no tag ending
      {others(0, "Nice, isn't it?"), false},
      {others(0, "THAT IS THE PLAN, RIGHT?"), false},
      {others(0, "Remind me what we chose"), true},
      {me(0, "What is the deadline?"), false},
      {partial(others(0, "What is the deadline?")), false},
  };
  for (const auto& c : cases) EXPECT_EQ(p::is_question_line(c.line), c.question) << c.line.text;
}

// The newest final line is the only candidate, and it is dropped when it looks like an echo of the
// user's own words. An echo needs a final line by the user, start times at most 15 s apart in
// either direction, and a word overlap of at least 0.6.
TEST(LiveQuestion, DetectTable) {
  // Seven words but six distinct ones, as "the" comes twice. The user's "what is the deadline"
  // shares four of them, enough to suppress it, so the rows that reuse this pair vary only time,
  // speaker or finality.
  const TranscriptLine asked = others(20000, "What is the deadline for the report?");
  struct Case {
    const char* name;
    std::vector<TranscriptLine> lines;
    // Whether a question comes back; false stands for a null result.
    bool found;
  } cases[] = {
      {"empty", {}, false},
      {"no final line", {partial(asked)}, false},
      {"newest final is the user's", {asked, me(21000, "Let me check.")}, false},
      {"newest final, partial after it", {asked, partial(me(21000, "Let"))}, true},
      // 4 of 6 words shared: 0.67.
      {"echo 10 s before", {me(10000, "what is the deadline"), asked}, false},
      {"echo 15 s before", {me(5000, "what is the deadline"), asked}, false},
      {"echo 16 s before", {me(4000, "what is the deadline"), asked}, true},
      {"echo said after", {me(25000, "what is the deadline"), asked}, false},
      {"echo of partial", {partial(me(10000, "what is the deadline")), asked}, true},
      {"echo of others", {others(10000, "what is the deadline"), asked}, true},
      // 3 shared of 5: exactly 0.6 suppresses.
      {"overlap 0.6", {me(10000, "a b c"), others(20000, "a b c d e?")}, false},
      // 3 shared of 6: 0.5 does not.
      {"overlap 0.5", {me(10000, "a b c"), others(20000, "a b c d e f?")}, true},
      // 2 shared of 4 with repeats counted once: 0.5.
      {"distinct words", {me(10000, "a a b"), others(20000, "a b c d d?")}, true},
      {"wordless user line", {me(10000, "... !"), asked}, true},
  };
  for (const auto& c : cases) {
    // The result points into the vector that was passed in, so the lines have to stay alive and
    // unchanged while it is used.
    const TranscriptLine* got = p::detect_question(c.lines);
    EXPECT_EQ(got != nullptr, c.found) << c.name;
    if (got) {
      // Compares addresses, not texts, to prove that the right element is returned: the last line,
      // or the one before it when the last is partial. This holds because no row that finds a
      // question ends in two partial lines.
      EXPECT_EQ(got, &c.lines.back() - (c.lines.back().is_final ? 0 : 1)) << c.name;
    }
  }
}
