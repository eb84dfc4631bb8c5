// A line of transcript, as every speech engine, the transcription worker,
// the store and the prompts see it.
#pragma once

#include <cstdint>
#include <string>

namespace brindlemark {

// Which side a line or a piece of audio belongs to.
enum class Speaker : uint8_t {
  Me = 0,      // the microphone; stored "me"
  Others = 1,  // what the computer plays, or a recording file; stored "others"
};

// A line is identified by (speaker, start_ms). A partial line (is_final
// false) is replaced by a later line with the same identity; an empty text
// withdraws it.
struct TranscriptLine {
  std::string text;
  uint64_t start_ms = 0;
  uint64_t end_ms = 0;
  Speaker speaker = Speaker::Me;
  bool is_final = false;

  friend bool operator==(const TranscriptLine&, const TranscriptLine&) = default;
};

}  // namespace brindlemark
