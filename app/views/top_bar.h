// The window's title row: the mark, the name, the "Demo" chip, the
// recording controls by state (idle, live, stopping, file transcription)
// and the three window buttons at the right edge. The empty bar moves the
// window when dragged and maximises it on a double click.
//
// It fills three one-frame flags (source changed, record pressed,
// "Transcribe a file…" pressed) and applies them after the bar is drawn:
// save the settings, toggle the recording, choose a file.
//
//   panel("top", ..., [&] { views::top_panel(app, viewport, !app.setup); });
//   views::clock_text(3600);                          // "1:00:00"
//   views::file_progress_text(500, 4000);             // "12%"
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "audio/audio_sources.h"

namespace brindlemark {

class App;
class Viewport;

namespace views {

// A duration in whole seconds: "07:05" under an hour, "1:02:09" from then on.
std::string clock_text(uint64_t seconds);
// The share of a file transcribed ("40%", halves to even) when the length is
// known and above zero, else the position as a clock.
std::string file_progress_text(uint64_t done_ms, std::optional<uint64_t> total_ms);
// The label of a source choice ("Mic + PC audio", "Mic only", "PC audio only").
const char* audio_source_label(AudioSources sources);

// The three entries of the source picker (also the settings page's "Record"
// row); true when the value changed.
bool audio_source_choices(AudioSources& value);

void top_panel(App& app, Viewport& viewport, bool recording_controls);

}  // namespace views
}  // namespace brindlemark
