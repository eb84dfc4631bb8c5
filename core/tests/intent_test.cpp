// Telling small talk, questions about the program and recap requests apart.
#include <gtest/gtest.h>

#include "core/prompts.h"

namespace p = brindlemark::prompts;

// The recognisers are tested on whole messages below; here the word list itself is pinned.
// Punctuation goes from the ends of a word but stays inside, so "TL;DR," becomes "tl;dr".
TEST(Intent, NormalizeWords) {
  using W = std::vector<std::string>;
  EXPECT_EQ(p::normalize_words("TL;DR, please!"), (W{"tl;dr", "please"}));
  // The curly apostrophe becomes a straight one, a lone dash yields no word, and a hyphen parts
  // two words.
  EXPECT_EQ(p::normalize_words("What\u2019s up \u2014 let's go-live"), (W{"what's", "up", "let's", "go", "live"}));
  // Full lower-casing of the whole text: the final sigma takes its final form.
  EXPECT_EQ(p::normalize_words("\u039f\u0394\u039f\u03a3 \u00c9T\u00c9 \u0663\u0664"),
            (W{"\u03bf\u03b4\u03bf\u03c2", "\u00e9t\u00e9", "\u0663\u0664"}));
  // Punctuation alone gives an empty list, not a list with an empty word.
  EXPECT_EQ(p::normalize_words("  ?! "), W{});
}

// The three checks are independent, and one message may pass two of them: "What can you do?" is
// both small talk and a question about the program. Several rows sit at a word limit. Six
// greetings pass as small talk and seven do not; a message with the program's name passes at 16
// words and fails at 17, while nine words are already too many when only "you" points at it.
TEST(Intent, Table) {
  struct Case {
    const char* text;
    // The expected result of each check on the same text. Stating all three in every row also
    // catches a phrase that starts to match a second check by accident.
    bool small_talk, app_question, recap;
  } cases[] = {
      {"Hi there, how are you?", true, true, false},
      {"Good morning everyone", true, false, false},
      {"Thanks, that was helpful", false, false, false},
      {"help", true, false, false},
      {"hi hi hi hi hi hi hi", false, false, false},  // seven words
      {"hi hi hi hi hi hi", true, false, false},
      {"hi; thanks", false, false, false},
      {"What\u2019s up", true, false, false},
      {"Thank you so much!", true, true, false},
      {"What can you do?", true, true, false},
      {"What models do you use?", false, true, false},
      {"Who made you?", false, true, false},
      {"Who made this?", false, true, false},
      {"Who made the budget?", false, false, false},
      {"Who made this thing I keep using every day?", false, false, false},  // pointing needs at most 6 words
      {"Can you tell me a joke?", false, true, false},
      {"Tell me a joke", false, false, false},
      {"Is the meeting transcript open source?", false, true, false},
      {"What did we decide about the models?", false, false, false},
      {"Where is the GitHub repo", false, true, false},
      {"how do I change the theme", false, true, false},
      {"you you you you you you you you you", false, false, false},          // nine words
      {"a b c d e f g h i j k l m n o p brindlemark", false, false, false},  // 17 words
      {"a b c d e f g h i j k l m n o brindlemark", false, true, false},     // 16 words
      {"tl;dr", false, false, true},
      {"TL;DR please", false, false, true},
      {"Summarize the budget document", false, false, false},
      {"Summary of today's call", false, false, true},
      {"give me a quick summary", false, false, true},
      {"summary of the budget document", false, false, false},
      {"What did I miss?", false, false, true},
      {"So far so good", false, false, false},
      {"Recap so far", false, false, true},
      {"what are the key points of the meeting", false, false, true},
      {"bring me up to speed", false, false, true},
      {"", false, false, false},
  };
  // The message names the check and the text, since three expectations share one row.
  for (const auto& c : cases) {
    EXPECT_EQ(p::is_small_talk(c.text), c.small_talk) << "small talk: " << c.text;
    EXPECT_EQ(p::is_app_question(c.text), c.app_question) << "app question: " << c.text;
    EXPECT_EQ(p::is_recap_request(c.text), c.recap) << "recap: " << c.text;
  }
}
