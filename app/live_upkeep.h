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

namespace brindlemark {

class App;

void final_line_upkeep(App& app);
void notes_pause(App& app);
// `gave_up`: the worker did not finish within 10 s of the stop; it keeps
// its events flowing into the store for the meeting (late_recordings).
void stop_recording_sequence(App& app, bool gave_up);

}  // namespace brindlemark
