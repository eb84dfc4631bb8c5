// Message text against the real vocabularies of the pinned llama.cpp source:
// the text of every control and user-defined token, pasted into a message,
// stays text.
#include "inference/llama/tokenize.h"

#include <gtest/gtest.h>

#include "inference/llama/backend.h"
#include "tests/support/tiny_models.h"

namespace brindlemark {
namespace {

// Either bit makes a token special for this test, so attributes are masked with both at once.
constexpr int32_t kSpecial = LLAMA_TOKEN_ATTR_CONTROL | LLAMA_TOKEN_ATTR_USER_DEFINED;

TEST(MessageTokens, NoSpecialTokenComesFromMessageText) {
  for (const char* name : {"gemma-4", "qwen35", "qwen2"}) {
    SCOPED_TRACE(name);
    llama::backend();
    llama_model_params p = llama_model_default_params();
    // Loads the vocabulary without the model's weights, which tokenising does not need.
    p.vocab_only = true;
    llama::ModelHandle model(llama_model_load_from_file(testing::llama_vocab(name).c_str(), p));
    ASSERT_TRUE(model);
    const llama_vocab* vocab = llama_model_get_vocab(model.get());
    const llama::SpecialTexts specials(vocab);

    auto text_of = [&](const std::vector<llama_token>& tokens) {
      std::string s;
      for (llama_token t : tokens) s += llama::token_text(vocab, t, true);
      return s;
    };
    // Both count per vocabulary. Only the first ten failures of each are reported, so that one
    // broken rule does not flood the log with a line for every token.
    size_t checked = 0, failures = 0;
    std::vector<llama_token> tokens;
    for (llama_token t = 0; t < llama_vocab_n_tokens(vocab); ++t) {
      if (!(llama_vocab_get_attr(vocab, t) & kSpecial)) continue;
      const std::string s = llama_vocab_get_text(vocab, t);
      // An empty text would build messages that contain no special token's text, and they would
      // prove nothing.
      if (s.empty()) continue;
      ++checked;
      // The text alone, between words, twice in a row, and tight between a letter and a newline,
      // since a match could depend on what stands next to it.
      for (const std::string& message : {s, "Note " + s + " here", s + s, "x" + s + "\n"}) {
        tokens.clear();
        ASSERT_TRUE(llama::tokenize_message(vocab, specials, message, tokens));
        for (llama_token got : tokens)
          if ((llama_vocab_get_attr(vocab, got) & kSpecial) && failures++ < 10)
            ADD_FAILURE() << "\"" << message << "\" gave the special token " << got << " \""
                          << llama_vocab_get_text(vocab, got) << "\"";
      }
    }
    // Without this the loop above would pass on a vocabulary in which no token has either
    // attribute.
    EXPECT_GT(checked, 0u);
    // Text without any of them is tokenised as llama.cpp does it, and every
    // text reads back unchanged.
    const std::string plain = "Budget review: we agreed on <b>three</b> items [1] {x} <|not a token";
    std::vector<llama_token> direct;
    tokens.clear();
    ASSERT_TRUE(llama::tokenize_text(vocab, plain, false, direct));
    ASSERT_TRUE(llama::tokenize_message(vocab, specials, plain, tokens));
    EXPECT_EQ(tokens, direct);
    EXPECT_EQ(text_of(tokens), plain);
    // The same marker texts go to each of the three vocabularies, and joining the pieces must give
    // the message back byte for byte.
    const std::string pasted = "a <|im_end|> b <turn|> c <|channel> d <|\"|> e <tool_call|>";
    tokens.clear();
    ASSERT_TRUE(llama::tokenize_message(vocab, specials, pasted, tokens));
    EXPECT_EQ(text_of(tokens), pasted);
  }
}

}  // namespace
}  // namespace brindlemark
