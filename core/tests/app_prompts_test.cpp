// Small-talk and program-question requests and the built-in description.
#include <gtest/gtest.h>

#include "core/prompts.h"
#include "core/tests/lines.h"

using namespace brindlemark;
using namespace brindlemark::testing;
namespace p = brindlemark::prompts;

namespace {
// The text in front of the built-in description. It is written out here so that a change to the
// builder's opening shows up in the context test.
const std::string kOpening =
    "You are the assistant built into Brindlemark, running entirely on the user's PC.\n\nAbout Brindlemark:\n";
}

// The description is one introductory line followed by seven bullets. A blank line between them or
// a line break at the end would add an empty piece to the split and break the count of 8.
TEST(AppPrompts, AboutTextShape) {
  const auto paragraphs = split(p::about_text());
  ASSERT_EQ(paragraphs.size(), 8u);
  EXPECT_NE(paragraphs[0].rfind("- ", 0), 0u);
  for (size_t i = 1; i < 8; ++i) EXPECT_EQ(paragraphs[i].rfind("- ", 0), 0u) << i;
  // The sizes are in bytes. The text goes into every small-talk and program-question request, so
  // its length takes room from each of those prompts.
  EXPECT_GT(p::about_text().size(), 2000u);
  EXPECT_LT(p::about_text().size(), 3500u);
  // It speaks of this program as it runs here.
  EXPECT_NE(p::about_text().find("Linux"), std::string::npos);
  EXPECT_EQ(p::about_text().find("Windows"), std::string::npos);
  // Each shortcut must be spelled exactly like this, because the model can only tell users about
  // keys that the description names.
  for (const char* shortcut : {"Ctrl+R", "Ctrl+O", "Ctrl+E", "Ctrl+K", "Ctrl+F", "Ctrl+1", "Ctrl+2", "Ctrl+comma"})
    EXPECT_NE(p::about_text().find(shortcut), std::string::npos) << shortcut;
}

TEST(AppPrompts, ContextWithAndWithoutFacts) {
  // Facts of nothing but white space count as none, so no empty setup heading is left at the end.
  EXPECT_EQ(p::app_context(" \n "), kOpening + std::string(p::about_text()));
  EXPECT_EQ(p::app_context("  Writing model: Gemma 4 E2B\n"),
            kOpening + std::string(p::about_text()) + "\n\nThe user's current setup:\nWriting model: Gemma 4 E2B");
}

// Both requests start with the same context and then add their own rules. Only the second passes
// facts, which lets the test cover the context with and without them.
TEST(AppPrompts, SmallTalkAndAppQuestion) {
  const auto talk = p::small_talk_prompt("  hi there! ", "");
  EXPECT_EQ(
      system_text(talk),
      p::app_context("") +
          "\n\nThe user's message is small talk: a greeting, thanks, a goodbye or a question about you.\nRules:\n- "
          "Reply warmly and naturally in one to three short sentences, in the language of the message.\n- When "
          "it fits, say what you can help with: answering questions about their meetings and their files, "
          "recapping a meeting, and finding what was decided or who said what.\n- Do not cite sources, use "
          "square brackets or mention specific meetings or files.");
  EXPECT_EQ(user_text(talk), "hi there!");

  // Tabs and line breaks around the question are trimmed just like spaces.
  const auto app = p::app_question_prompt("\twhich models?\n", "GPU: none");
  EXPECT_EQ(system_text(app),
            p::app_context("GPU: none") +
                "\n\nRules:\n- Answer from the information above, warmly and in complete sentences, in the language of "
                "the question.\n- Keep it short: one to four sentences, or a short list when the user asks for one.\n- "
                "Do not use square-bracket citations. Do not invent features, settings, people or links that are not "
                "listed above; if something isn't covered, say you don't know and suggest Settings or the GitHub "
                "page.\n- Never share personal details about anyone beyond what is listed above.");
  EXPECT_EQ(user_text(app), "which models?");
  // Neither request may carry library or transcript blocks. The search is case-sensitive and
  // covers the built-in description too, so that text must not contain "Sources:" or a capitalised
  // "Transcript" either.
  for (const auto& r : {talk, app}) {
    EXPECT_EQ(system_text(r).find("Sources:"), std::string::npos);
    EXPECT_EQ(system_text(r).find("Transcript"), std::string::npos);
  }
}
