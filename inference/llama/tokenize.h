// Text into a writing model's tokens, with message text kept as text.
//
// llama.cpp reads control-token text as control tokens only when asked, but
// it always matches the texts of user-defined tokens, and Gemma 4 marks its
// chat markers ("<|channel>", "<|tool_call>", "<|\"|>", …) that way. Message
// text is therefore cut inside every such text before tokenising, so no
// piece holds one whole.
//
//   llama::SpecialTexts specials(vocab);          // once per model
//   llama::tokenize_message(vocab, specials, document, tokens);
#pragma once

#include <llama.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace brindlemark::llama {

// The texts of a vocabulary's control and user-defined tokens.
class SpecialTexts {
 public:
  SpecialTexts() = default;
  explicit SpecialTexts(const llama_vocab* vocab);

  // Byte offsets, ascending, at which `text` is cut so that no piece
  // holds a special token's text whole.
  std::vector<size_t> cuts(std::string_view text) const;

 private:
  // By first byte, longest first.
  std::array<std::vector<std::string>, 256> by_first_byte_;
};

// Appends the tokens of `text`; control-token text becomes control tokens
// only with `special` set. False when llama.cpp cannot tokenise it.
bool tokenize_text(const llama_vocab* vocab, std::string_view text, bool special, std::vector<llama_token>& out);

// Appends the tokens of message text: no token whose attributes mark it
// control or user-defined comes from it.
bool tokenize_message(const llama_vocab* vocab, const SpecialTexts& specials, std::string_view text,
                      std::vector<llama_token>& out);

}  // namespace brindlemark::llama
