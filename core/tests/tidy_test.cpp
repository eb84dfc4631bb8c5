// Tidying generated summaries, and reading cited source numbers.
#include <gtest/gtest.h>

#include <string>

#include "core/prompts.h"

namespace p = brindlemark::prompts;

// The first check wants the whole text to be a none word, in either case, once marks around it are
// stripped. The second also finds phrases inside a longer text: "Knot covered" matches through
// "not covered". Dots alone or an empty text satisfy neither.
TEST(Tidy, NoneValuesAndNonAnswers) {
  struct Case {
    const char* text;
    bool none, non_answer;
  } cases[] = {
      {"N/A.", true, true},
      {"(none)", true, true},
      {"**None yet**", true, true},
      {"NOTHING", true, true},
      {"na", true, true},
      {"None of the options worked", false, false},
      {"...", false, false},
      {"", false, false},
      {"Not discussed in this meeting.", false, true},
      {"Knot covered by insurance", false, true},
      {"No further details given", false, true},
      {"Ship on Friday", false, false},
      {"NOTHING WAS SAID", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p::is_none_value(c.text), c.none) << c.text;
    EXPECT_EQ(p::is_non_answer(c.text), c.non_answer) << c.text;
  }
}

// Dropping a line can leave its heading without content, and then the heading goes too: in the
// first row both Risks and Next steps disappear. A heading directly followed by another counts as
// empty as well.
TEST(Tidy, SummaryTable) {
  struct Case {
    // After a bold label only an empty phrase is cut, together with the dash before it; a real
    // value such as Friday keeps its dash. "1. None" stays because numbered items are not treated
    // like bullets.
    std::string summary;
    std::string tidied;
  } cases[] = {
      {"## Decisions\n- Launch on the 9th.\n\n## Risks\n- Not discussed in this meeting.\n\n## Next steps\n- None\n",
       "## Decisions\n- Launch on the 9th."},
      {"- **Deadline:** not mentioned", "- **Deadline:**"},
      {"x\n  * **Owner:** \u2013 not discussed.", "x\n  * **Owner:**"},
      {"- **Deadline:** \u2013 Friday", "- **Deadline:** \u2013 Friday"},
      {"- **Deadline:**", "- **Deadline:**"},
      {"- **Not covered:** Friday", ""},  // the label itself says nothing was covered
      {"## A\n-    \n-\ntext", "## A\n-\ntext"},
      {"- Knot covered by insurance\nkept", "kept"},
      {"N/A.\n(none)\nNone of the options worked", "None of the options worked"},
      {"1. None\n+ none", "1. None"},
      {"# Title\n\n\n", ""},
      {"# Title\n## Sub\ncontent", "## Sub\ncontent"},
      {"a\n\n\n\n\n\nb", "a\n\nb"},
      {"a\n\n\n  \n\n\nb", "a\n\n  \n\nb"},
      {"a\r\nb\r\n", "a\nb"},
      {"\n\n  x  \n\n", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(p::tidy_summary(c.summary), c.tidied) << c.summary;
}

// Numbers come out in order of first mention, without repeats, so the second 2 in the first row
// adds nothing. Zero is skipped, and a bracket that is never closed yields nothing.
TEST(Tidy, CitedNumbersTable) {
  using N = std::vector<uint64_t>;
  struct Case {
    const char* answer;
    // 18446744073709551616 is one more than 64 bits hold: that number alone is dropped and the 2
    // beside it is kept.
    N cited;
  } cases[] = {
      {"See [2] and [1][3], also [2, 4]", {2, 1, 3, 4}},
      {"[1-2] [a] [0] [[1]]", {}},
      {"[ 5 ] and [007]", {5, 7}},
      {"[1,,2]", {1, 2}},
      {"[12; 3]", {12, 3}},
      {"[1", {}},
      {"[3] then [1", {3}},
      {"[18446744073709551616, 2] [18446744073709551615]", {2, 18446744073709551615ull}},
      {"[ ] [,] [4]", {4}},
      {"no citations", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(p::cited_numbers(c.answer), c.cited) << c.answer;
}
