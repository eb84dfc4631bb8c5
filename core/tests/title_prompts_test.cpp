// Title requests, cleaning of the model's reply, and default titles.
#include <gtest/gtest.h>

#include "core/prompts.h"
#include "core/tests/lines.h"

using namespace brindlemark;
using namespace brindlemark::testing;
namespace p = brindlemark::prompts;

TEST(TitlePrompts, Rules) {
  // The argument fills only the opening sentence; the rules below it are the same for meetings and
  // chats.
  EXPECT_EQ(
      p::title_rules("a meeting from its transcript"),
      "You name a meeting from its transcript.\nRules:\n- Reply with the title only: three to seven words, in the "
      "language of the content.\n- Name the main topic, like a calendar entry, for example \"Q3 budget review\" "
      "or \"Hiring plan for design\".\n- No quotes, no date or time, no full stop.");
}

TEST(TitlePrompts, MeetingTitleRequest) {
  // The partial line must not reach the request, and the padding around the notes and the term
  // must be gone from it.
  const auto r = p::meeting_title_prompt({me(0, "Budget."), partial(others(1, "x"))}, "  - budget\n  ", {" Ana "});
  // The terms sentence is appended as one more rule. Dereferencing is fine here because "Ana" is
  // not blank, so the optional holds a value.
  EXPECT_EQ(system_text(r), p::title_rules("a meeting from its transcript") + "\n- " + *p::terms_instruction({"Ana"}));
  EXPECT_EQ(user_text(r), "Notes:\n- budget\n\nTranscript:\n[00:00] Me: Budget.");
  const auto bare = p::meeting_title_prompt({}, " \n ", {});
  EXPECT_EQ(system_text(bare), p::title_rules("a meeting from its transcript"));
  EXPECT_EQ(user_text(bare), "Transcript:\n(nothing transcribed yet)");
}

TEST(TitlePrompts, ThreadTitleRequest) {
  std::string long_answer;
  // Each of the first 400 letters takes two bytes, so a cut counted in bytes would keep only 199
  // of them after the two blanks, not 398.
  for (int i = 0; i < 1000; ++i) long_answer += i < 400 ? "\u00e4" : "b";
  std::vector<ChatExchange> six;
  six.push_back({" first? ", "  " + long_answer});
  // Six exchanges go in, but only the first four appear in the request; q5 and q6 must be missing.
  for (int i = 2; i <= 6; ++i) six.push_back({"q" + std::to_string(i), "a" + std::to_string(i) + " "});
  const auto r = p::thread_title_prompt(six);
  EXPECT_EQ(system_text(r), p::title_rules("a chat conversation from its messages"));
  // The first 400 characters (two of them blanks) are trimmed after the cut.
  EXPECT_EQ(user_text(r), "User: first?\nAssistant: " + long_answer.substr(0, 398 * 2) +
                              "\n\nUser: q2\nAssistant: a2\n\nUser: q3\nAssistant: a3\n\nUser: q4\nAssistant: a4");
  EXPECT_EQ(user_text(p::thread_title_prompt({})), "");
}

// Only the first line that is not blank is considered. If nothing remains of it after cleaning, as
// with "---", the result is nullopt and later lines are not tried. A reply with a source number in
// brackets is refused as a whole.
TEST(TitlePrompts, CleanTitleTable) {
  // The first 60 characters end exactly after "two", yet the cut goes back to the last blank among
  // them, so "two" is lost too. A single 70-letter word has no blank and is cut at 60.
  const std::string seventy_words = "Quarterly planning for the design team and the hiring of two new staff";
  const std::string sixty(60, 'a');
  struct Case {
    std::string reply;
    std::optional<std::string> title;
  } cases[] = {
      {"Title: \"Q3 budget review\".", "Q3 budget review"},
      {"## **Hiring plan**", "Hiring plan"},
      {"Meeting title: Launch prep!", "Launch prep"},
      {"\r\n  \nCONVERSATION TITLE: \u201cRoadmap\u201d\r\nmore", "Roadmap"},
      {"title: meeting title: Deep dive", "Deep dive"},
      {"Meeting title: title: Twice", "title: Twice"},  // each prefix in its order, once
      {"---\nReal title", std::nullopt},
      {"#\nReal title", std::nullopt},
      {"", std::nullopt},
      {"  \n\t", std::nullopt},
      {"Title:", std::nullopt},
      {"\"...\"", std::nullopt},
      {"Launch plan [1]", std::nullopt},
      {"'`*Quoted*`' ", "Quoted"},
      {"\u2018Launch prep\u2019. ! .", "Launch prep"},
      {"Done!\" ", "Done"},
      {"\"Ship it\" !", "Ship it"},
      {"Abcde\u00e9 rest", "Abcde\u00e9 rest"},                      // straddles "title:"
      {"Abcdefghijkl\u00e9 rest", "Abcdefghijkl\u00e9 rest"},        // straddles "meeting title:"
      {"Abcdefghijklmnopqr\u00e9 x", "Abcdefghijklmnopqr\u00e9 x"},  // straddles "conversation title:"
      {sixty, sixty},
      {std::string(70, 'b'), std::string(60, 'b') + "\u2026"},
      {seventy_words, "Quarterly planning for the design team and the hiring of\u2026"},
      {std::string(59, 'c') + "\u00e9\u00e9\u00e9", std::string(59, 'c') + "\u00e9\u2026"},  // counted in characters
  };
  // Guards the table row that relies on this sentence being longer than the limit.
  ASSERT_EQ(seventy_words.size(), 70u);
  for (const auto& c : cases) EXPECT_EQ(p::clean_title(c.reply), c.title) << c.reply;
}

// Blanks around the title are ignored, but letter case counts: "Untitled Meeting" is taken as a
// real title.
TEST(TitlePrompts, PlaceholderTitleTable) {
  struct Case {
    // The dated forms are matched piece by piece between single blanks, so a doubled blank before
    // "Dec" shifts the pieces and fails. The month may be any word without digits, even an
    // accented or empty one, but "Dec3" is refused.
    const char* title;
    bool placeholder;
  } cases[] = {
      {"Meeting on 14 Dec at 09:30", true},
      {"Meeting 2026-12-14 09:30", true},
      {"  Untitled meeting \t", true},
      {"", true},
      {"   ", true},
      {"Meeting on 14  at 09:30", true},  // an empty month piece
      {"Meeting on 3 d\u00e9c at 9:05", true},
      {"Meeting on 14 Dec at noon", false},
      {"Meeting on 14  Dec at 09:30", false},
      {"meeting on 14 Dec at 09:30", false},
      {"Meeting on 14 Dec at", false},
      {"Meeting on 14 Dec3 at 09:30", false},
      {"Meeting on 2026-12-14 09:30", false},  // never tried as the second form
      {"Meeting 2026-12-14", false},
      {"Meeting  09:30", false},
      {"Meeting", false},
      {"Untitled Meeting", false},
      {"Budget review", false},
  };
  for (const auto& c : cases) EXPECT_EQ(p::is_placeholder_title(c.title), c.placeholder) << c.title;
}
