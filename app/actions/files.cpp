// Recording files, native dialogs and their results.
#include "app/app.h"
#include "asr/pipeline/demo.h"
#include "asr/pipeline/starters.h"
#include "core/prompts.h"

namespace brindlemark {

namespace fs = std::filesystem;

void App::transcribe_file(const fs::path& path) {
  if (recording) {
    error_dialog = "Stop the current recording first, then open the recording file again.";
    return;
  }
  std::shared_ptr<SpeechEngine> engine = models.speech;
  if (demo && !engine) engine = std::make_shared<DemoEngine>(demo_script());
  if (!engine) {
    error_dialog = "Could not start transcribing: no speech model is loaded. Choose one in Settings, Models.";
    return;
  }
  PipelineOptions options;
  options.terms = prompts::parse_terms(config.terms);
  auto started = live::start_file_transcription(engine, std::move(options), path);
  if (!started) {
    error_dialog = "Could not start transcribing: " + started.error().display();
    return;
  }
  Meeting meeting = new_meeting(path.stem().string());
  if (store) (void)store->save_meeting(meeting);
  meetings.insert(meetings.begin(), meeting);
  lines.clear();
  RecordingMode mode;
  mode.file = RecordingMode::File{started->second, path.filename().string(), 0};
  recording.emplace(ActiveRecording{std::move(started->first),
                                    std::move(mode),
                                    now(),
                                    std::nullopt,
                                    std::nullopt,
                                    {},
                                    meeting.id,
                                    0,
                                    AudioSources::PcOnly});
  selected_meeting = meeting.id;
}

void App::choose_file_to_transcribe() {
  if (recording) {
    set_status("Stop the current recording before transcribing a file.", StatusKind::Warning);
    return;
  }
  // The native file dialog arrives with the dialog jobs; until then a
  // recording is dropped on the window.
}

void App::choose_export_path(const Uuid&, uint8_t) {
  // The save dialog and the exporters come with the export jobs.
}

void App::apply(JobMsg::DialogResult) {
  // Native dialogs are not started yet, so no result arrives.
}

}  // namespace brindlemark
