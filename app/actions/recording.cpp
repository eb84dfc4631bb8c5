// Starting and stopping a live recording.
#include <ctime>

#include "app/app.h"
#include "app/names.h"
#include "asr/pipeline/demo.h"
#include "asr/pipeline/starters.h"
#include "base/log.h"
#include "core/prompts.h"

namespace brindlemark {

namespace fs = std::filesystem;

namespace {

LocalDateTime local_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return LocalDateTime{tm.tm_year + 1900, unsigned(tm.tm_mon + 1), unsigned(tm.tm_mday), unsigned(tm.tm_hour),
                       unsigned(tm.tm_min)};
}

}  // namespace

void App::toggle_recording() {
  if (!recording) {
    if (config.consent_ack)
      start_recording();
    else
      consent_requested = true;
    return;
  }
  if (recording->stop_requested_at) return;
  recording->session.stop->store(true);
  recording->stop_requested_at = now();
  set_status("Finishing the transcript…", StatusKind::Info);
}

void App::start_recording() {
  Result<RecordingSession, std::string> session = Err(std::string("no speech model is loaded"));
  if (start_live_session) {
    session = start_live_session();
  } else if (demo) {
    session = live::start_demo_session();
  } else if (models.speech) {
    PipelineOptions options;
    options.terms = prompts::parse_terms(config.terms);
    options.capture = CaptureSettings{config.mic_device, config.playback_device, meters, config.audio_sources};
    auto started = live::start_live_transcription(models.speech, std::move(options));
    if (started)
      session = std::move(*started);
    else
      session = Err(started.error().display());
  }
  if (!session) {
    error_dialog = "Could not start transcribing: " + session.error();
    return;
  }
  Meeting meeting = new_meeting(default_meeting_title(local_now()));
  if (store) {
    if (auto saved = store->save_meeting(meeting); !saved)
      log::get("app")->warn("could not store the new meeting: {}", saved.error().display());
  }
  meetings.insert(meetings.begin(), meeting);
  lines.clear();
  recording.emplace(ActiveRecording{std::move(*session),
                                    RecordingMode{},
                                    now(),
                                    std::nullopt,
                                    std::nullopt,
                                    {},
                                    meeting.id,
                                    0,
                                    demo ? AudioSources::Both : config.audio_sources});
  selected_meeting = meeting.id;
}

}  // namespace brindlemark
