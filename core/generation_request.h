// A request for the writing model: the chat it reads and how much it may
// write. Built on the GUI thread by the prompt builders, then moved to the
// job that runs the model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlemark {

enum class ChatRole : uint8_t { System = 0, User = 1, Assistant = 2 };

// The role's name as a chat template expects it: "system", "user", "assistant".
std::string_view chat_role_name(ChatRole role);

struct ChatMessage {
  std::string content;
  ChatRole role = ChatRole::User;

  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

struct GenerationRequest;
// A request's prompt length in tokens, as the loaded model reads it.
using PromptTokenCounter = std::function<size_t(const GenerationRequest&)>;

struct GenerationRequest {
  // Every builder returns a system message followed by a user message;
  // earlier exchanges, when added, stand between them.
  std::vector<ChatMessage> messages;
  uint32_t max_tokens = 0;
  float temperature = 0.0f;
  // Set by the builders whose material (transcript and notes) can be cut:
  // the same request with its material cut the builder's way until the
  // prompt is at most `limit` tokens as `count` measures them.
  std::function<GenerationRequest(size_t limit, const PromptTokenCounter& count)> fit = nullptr;
};

}  // namespace brindlemark
