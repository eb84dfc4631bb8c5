// Starting and stopping a live recording.
#include <algorithm>
#include <system_error>

#include "app/app.h"
#include "app/names.h"
#include "asr/pipeline/demo.h"
#include "asr/pipeline/kept_audio.h"
#include "asr/pipeline/starters.h"
#include "base/log.h"
#include "core/prompts.h"

namespace brindlemark {

namespace fs = std::filesystem;

std::chrono::system_clock::time_point App::wall_now() const {
  return env_.wall_now ? env_.wall_now() : std::chrono::system_clock::now();
}

void App::note_audio_gap(const Uuid& meeting, const RecordingEvent::AudioGap& gap) {
  log::get("app")->warn("the kept audio of meeting {} ({}) holds silence from {} to {} ms: the disk refused it",
                        meeting.to_string(), gap.speaker == Speaker::Me ? "me" : "others", gap.from_ms, gap.to_ms);
  // A meeting deleted meanwhile takes its audio's story with it.
  if (!find_meeting(meeting) || !store) return;
  if (auto noted = store->note_audio_gap(meeting, gap.from_ms, gap.to_ms); !noted)
    log::get("app")->error("the gap in the kept audio could not be noted: {}", noted.error().display());
  // Each side's file tells its own, a moment apart: the word names every
  // stretch of the meeting's audio so far, so that none hides another.
  auto gaps = store->audio_gaps(meeting).value_or(std::vector<std::pair<uint64_t, uint64_t>>{});
  if (std::none_of(gaps.begin(), gaps.end(),
                   [&](const auto& g) { return g.first <= gap.from_ms && g.second >= gap.to_ms; })) {
    gaps.emplace_back(gap.from_ms, gap.to_ms);  // not noted: still told
    std::sort(gaps.begin(), gaps.end());
  }
  if (selected_meeting == meeting) selected_audio_gaps = gaps;
  set_status(audio_gaps_text(gaps), StatusKind::Warning);
}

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
  // The consent notice can be accepted after a dropped file has started
  // transcribing; replacing that run would lose its transcript.
  if (recording) {
    set_status("Stop the current recording before you start a new one.", StatusKind::Warning);
    return;
  }
  const auto wall = wall_now();
  const int32_t offset = local_offset_at(wall);

  // The folder is made here, exclusively: two starts in one second (or at
  // one clock time after the clock went back) get folders of their own
  // instead of writing over each other's WAV files.
  std::optional<fs::path> kept;
  std::vector<std::string> not_kept;
  if (config.keep_audio && !demo) {
    if (auto dir = live::create_kept_audio_dir(config.audio_dir, wall)) {
      kept = std::move(*dir);
    } else {
      // The same notices the session gives for files it cannot create.
      const fs::path folder = config.audio_dir / live::kept_audio_dir_name(wall);
      for (const char* name : {"me.wav", "others.wav"})
        not_kept.push_back(live::not_kept_text(folder / name, dir.error()));
    }
  }
  if (meters) meters->reset();

  Result<RecordingSession, ModelError> session = Err(ModelError::unavailable(
      "The speech model isn't loaded: download Whisper small in Settings, then press Start again."));
  if (demo) {
    session = live::start_demo_session();
  } else if (models.speech) {
    PipelineOptions options;
    options.terms = prompts::parse_terms(config.terms);
    options.kept_audio_dir = kept;
    options.capture = CaptureSettings{config.mic_device, config.playback_device, meters, config.audio_sources};
    options.partial_interval = std::chrono::seconds(1);
    options.segmenter = SegmenterSettings::app_values();
    options.echo_filter = true;
    session = env_.start_live ? env_.start_live(models.speech, std::move(options))
                              : live::start_live_transcription(models.speech, std::move(options));
  }
  if (!session) {
    // The error's own words: the kind's prefix is for the log.
    log::get("app")->warn("could not start transcribing: {}", session.error().display());
    error_dialog = "Recording couldn't start. " + session.error().text;
    std::error_code ignored;
    if (kept) fs::remove(*kept, ignored);  // still empty: nothing was recorded into it
    return;
  }

  const UtcTime started = std::chrono::time_point_cast<std::chrono::microseconds>(wall);
  Meeting meeting = new_meeting(short_date_label(started, offset));
  meeting.utc_offset = offset;
  if (store) {
    note_meeting_changed(meeting.id);
    if (auto saved = store->save_meeting(meeting); !saved)
      log::get("app")->warn("could not store the new meeting: {}", saved.error().display());
  }
  open_conversation(std::nullopt);
  if (kept && store) {
    if (auto saved = store->set_audio_path(meeting.id, kept->string()); !saved)
      log::get("app")->warn("could not store where the audio is kept: {}", saved.error().display());
  }
  meetings.insert(meetings.begin(), meeting);
  selected_meeting = meeting.id;
  lines.clear();
  page = Page::Meeting;
  const AudioSources sources = config.audio_sources;
  recording.emplace(ActiveRecording{
      std::move(*session), RecordingMode{}, now(), std::nullopt, std::nullopt, {}, meeting.id, 0, sources, kept});
  log::get("app")->info("recording started: meeting {}, audio kept in {}", meeting.id.to_string(),
                        kept ? kept->string() : std::string("no folder"));
  set_status("Recording: " + std::string(sources_label(sources)) +
                 ". Jot notes as you go; the transcript and summary fill in by themselves.",
             StatusKind::Info);
  for (std::string& text : not_kept) set_status(std::move(text), StatusKind::Warning);
}

}  // namespace brindlemark
