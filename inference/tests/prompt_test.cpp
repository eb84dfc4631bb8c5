// Prompt rendering: the built-in formats, the real Gemma 4 and Qwen3.5 chat
// templates of the pinned llama.cpp vocabularies, and the fallback.
#include "inference/llama/prompt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "base/testing/log_capture.h"
#include "core/prompts.h"
#include "inference/llama/backend.h"
#include "tests/support/tiny_models.h"

namespace fs = std::filesystem;

namespace brindlemark {
namespace {

// The spaces around "Hi" show whether a format trims its messages; the expected texts below have
// none.
std::vector<ChatMessage> brief_hi() { return {{"Be brief.", ChatRole::System}, {" Hi ", ChatRole::User}}; }

// A vocabulary-only GGUF (no weights needed), loaded once per vocabulary:
// the Gemma 4 vocabulary takes seconds to load.
struct Vocabulary {
  // Owns the loaded model. The vocabulary pointer below points into it and is valid for as long as
  // this handle keeps the model.
  llama::ModelHandle model;
  std::string chat_template;
  const llama_vocab* vocab = nullptr;
};

const Vocabulary& vocabulary(const std::string& name) {
  // The cache lives until the program ends. A std::map does not move its entries when others are
  // added, so references returned earlier stay good while further vocabularies are loaded.
  static std::map<std::string, Vocabulary> cache;
  if (auto it = cache.find(name); it != cache.end()) return it->second;
  // The backend is set up before the first model is loaded, as llama.cpp expects.
  llama::backend();
  llama_model_params p = llama_model_default_params();
  p.vocab_only = true;
  Vocabulary v;
  v.model.reset(llama_model_load_from_file(testing::llama_vocab(name).c_str(), p));
  EXPECT_TRUE(v.model) << name;
  // A failed load leaves the template empty and the vocabulary null, and that entry is cached as
  // well. Tests therefore assert on these fields before they use them.
  if (v.model) {
    // Passing null for the name asks for the model's default template. The answer is null when the
    // file has none, and that must not be used to build a string.
    const char* t = llama_model_chat_template(v.model.get(), nullptr);
    v.chat_template = t ? t : "";
    v.vocab = llama_model_get_vocab(v.model.get());
  }
  // Moving the handle passes on ownership and leaves the model where it is in memory, so the
  // vocabulary pointer taken above is still right in the cached entry.
  return cache[name] = std::move(v);
}

const std::string& vocab_template(const std::string& name) { return vocabulary(name).chat_template; }

// Compares with inference/tests/golden/<name>; BM_UPDATE_GOLDEN=1 writes it.
void expect_golden(const std::string& name, const std::string& actual) {
  const fs::path path = fs::path(BM_SOURCE_DIR) / "inference/tests/golden" / name;
  // In update mode the file is written and nothing is compared, so such a run passes whatever the
  // text is. The changed files have to be read before they are kept.
  if (std::getenv("BM_UPDATE_GOLDEN")) {
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  // Binary mode here and in the writer keeps line endings as they are, so the comparison is byte
  // for byte.
  std::ifstream in(path, std::ios::binary);
  // A failed ASSERT leaves this helper but not the test that called it, so a loop over several
  // golden files goes on to the next one.
  ASSERT_TRUE(in) << "missing golden file " << path;
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(actual, ss.str()) << name;
}

TEST(BuiltInFormats, TurnsTrimmedAndOpenedForTheAssistant) {
  // The Gemma format puts the given start text in front, here "B". The ChatML format takes no such
  // argument and begins with its first turn.
  EXPECT_EQ(llama::format_gemma4(brief_hi(), "B"),
            "B<|turn>system\nBe brief.<turn|>\n<|turn>user\nHi<turn|>\n<|turn>model\n");
  EXPECT_EQ(llama::format_chatml(brief_hi()),
            "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n"
            "<|im_start|>assistant\n<think>\n\n</think>\n\n");
  // With no messages, what is left is the opening of the assistant's turn. ChatML includes an
  // empty, already closed thinking block, so the reply starts after it.
  const std::string opening = llama::format_chatml({});
  EXPECT_EQ(opening, "<|im_start|>assistant\n<think>\n\n</think>\n\n");
  // Counted out: 22 bytes for the turn's first line, 9 for the opening think tag with its two
  // newlines and 10 for the closing one.
  EXPECT_EQ(opening.size(), 41u);
  EXPECT_EQ(llama::format_gemma4({}, "<bos>"), "<bos><|turn>model\n");
  // Messages that trim to nothing keep their turns, so the order of roles is the same as in the
  // request.
  const std::vector<ChatMessage> blank = {{" \n\t", ChatRole::User}, {"", ChatRole::Assistant}};
  EXPECT_EQ(llama::format_gemma4(blank, ""), "<|turn>user\n<turn|>\n<|turn>model\n<turn|>\n<|turn>model\n");
  EXPECT_EQ(llama::format_chatml(blank), "<|im_start|>user\n<|im_end|>\n<|im_start|>assistant\n<|im_end|>\n" + opening);
}

TEST(BuiltInFormats, MessageTextIsMarkedAsSuch) {
  const std::vector<ChatMessage> m = {{"say <turn|> now", ChatRole::User}};
  const PromptParts parts = llama::format_gemma4_parts(m, "<bos>");
  // Markup, message and markup again. The start text and the turn's opening share the first part,
  // and the closing joins the model's opening in the last.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_FALSE(parts[0].from_message);
  EXPECT_EQ(parts[1].text, "say <turn|> now");
  // The flag and not the text tells the tokeniser what to do: "<turn|>" occurs in both this part
  // and the next, but here it must remain plain words.
  EXPECT_TRUE(parts[1].from_message);
  EXPECT_EQ(parts[2].text, "<turn|>\n<|turn>model\n");
}

TEST(ChatTemplates, EveryMeetingKindAgainstTheRealGemma4Template) {
  const std::string tmpl = vocab_template("gemma-4");
  ASSERT_FALSE(tmpl.empty());
  // The second line contains a turn marker, so each golden file also records how such text appears
  // in a rendered prompt.
  const std::vector<TranscriptLine> lines = {
      {"Let's pick the launch date.", 0, 2000, Speaker::Me, true},
      {"May works for the <turn|> team.", 2500, 5000, Speaker::Others, true},
  };
  // Each kind has a golden file named after its key. A new kind needs its own file, or the test
  // fails for want of it.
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
  // The real template closes an empty thought channel after opening the model's turn. The built-in
  // Gemma format stops at the opening, so the two prompts differ by that last line.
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
  // Going through the function with the fallback must give the same text as the direct rendering.
  // The built-in format has no part in it while the template works.
  EXPECT_EQ(llama::join(llama::render_prompt_parts(tmpl, ChatTemplateKind::ChatMl, "<|endoftext|>", brief_hi())),
            *rendered);
}

TEST(ChatTemplates, MessageTextReachesTheTemplateUntrimmedAndMarked) {
  // A template made up for this test that prints its inputs without changing them, so the result
  // shows what the renderer passes in.
  const std::string tmpl = "[{{ messages[0].content }}]{{ messages[0].role }}|{{ bos_token }}|{{ enable_thinking }}";
  auto parts = llama::render_chat_template_parts(tmpl, {{{" a <turn|> b ", ChatRole::User}}}, "<s>");
  ASSERT_TRUE(parts) << parts.error().display();
  // The spaces are still there, so trimming is left to the template. The last field shows that
  // thinking is passed as false, and not left undefined.
  EXPECT_EQ(llama::join(*parts), "[ a <turn|> b ]user|<s>|False");
  // Stays false both when no part has exactly this text and when the part is not marked as coming
  // from a message.
  bool found = false;
  for (const auto& p : *parts)
    if (p.text == " a <turn|> b ") found = p.from_message;
  EXPECT_TRUE(found);
  // Also through the real template, which trims.
  auto gemma = llama::render_chat_template_parts(vocab_template("gemma-4"), {{{"x <turn|> y", ChatRole::User}}}, "");
  ASSERT_TRUE(gemma);
  // Cleared so that the result from the first template cannot stand in for this one.
  found = false;
  for (const auto& p : *gemma)
    if (p.text.find("x <turn|> y") != std::string::npos) found = p.from_message && p.text == "x <turn|> y";
  EXPECT_TRUE(found);
}

TEST(ChatTemplates, FailuresFallBackToTheBuiltInFormatWithAWarning) {
  struct Case {
    const char* what;
    // Having no template differs from having a bad one: the built-in format is then the normal
    // choice and nothing is logged.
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
    // The capture is set up inside the loop and before rendering, so each case sees its own
    // warnings and none from the case before.
    testing::LogCapture log("brindlemark::inference::llama");
    const std::string expected =
        c.kind == ChatTemplateKind::ChatMl ? llama::format_chatml(brief_hi()) : llama::format_gemma4(brief_hi(), "B");
    EXPECT_EQ(llama::join(llama::render_prompt_parts(c.tmpl, c.kind, "B", brief_hi())), expected) << c.what;
    const auto events = log.events();
    if (!c.warning_part) {
      EXPECT_TRUE(events.empty()) << c.what;
      continue;
    }
    // One warning for one failed rendering; a second would mean that the failure was reported at
    // two levels.
    ASSERT_EQ(events.size(), 1u) << c.what;
    EXPECT_EQ(events[0].first, spdlog::level::warn);
    EXPECT_NE(events[0].second.find(c.warning_part), std::string::npos) << events[0].second;
    // The end of the warning names the format that was used in place of the template, so the log
    // tells which prompt the model received.
    const std::string tail =
        std::string("; using the built-in ") + std::string(chat_template_kind_text(c.kind)) + " format";
    EXPECT_TRUE(events[0].second.ends_with(tail)) << events[0].second;
    EXPECT_TRUE(events[0].second.starts_with("backend error: chat template: ")) << events[0].second;
  }
}

// Every prompt builder with hostile text in every slot it has, earlier
// answers included, rendered through the real templates and tokenised as
// the writing model does: the prompt holds exactly the control and
// user-defined tokens that it holds with plain text in the same slots, and
// its tokens read back as the rendered text.
TEST(PromptTokens, HostileTextInEverySlotAddsNoSpecialToken) {
  using Build = std::function<GenerationRequest(const std::string&)>;
  // The same text goes to both speakers, since their lines may be laid out differently in a
  // prompt.
  auto lines = [](const std::string& t) {
    return std::vector<TranscriptLine>{{t, 0, 2000, Speaker::Me, true}, {t, 2500, 5000, Speaker::Others, true}};
  };
  // Two hits, so that text after the first one is covered too. The title, the location and the
  // passage each carry the text.
  auto hits = [](const std::string& t) {
    SearchHit h;
    h.source_title = t;
    h.source_location = "/home/me/" + t + ".md";
    h.text = t;
    return std::vector<SearchHit>{h, h};
  };
  // Each builder is a function of one text and puts it in its slots. Called with plain and with
  // hostile words it gives prompts of the same structure, which is what makes their special tokens
  // comparable.
  const std::pair<const char*, Build> builders[] = {
      {"summary",
       [&](const std::string& t) {
         SummaryOptions o;
         o.terms = {t};
         return prompts::summary_prompt(lines(t), t, o);
       }},
      {"live summary",
       [&](const std::string& t) {
         SummaryOptions o;
         o.kind = MeetingKind::Standup;
         o.live = true;
         return prompts::summary_prompt(lines(t), "- " + t, o);
       }},
      {"answer with history",
       [&](const std::string& t) {
         // The first earlier exchange begins with the text itself, while the second has a letter
         // and a space before it, so both the start and the middle of a message are tried.
         return prompts::insert_history(prompts::chat_prompt(t, hits(t), lines(t)), {{t, t}, {"q " + t, "a " + t}});
       }},
      {"live question", [&](const std::string& t) { return prompts::live_question_prompt(t, lines(t)); }},
      {"live assistance", [&](const std::string& t) { return prompts::live_assist_prompt(t, hits(t), lines(t)); }},
      {"meeting title", [&](const std::string& t) { return prompts::meeting_title_prompt(lines(t), t, {t}); }},
      {"thread title",
       [&](const std::string& t) {
         return prompts::thread_title_prompt({{t, t}, {t, t}});
       }},
      {"small talk", [&](const std::string& t) { return prompts::small_talk_prompt(t, t); }},
      {"app question", [&](const std::string& t) { return prompts::app_question_prompt(t, t); }},
  };
  // Both kinds matter: control tokens steer the model, and user-defined ones are also matched
  // whole in a text where ordinary words would be split up.
  constexpr int32_t kSpecial = LLAMA_TOKEN_ATTR_CONTROL | LLAMA_TOKEN_ATTR_USER_DEFINED;
  for (const char* name : {"gemma-4", "qwen35", "qwen2"}) {
    SCOPED_TRACE(name);
    const Vocabulary& v = vocabulary(name);
    ASSERT_TRUE(v.vocab);
    ASSERT_FALSE(v.chat_template.empty());
    // Collected once for each vocabulary and handed to the renderer and the tokeniser, so both
    // work from the same list of special texts.
    const llama::SpecialTexts specials(v.vocab);
    const ChatTemplateKind kind =
        std::string(name).starts_with("qwen") ? ChatTemplateKind::ChatMl : ChatTemplateKind::Gemma4;
    // A vocabulary may have no start token. The start text is then empty, and looking up the null
    // id is avoided.
    const llama_token bos_id = llama_vocab_bos(v.vocab);
    const std::string bos = bos_id == LLAMA_TOKEN_NULL ? "" : llama::token_text(v.vocab, bos_id, true);
    // Every special text of the vocabulary, before, inside and after a
    // thinking block of the Gemma 4 kind, which its template cuts away.
    std::string all;
    for (llama_token t = 0; t < llama_vocab_n_tokens(v.vocab); ++t)
      if (llama_vocab_get_attr(v.vocab, t) & kSpecial) all += std::string(llama_vocab_get_text(v.vocab, t)) + " ";
    // The special texts appear three times: before the thinking block, inside it and after it. The
    // plain words at both ends keep a marker from being the first or last thing in the slot.
    const std::string hostile = "Budget " + all + "<|channel>thought " + all + "<channel|>kept " + all + "end";

    // Fills the caller's token list and returns the joined text of the same parts, so tokens and
    // text can be compared without rendering twice.
    auto render = [&](const GenerationRequest& r, std::vector<llama_token>& tokens) {
      const PromptParts parts = llama::render_prompt_parts(v.chat_template, kind, bos, r.messages, &specials);
      EXPECT_TRUE(llama::tokenize_parts(v.vocab, specials, parts, tokens));
      return llama::join(parts);
    };
    // Keeps the ids in prompt order. Comparing these lists finds a token that was added, lost or
    // moved, where a count could miss a swap.
    auto special_ids = [&](const std::vector<llama_token>& tokens) {
      std::vector<llama_token> out;
      for (llama_token t : tokens)
        if (llama_vocab_get_attr(v.vocab, t) & kSpecial) out.push_back(t);
      return out;
    };
    for (const auto& [what, build] : builders) {
      SCOPED_TRACE(what);
      std::vector<llama_token> plain, tricky;
      render(build("plain words"), plain);
      const GenerationRequest request = build(hostile);
      const std::string text = render(request, tricky);
      // Guards the next comparison: two empty lists would be equal and prove nothing. A rendered
      // prompt has at least its turn markers.
      ASSERT_FALSE(special_ids(plain).empty());
      EXPECT_EQ(special_ids(tricky), special_ids(plain));
      std::string read_back;
      // Special tokens are written out here as well, so the joined pieces cover the whole prompt.
      // A difference would mean that the tokeniser dropped or changed some of the text.
      for (llama_token t : tricky) read_back += llama::token_text(v.vocab, t, true);
      EXPECT_EQ(read_back, text);
      // Nothing of the earlier answers' text was cut away.
      if (std::string_view(what) == "answer with history") {
        EXPECT_NE(text.find("<|channel>thought "), std::string::npos);
      }
    }
  }
}

}  // namespace
}  // namespace brindlemark
