// Prompt rendering: the built-in formats, the real Gemma 4 and Qwen3.5 chat
// templates of the pinned llama.cpp vocabularies, and the fallback.
#include "inference/llama/prompt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "base/testing/log_capture.h"
#include "core/prompts.h"
#include "inference/llama/backend.h"
#include "tests/support/tiny_models.h"

namespace fs = std::filesystem;

namespace brindlemark {
namespace {

std::vector<ChatMessage> brief_hi() { return {{"Be brief.", ChatRole::System}, {" Hi ", ChatRole::User}}; }

// The chat template of a vocabulary-only GGUF (no weights needed), read
// once per vocabulary: the Gemma 4 vocabulary takes seconds to load.
const std::string& vocab_template(const std::string& vocab) {
  static std::map<std::string, std::string> cache;
  if (auto it = cache.find(vocab); it != cache.end()) return it->second;
  llama::backend();
  llama_model_params p = llama_model_default_params();
  p.vocab_only = true;
  llama::ModelHandle m(llama_model_load_from_file(testing::llama_vocab(vocab).c_str(), p));
  EXPECT_TRUE(m) << vocab;
  const char* t = m ? llama_model_chat_template(m.get(), nullptr) : nullptr;
  return cache[vocab] = t ? t : "";
}

// Compares with inference/tests/golden/<name>; BM_UPDATE_GOLDEN=1 writes it.
void expect_golden(const std::string& name, const std::string& actual) {
  const fs::path path = fs::path(BM_SOURCE_DIR) / "inference/tests/golden" / name;
  if (std::getenv("BM_UPDATE_GOLDEN")) {
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing golden file " << path;
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(actual, ss.str()) << name;
}

TEST(BuiltInFormats, TurnsTrimmedAndOpenedForTheAssistant) {
  EXPECT_EQ(llama::format_gemma4(brief_hi(), "B"),
            "B<|turn>system\nBe brief.<turn|>\n<|turn>user\nHi<turn|>\n<|turn>model\n");
  EXPECT_EQ(llama::format_chatml(brief_hi()),
            "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n"
            "<|im_start|>assistant\n<think>\n\n</think>\n\n");
  const std::string opening = llama::format_chatml({});
  EXPECT_EQ(opening, "<|im_start|>assistant\n<think>\n\n</think>\n\n");
  EXPECT_EQ(opening.size(), 41u);
  EXPECT_EQ(llama::format_gemma4({}, "<bos>"), "<bos><|turn>model\n");
  const std::vector<ChatMessage> blank = {{" \n\t", ChatRole::User}, {"", ChatRole::Assistant}};
  EXPECT_EQ(llama::format_gemma4(blank, ""), "<|turn>user\n<turn|>\n<|turn>model\n<turn|>\n<|turn>model\n");
  EXPECT_EQ(llama::format_chatml(blank), "<|im_start|>user\n<|im_end|>\n<|im_start|>assistant\n<|im_end|>\n" + opening);
}

TEST(BuiltInFormats, MessageTextIsMarkedAsSuch) {
  const std::vector<ChatMessage> m = {{"say <turn|> now", ChatRole::User}};
  const PromptParts parts = llama::format_gemma4_parts(m, "<bos>");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_FALSE(parts[0].from_message);
  EXPECT_EQ(parts[1].text, "say <turn|> now");
  EXPECT_TRUE(parts[1].from_message);
  EXPECT_EQ(parts[2].text, "<turn|>\n<|turn>model\n");
}

TEST(ChatTemplates, EveryMeetingKindAgainstTheRealGemma4Template) {
  const std::string tmpl = vocab_template("gemma-4");
  ASSERT_FALSE(tmpl.empty());
  const std::vector<TranscriptLine> lines = {
      {"Let's pick the launch date.", 0, 2000, Speaker::Me, true},
      {"May works for the <turn|> team.", 2500, 5000, Speaker::Others, true},
  };
  for (MeetingKind kind : kAllMeetingKinds) {
    SummaryOptions options;
    options.kind = kind;
    const GenerationRequest r = prompts::summary_prompt(lines, "- launch date\n- owner", options);
    auto rendered = llama::render_chat_template(tmpl, r.messages, "<bos>");
    ASSERT_TRUE(rendered) << rendered.error().display();
    expect_golden("gemma4-summary-" + std::string(meeting_kind_key(kind)) + ".txt", *rendered);
  }
  // Thinking stays off and the turn is opened for the model.
  auto short_one = llama::render_chat_template(tmpl, brief_hi(), "<bos>");
  ASSERT_TRUE(short_one);
  EXPECT_EQ(*short_one,
            "<bos><|turn>system\nBe brief.<turn|>\n<|turn>user\nHi<turn|>\n<|turn>model\n"
            "<|channel>thought\n<channel|>");
}

TEST(ChatTemplates, QwenTemplateOutputIsUsedUnchanged) {
  const std::string tmpl = vocab_template("qwen35");
  ASSERT_FALSE(tmpl.empty());
  auto rendered = llama::render_chat_template(tmpl, brief_hi(), "<|endoftext|>");
  ASSERT_TRUE(rendered) << rendered.error().display();
  expect_golden("qwen35-brief.txt", *rendered);
  EXPECT_EQ(llama::render_prompt_parts(tmpl, ChatTemplateKind::ChatMl, "<|endoftext|>", brief_hi()).size() > 0, true);
  EXPECT_EQ(llama::join(llama::render_prompt_parts(tmpl, ChatTemplateKind::ChatMl, "<|endoftext|>", brief_hi())),
            *rendered);
}

TEST(ChatTemplates, MessageTextReachesTheTemplateUntrimmedAndMarked) {
  const std::string tmpl = "[{{ messages[0].content }}]{{ messages[0].role }}|{{ bos_token }}|{{ enable_thinking }}";
  auto parts = llama::render_chat_template_parts(tmpl, {{{" a <turn|> b ", ChatRole::User}}}, "<s>");
  ASSERT_TRUE(parts) << parts.error().display();
  EXPECT_EQ(llama::join(*parts), "[ a <turn|> b ]user|<s>|False");
  bool found = false;
  for (const auto& p : *parts)
    if (p.text == " a <turn|> b ") found = p.from_message;
  EXPECT_TRUE(found);
  // Also through the real template, which trims.
  auto gemma = llama::render_chat_template_parts(vocab_template("gemma-4"), {{{"x <turn|> y", ChatRole::User}}}, "");
  ASSERT_TRUE(gemma);
  found = false;
  for (const auto& p : *gemma)
    if (p.text.find("x <turn|> y") != std::string::npos) found = p.from_message && p.text == "x <turn|> y";
  EXPECT_TRUE(found);
}

TEST(ChatTemplates, FailuresFallBackToTheBuiltInFormatWithAWarning) {
  struct Case {
    const char* what;
    std::optional<std::string> tmpl;
    ChatTemplateKind kind;
    const char* warning_part;  // null: no warning
  };
  const Case cases[] = {
      {"raises", "{{ raise_exception('roles must alternate') }}", ChatTemplateKind::ChatMl, "roles must alternate"},
      {"does not compile", "{% if %}never closed", ChatTemplateKind::Gemma4, "backend error: chat template: "},
      {"unknown function", "{{ no_such_function() }}", ChatTemplateKind::ChatMl, "backend error: chat template: "},
      {"no template", std::nullopt, ChatTemplateKind::Gemma4, nullptr},
  };
  for (const auto& c : cases) {
    testing::LogCapture log("brindlemark::inference::llama");
    const std::string expected =
        c.kind == ChatTemplateKind::ChatMl ? llama::format_chatml(brief_hi()) : llama::format_gemma4(brief_hi(), "B");
    EXPECT_EQ(llama::join(llama::render_prompt_parts(c.tmpl, c.kind, "B", brief_hi())), expected) << c.what;
    const auto events = log.events();
    if (!c.warning_part) {
      EXPECT_TRUE(events.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(events.size(), 1u) << c.what;
    EXPECT_EQ(events[0].first, spdlog::level::warn);
    EXPECT_NE(events[0].second.find(c.warning_part), std::string::npos) << events[0].second;
    const std::string tail =
        std::string("; using the built-in ") + std::string(chat_template_kind_text(c.kind)) + " format";
    EXPECT_TRUE(events[0].second.ends_with(tail)) << events[0].second;
    EXPECT_TRUE(events[0].second.starts_with("backend error: chat template: ")) << events[0].second;
  }
}

}  // namespace
}  // namespace brindlemark
