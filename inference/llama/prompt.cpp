#include "inference/llama/prompt.h"

#include <jinja/lexer.h>
#include <jinja/parser.h>
#include <jinja/runtime.h>
#include <jinja/value.h>

#include <exception>

#include "base/log.h"
#include "base/unicode.h"

namespace brindlemark {

std::string_view chat_template_kind_text(ChatTemplateKind kind) {
  return kind == ChatTemplateKind::ChatMl ? "ChatMl" : "Gemma4";
}

namespace llama {

namespace {

std::string_view gemma_role(ChatRole role) { return role == ChatRole::Assistant ? "model" : chat_role_name(role); }

void add(PromptParts& parts, std::string_view text, bool from_message) {
  if (text.empty()) return;
  if (!parts.empty() && parts.back().from_message == from_message) {
    parts.back().text += text;
    return;
  }
  parts.push_back({std::string(text), from_message});
}

}  // namespace

std::string join(const PromptParts& parts) {
  std::string out;
  for (const auto& p : parts) out += p.text;
  return out;
}

Result<PromptParts, ModelError> render_chat_template_parts(std::string_view tmpl, std::span<const ChatMessage> messages,
                                                           std::string_view bos_token) {
  try {
    jinja::lexer lexer;
    const jinja::lexer_result tokens = lexer.tokenize(std::string(tmpl));
    const jinja::program program = jinja::parse_from_tokens(tokens);

    jinja::context ctx(tokens.source);
    jinja::value_array list = jinja::mk_val<jinja::value_array>();
    for (const auto& m : messages) {
      jinja::value_object message = jinja::mk_val<jinja::value_object>();
      message->insert("role", jinja::mk_val<jinja::value_string>(std::string(chat_role_name(m.role))));
      // Marked as input so that the parts it ends up in are known to be
      // message text, however the template cuts and joins it.
      message->insert("content", jinja::mk_val<jinja::value_string>(jinja::string(m.content, true)));
      list->push_back(message);
    }
    ctx.set_val("messages", list);
    ctx.set_val("add_generation_prompt", jinja::mk_val<jinja::value_bool>(true));
    ctx.set_val("bos_token", jinja::mk_val<jinja::value_string>(std::string(bos_token)));
    ctx.set_val("enable_thinking", jinja::mk_val<jinja::value_bool>(false));

    jinja::runtime runtime(ctx);
    const jinja::value results = runtime.execute(program);
    const jinja::value_string gathered = jinja::runtime::gather_string_parts(results);
    PromptParts parts;
    for (const auto& p : gathered->as_string().parts) add(parts, p.val, p.is_input);
    return parts;
  } catch (const std::exception& e) {
    return Err(ModelError::backend(std::string("chat template: ") + e.what()));
  } catch (...) {
    return Err(ModelError::backend("chat template: unknown error"));
  }
}

Result<std::string, ModelError> render_chat_template(std::string_view tmpl, std::span<const ChatMessage> messages,
                                                     std::string_view bos_token) {
  auto parts = render_chat_template_parts(tmpl, messages, bos_token);
  if (!parts) return Err(parts.error());
  return join(*parts);
}

namespace {

// Both built-in formats: an optional beginning, then per message the turn
// opening, the role, a line feed, the trimmed text and the turn end, then
// the opening of the assistant's turn.
struct TurnFormat {
  std::string_view open, close, reply;
  std::string_view (*role)(ChatRole);
};

PromptParts format_turns(std::span<const ChatMessage> messages, std::string_view start, const TurnFormat& f) {
  PromptParts parts;
  add(parts, start, false);
  for (const auto& m : messages) {
    add(parts, f.open, false);
    add(parts, f.role(m.role), false);
    add(parts, "\n", false);
    add(parts, unicode::trim(m.content), true);
    add(parts, f.close, false);
  }
  add(parts, f.reply, false);
  return parts;
}

}  // namespace

PromptParts format_chatml_parts(std::span<const ChatMessage> messages) {
  return format_turns(
      messages, "", {"<|im_start|>", "<|im_end|>\n", "<|im_start|>assistant\n<think>\n\n</think>\n\n", chat_role_name});
}

PromptParts format_gemma4_parts(std::span<const ChatMessage> messages, std::string_view bos_token) {
  return format_turns(messages, bos_token, {"<|turn>", "<turn|>\n", "<|turn>model\n", gemma_role});
}

std::string format_chatml(std::span<const ChatMessage> messages) { return join(format_chatml_parts(messages)); }

std::string format_gemma4(std::span<const ChatMessage> messages, std::string_view bos_token) {
  return join(format_gemma4_parts(messages, bos_token));
}

PromptParts render_prompt_parts(const std::optional<std::string>& tmpl, ChatTemplateKind kind,
                                std::string_view bos_token, std::span<const ChatMessage> messages) {
  if (tmpl) {
    auto rendered = render_chat_template_parts(*tmpl, messages, bos_token);
    if (rendered) return std::move(*rendered);
    log::get("brindlemark::inference::llama")
        ->warn("{}; using the built-in {} format", rendered.error().display(), chat_template_kind_text(kind));
  }
  return kind == ChatTemplateKind::ChatMl ? format_chatml_parts(messages) : format_gemma4_parts(messages, bos_token);
}

}  // namespace llama

}  // namespace brindlemark
