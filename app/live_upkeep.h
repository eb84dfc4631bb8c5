// Keeping a live meeting going and finishing a recording: the live summary
// every N final lines (with a prefill of the writing model in between),
// answers to questions the other side asks, the summary after a pause in
// note-taking, and the stop sequence that completes and stores the
// transcript and asks for the summary, the title and the library entry.
//
//   for each final line placed live:  final_line_upkeep(app);
//   once per frame:                   notes_pause(app);
//   when the recording ended:         stop_recording_sequence(app, gave_up);
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/app_state.h"

namespace brindlemark {

class App;

// What a recording file's run covered and how the meeting and the status
// say it. A file that ends before its stated length, or a run stopped on
// request, lasts as long as the audio heard; a run without speech says so.
struct FileOutcome {
  uint64_t length_ms = 0;
  // Shown on the meeting; none for a whole file of one sound with speech in it.
  std::optional<std::string> note;
  Status status;
  // The run read the file to its end (whole, cut off or damaged), so
  // `length_ms` is the file's own length.
  bool whole_read = false;
  // The run read all there was of a file another program is still writing.
  bool growing = false;
};
FileOutcome file_outcome(const RecordingMode::File& file, bool stop_requested, bool heard_speech);

// A stopped run's outcome once the file's own length is known: the note's
// "stopped at … of …" names that length in place of the header's claim; a
// run that ended with the program (no note) gets one saying so when it
// covered less than the file. Other notes stay as they are.
std::optional<std::string> stopped_outcome(const std::optional<std::string>& note, const std::string& file_name,
                                           uint64_t covered_ms, uint64_t length_ms);

// When a recording of `length_ms` last written at `written` began. A
// length longer than the time since 1970 is a damaged claim: the file's
// own time is kept.
UtcTime start_of_recording(UtcTime written, uint64_t length_ms);
// When the file was last written, as its run last saw it.
std::optional<UtcTime> file_last_written(const RecordingMode::File& f);

// What the meeting says of the stretches its sides were not heard:
// "Your microphone wasn't heard from 00:12 to 00:47." An open stretch runs
// "to the end"; none gives an empty text.
std::string unheard_note(const std::vector<UnheardStretch>& stretches);
// A side stopped or started being heard: the meeting's note says so at
// once, so that it is kept even when the program ends before the stop.
void side_heard(App& app, const RecordingEvent::Heard& change);

void final_line_upkeep(App& app);
void notes_pause(App& app);
// `gave_up`: the worker did not finish within 10 s of the stop; it keeps
// its events flowing into the store for the meeting (late_recordings).
void stop_recording_sequence(App& app, bool gave_up);

}  // namespace brindlemark
