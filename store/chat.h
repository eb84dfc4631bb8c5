// Records of conversations: the threads, their turns and the passages each
// answer cited.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.h"
#include "store/meeting.h"

namespace brindlemark {

// Who set a conversation's title. Stored "first", "auto", "user".
enum class TitleKind : uint8_t {
  First = 0,  // given at creation or taken from the first question
  Auto = 1,   // written by the writing model
  User = 2,   // typed by the user; never replaced automatically
};
std::string_view title_kind_key(TitleKind kind);

struct ChatThread {
  Uuid id;
  std::string title;
  std::optional<Uuid> meeting_id;  // not a reference: survives the meeting's deletion
  UtcTime created_at{};
  UtcTime updated_at{};  // the time of the last turn, else the creation time
  bool archived = false;
  TitleKind title_kind = TitleKind::First;

  friend bool operator==(const ChatThread&, const ChatThread&) = default;
};

// Stored "asked" (in the chat) and "live" (answered during a live meeting).
enum class TurnKind : uint8_t { Asked = 0, Live = 1 };

// One cited passage, numbered as the answer cites it.
struct TurnSource {
  uint64_t n = 0;
  Uuid source_id;
  std::string title;
  std::string excerpt;

  friend bool operator==(const TurnSource&, const TurnSource&) = default;
};

struct ChatTurn {
  std::string question;
  std::string answer;
  std::vector<TurnSource> sources;
  UtcTime created_at{};
  TurnKind kind = TurnKind::Asked;

  friend bool operator==(const ChatTurn&, const ChatTurn&) = default;
};

// The compact JSON a turn's sources are stored as, and its lenient reader:
// text that does not decode gives none.
std::string encode_turn_sources(const std::vector<TurnSource>& sources);
std::optional<std::vector<TurnSource>> decode_turn_sources(std::string_view json);

}  // namespace brindlemark
