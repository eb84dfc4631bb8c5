// Request records, roles, model error texts and the limits of every request.
#include <gtest/gtest.h>

#include <functional>

#include "core/model_error.h"
#include "core/prompts.h"
#include "core/tests/lines.h"

using namespace brindlemark;
using namespace brindlemark::testing;

// Chat templates compare role names as text, so the spelling and the lower case matter.
TEST(Requests, RoleNamesForChatTemplates) {
  EXPECT_EQ(chat_role_name(ChatRole::System), "system");
  EXPECT_EQ(chat_role_name(ChatRole::User), "user");
  EXPECT_EQ(chat_role_name(ChatRole::Assistant), "assistant");
}

// Three kinds of error put a prefix before their detail, and keep it even when the detail is
// empty. An I/O error shows the system's text alone.
TEST(Requests, ModelErrorDisplayTexts) {
  struct Case {
    ModelError error;
    const char* shown;
  } cases[] = {
      {ModelError::backend("no device"), "backend error: no device"},
      {ModelError::unsupported(""), "unsupported: "},
      {ModelError::unavailable("whisper-small"), "model unavailable: whisper-small"},
      {ModelError::io("No such file or directory (os error 2)"), "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.shown);
}

// One place for the limits of the builders. Titles get few tokens and a low temperature, small
// talk a higher one, and a change to any of these values has to be made here as well.
TEST(Requests, EveryBuilderGivesSystemThenUserWithItsLimits) {
  // Both lines are final, so the recap row of the chat builder really takes the recap path.
  const std::vector<TranscriptLine> lines = {me(0, "Let's start."), others(4000, "Sure, what is the plan?")};
  const std::vector<SearchHit> hits = {{Uuid{}, "Plan", "/home/a/plan.md", "Ship in May.", 0.9f}};
  // The thread title reads this exchange but must fold it into its single user message; turns
  // added one by one would break the count of two.
  const std::vector<ChatExchange> history = {{"What is the plan?", "Ship in May [1]."}};
  struct Case {
    const char* name;
    // Called in the loop below. The lambdas capture the lines, hits and history by reference,
    // which works because these live until the end of the test.
    std::function<GenerationRequest()> build;
    uint32_t max_tokens;
    float temperature;
  } cases[] = {
      {"summary", [&] { return prompts::summary_prompt(lines, "budget", {}); }, 1024, 0.3f},
      {"answer", [&] { return prompts::answer_prompt("When do we ship?", hits, lines); }, 1024, 0.3f},
      {"live question", [&] { return prompts::live_question_prompt("recap please", lines); }, 1024, 0.3f},
      {"chat as answer", [&] { return prompts::chat_prompt("When do we ship?", hits, lines); }, 1024, 0.3f},
      {"chat as recap", [&] { return prompts::chat_prompt("recap so far", hits, lines); }, 1024, 0.3f},
      {"live assist", [&] { return prompts::live_assist_prompt("What is the plan?", hits, lines); }, 256, 0.3f},
      {"meeting title", [&] { return prompts::meeting_title_prompt(lines, "", {}); }, 24, 0.2f},
      {"thread title", [&] { return prompts::thread_title_prompt(history); }, 24, 0.2f},
      {"small talk", [&] { return prompts::small_talk_prompt("hi", ""); }, 160, 0.6f},
      {"app question", [&] { return prompts::app_question_prompt("what models do you use", ""); }, 400, 0.4f},
  };
  for (const auto& c : cases) {
    GenerationRequest r = c.build();
    // Stops the test here on a mismatch, since the checks below index both messages.
    ASSERT_EQ(r.messages.size(), 2u) << c.name;
    EXPECT_EQ(r.messages[0].role, ChatRole::System) << c.name;
    EXPECT_EQ(r.messages[1].role, ChatRole::User) << c.name;
    EXPECT_FALSE(r.messages[0].content.empty()) << c.name;
    EXPECT_EQ(r.max_tokens, c.max_tokens) << c.name;
    EXPECT_EQ(r.temperature, c.temperature) << c.name;
  }
}
