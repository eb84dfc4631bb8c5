// Word-level comparison behind microphone echo suppression: when the
// loudspeakers play the meeting, the microphone hears the others again; a
// microphone line whose words mostly repeat, in order, what the PC audio
// said around the same time is dropped by the worker.
//
//   if (echo::echo_similarity(mic_text, pc_text) >= echo::kEchoThreshold) drop();
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brindlemark::echo {

inline constexpr float kEchoThreshold = 0.6f;

// The fragments between runs of Unicode white space, each reduced to its letters
// and numbers and fully lower-cased; fragments left empty are skipped.
std::vector<std::string> echo_words(std::string_view text);

// Longest common subsequence of the two word lists divided by the number
// of microphone words; 0 when either side has no words. One-sided: a
// microphone line found in order inside a longer PC text scores 1.
float echo_similarity(std::string_view mic_text, std::string_view other_text);

}  // namespace brindlemark::echo
