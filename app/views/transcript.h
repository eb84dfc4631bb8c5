// The transcript of the open meeting: one row per line (start time, the
// speaker on the first line of each run, the wrapped text; partial lines in
// italics and weak colour), in a scroll area that stays at the bottom while
// lines arrive. The text can be selected with the pointer across lines and
// copied with Ctrl+C. Without lines it says why (NoLines).
//
// It reports nothing. Only the rows on screen are laid out; the heights of
// the others are kept from earlier frames, so a 10,000-line meeting costs
// what its visible rows cost.
//
//   card("transcript-card", size, [&](ImVec2) { views::transcript_pane(app.lines, why); });
//   views::transcript_selection_text(lines);   // what Ctrl+C copies
//   views::run_starts(lines);                   // which lines carry a speaker label
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/transcript.h"

namespace brindlemark::views {

// Whether each line starts a speaker run (the first line, and every line
// whose speaker differs from the one before).
std::vector<bool> run_starts(const std::vector<TranscriptLine>& lines);

// What the pane says while the meeting has no lines.
enum class NoLines : uint8_t {
  NotTranscribed,    // "No transcript"
  BeingRecorded,     // "Listening"
  BeingTranscribed,  // a recording file being read: "Transcribing"
  Unreadable,        // its lines are in a damaged file that no longer gives them
  Refused,           // the file refused every line it was given (another run's)
  Reading,           // its lines are being read from the file
};

// `note`, when given, says why a meeting that was not transcribed has no
// lines ("No speech was found in call.m4a.").
// `unsaved`, when given, marks each line the database refused: it is shown
// followed by "not saved".
void transcript_pane(const std::vector<TranscriptLine>& lines, NoLines why, std::string_view note = {},
                     const std::vector<bool>& unsaved = {});

// The text currently selected in the pane (lines joined by line breaks);
// empty without a selection.
std::string transcript_selection_text(const std::vector<TranscriptLine>& lines);

}  // namespace brindlemark::views
