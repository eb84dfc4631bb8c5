// Taking in a running recording's events once per frame: lines are merged
// into the App's transcript (one entry per speaker and start, in start
// order; a final line never changes) and every final line is stored at
// once; notices go to the status line.
//
//   RecordingDrain d = merge_recording_events(app);   // App.recording present
//   notes_pause(app);
//   if (d.ended) stop_recording_sequence(app, d.gave_up);
#pragma once

#include <vector>

#include "core/transcript.h"

namespace brindlemark {

class App;

enum class MergeResult { Dropped, Placed, PlacedFinal, Removed };

// Merges one line into `lines`, which are kept in start order.
MergeResult merge_line(std::vector<TranscriptLine>& lines, const TranscriptLine& line);

struct RecordingDrain {
  bool ended = false;
  // Ended only because the stop was asked for more than 10 s ago.
  bool gave_up = false;
};

// Drains the running recording's events, merges and stores the lines, and
// runs the final-line upkeep of a live recording for each final line.
RecordingDrain merge_recording_events(App& app);

// Final lines that recordings given up on still deliver are stored for their
// meetings (and shown when that meeting is open); ended ones are let go.
void drain_late_recordings(App& app);

}  // namespace brindlemark
