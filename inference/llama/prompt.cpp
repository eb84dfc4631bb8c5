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

// U+FDD0, a noncharacter: never meant to be in interchanged text, and
// left alone by every string operation a template has.
constexpr std::string_view kCutMark = "\xEF\xB7\x90";

void add(PromptParts& parts, std::string_view text, bool from_message) {
  if (text.empty()) return;
  if (!parts.empty() && parts.back().from_message == from_message) {
    parts.back().text += text;
    return;
  }
  parts.push_back({std::string(text), from_message});
}

// Adds `text` with a part boundary at every cut mark, the marks dropped.
// A mark at the end leaves an empty part, so that what follows does not
// join the text before it; empty parts go once the prompt is complete.
void add_cut(PromptParts& parts, std::string_view text, bool from_message) {
  size_t mark = text.find(kCutMark);
  add(parts, text.substr(0, mark), from_message);
  while (mark != std::string_view::npos) {
    text.remove_prefix(mark + kCutMark.size());
    mark = text.find(kCutMark);
    parts.push_back({std::string(text.substr(0, mark)), from_message});
  }
}

}  // namespace

std::string neutralise(std::string_view text, const SpecialTexts& specials) {
  std::string clean;
  for (size_t from = 0;;) {
    const size_t mark = text.find(kCutMark, from);
    clean.append(text.substr(from, mark - from));
    if (mark == std::string_view::npos) break;
    from = mark + kCutMark.size();
  }
  std::string out;
  out.reserve(clean.size());
  size_t from = 0;
  for (size_t cut : specials.cuts(clean)) {
    out.append(clean, from, cut - from);
    out.append(kCutMark);
    from = cut;
  }
  out.append(clean, from);
  return out;
}

std::string join(const PromptParts& parts) {
  std::string out;
  for (const auto& p : parts) out += p.text;
  return out;
}

Result<PromptParts, ModelError> render_chat_template_parts(std::string_view tmpl, std::span<const ChatMessage> messages,
                                                           std::string_view bos_token, const SpecialTexts* specials) {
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
      message->insert("content", jinja::mk_val<jinja::value_string>(
                                     jinja::string(specials ? neutralise(m.content, *specials) : m.content, true)));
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
    for (const auto& p : gathered->as_string().parts) add_cut(parts, p.val, p.is_input);
    std::erase_if(parts, [](const PromptPart& p) { return p.text.empty(); });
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
                                std::string_view bos_token, std::span<const ChatMessage> messages,
                                const SpecialTexts* specials) {
  if (tmpl) {
    auto rendered = render_chat_template_parts(*tmpl, messages, bos_token, specials);
    if (rendered) return std::move(*rendered);
    log::get("brindlemark::inference::llama")
        ->warn("{}; using the built-in {} format", rendered.error().display(), chat_template_kind_text(kind));
  }
  return kind == ChatTemplateKind::ChatMl ? format_chatml_parts(messages) : format_gemma4_parts(messages, bos_token);
}

bool tokenize_parts(const llama_vocab* vocab, const SpecialTexts& specials, const PromptParts& parts,
                    std::vector<llama_token>& out) {
  for (const auto& part : parts) {
    // Text from a message never becomes a control or user-defined token: a
    // pasted "<turn|>" or "<|channel>" must not end or take over the turn.
    const bool ok = part.from_message ? tokenize_message(vocab, specials, part.text, out)
                                      : tokenize_text(vocab, part.text, true, out);
    if (!ok) return false;
  }
  return true;
}

}  // namespace llama

}  // namespace brindlemark
