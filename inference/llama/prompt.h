// Turning a request's chat messages into the prompt text of a writing model:
// the model's own Jinja chat template when it renders, else the built-in
// Gemma 4 or ChatML turn format of the model's kind.
//
// A prompt is kept as parts that remember whether their text came from a
// message, so that tokenising can read control-token text (for example
// "<turn|>") as a control token only where the template or format wrote it.
// A template can lose that mark (the engine keeps it on the last piece of a
// split only), so message text reaches the template with every control and
// user-defined token's text already broken by an invisible cut mark: no
// split, replace or slice of the template can put such a text together
// again, and the marks become part boundaries, never prompt text.
//
//   PromptParts p = llama::render_prompt_parts(tmpl, ChatTemplateKind::Gemma4, "<bos>", messages, &specials);
//   std::string text = llama::join(p);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/generation_request.h"
#include "core/model_error.h"
#include "inference/llama/tokenize.h"

namespace brindlemark {

// The prompt-format family of a writing model, decided once at load.
enum class ChatTemplateKind : uint8_t { Gemma4 = 0, ChatMl = 1 };

// "Gemma4" or "ChatMl", as log messages show the kind.
std::string_view chat_template_kind_text(ChatTemplateKind kind);

// Consecutive parts are tokenised apart: no token spans two of them.
struct PromptPart {
  std::string text;
  bool from_message = false;  // message content: tokenised as plain text
};
using PromptParts = std::vector<PromptPart>;

namespace llama {

std::string join(const PromptParts& parts);

// Renders `tmpl` with messages, add_generation_prompt true, bos_token and
// enable_thinking false. Any failure of the engine (compiling, rendering,
// raise_exception) is ModelError::Backend "chat template: {}". With
// `specials`, the messages' texts are neutralised for the template and the
// cuts end parts of the result.
Result<std::string, ModelError> render_chat_template(std::string_view tmpl, std::span<const ChatMessage> messages,
                                                     std::string_view bos_token);
Result<PromptParts, ModelError> render_chat_template_parts(std::string_view tmpl, std::span<const ChatMessage> messages,
                                                           std::string_view bos_token,
                                                           const SpecialTexts* specials = nullptr);

// `text` with the cut mark put in wherever `specials` cuts it (and any mark
// it held before taken out).
std::string neutralise(std::string_view text, const SpecialTexts& specials);

std::string format_chatml(std::span<const ChatMessage> messages);
std::string format_gemma4(std::span<const ChatMessage> messages, std::string_view bos_token);
PromptParts format_chatml_parts(std::span<const ChatMessage> messages);
PromptParts format_gemma4_parts(std::span<const ChatMessage> messages, std::string_view bos_token);

// The model's template when it renders; otherwise, after a warning when a
// template failed, the built-in format of `kind`. Never fails.
PromptParts render_prompt_parts(const std::optional<std::string>& tmpl, ChatTemplateKind kind,
                                std::string_view bos_token, std::span<const ChatMessage> messages,
                                const SpecialTexts* specials = nullptr);

// The prompt's tokens: control-token text becomes control tokens only in
// parts that did not come from a message. False when llama.cpp cannot
// tokenise a part.
bool tokenize_parts(const llama_vocab* vocab, const SpecialTexts& specials, const PromptParts& parts,
                    std::vector<llama_token>& out);

}  // namespace llama

}  // namespace brindlemark
