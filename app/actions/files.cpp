// Recording files, native dialogs and their results.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "app/app.h"
#include "app/live_upkeep.h"
#include "app/names.h"
#include "app/platform/dialogs.h"
#include "app/user_text.h"
#include "asr/pipeline/demo.h"
#include "asr/pipeline/starters.h"
#include "audio/decode.h"
#include "base/log.h"
#include "core/prompts.h"
#include "inference/download/catalog.h"
#include "library/export/export.h"

namespace brindlemark {

namespace fs = std::filesystem;

namespace {

// Returns nothing on any failure, which callers take to mean the file can't be reached now. The
// time is cut to whole microseconds here and only here, so a value noted by transcribe_file can
// later be compared for equality with a fresh one in measure_recording_files.
std::optional<UtcTime> file_written_at(const fs::path& path) {
  std::error_code ec;
  const fs::file_time_type t = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  const auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::time_point_cast<std::chrono::microseconds>(sys);
}

// When the file was made, where the file system keeps it: the start of a
// recording its writer is still adding to.
std::optional<UtcTime> file_born_at(const fs::path& path) {
  struct statx sx {};
  // statx can succeed on a file system that keeps no birth time, so the returned mask has to be
  // checked as well as the result; without that a zeroed field would read as 1970.
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME)) return std::nullopt;
  // Nanoseconds are divided down to UtcTime's microseconds: 1,500,999 ns becomes 1,500 µs.
  return UtcTime(std::chrono::seconds(sx.stx_btime.tv_sec)) +
         std::chrono::microseconds(sx.stx_btime.tv_nsec / 1000);
}

std::string dialog_fallback(DialogKind kind) {
  switch (kind) {
    case DialogKind::TranscribeRecording:
      return "Drop the recording on the window instead.";
    case DialogKind::AddFiles:
    case DialogKind::AddFolder:
    case DialogKind::WatchFolder:
      return "Drop it on the window or paste its path on the Library page instead.";
    default:
      break;
  }
  return "Install zenity to choose files here.";
}

}  // namespace

// The engine run is started before any meeting exists, so a refusal or a failed start ends in an
// error dialog and leaves no empty meeting behind. Only after that are the meeting dated, stored,
// listed and selected, and the active recording set up around the run.
void App::transcribe_file(const fs::path& path) {
  if (recording) {
    error_dialog = "Stop the current recording first, then open the recording file again.";
    return;
  }
  std::shared_ptr<SpeechEngine> engine = demo ? std::make_shared<DemoEngine>(demo_script()) : models.speech;
  if (!engine) {
    error_dialog = path_display_name(path) +
                   " can't be transcribed yet: the speech model isn't loaded. Download Whisper small in Settings, "
                   "then open the file again with Transcribe a file… (Ctrl+O).";
    return;
  }
  PipelineOptions options;
  options.terms = prompts::parse_terms(config.terms);
  options.capture = CaptureSettings{std::nullopt, std::nullopt, nullptr, AudioSources::Both};
  options.partial_interval = std::chrono::seconds(1);
  options.segmenter = SegmenterSettings::app_values();
  options.echo_filter = true;
  const std::string file_name = path_display_name(path);
  auto started = env_.start_file ? env_.start_file(engine, std::move(options), path)
                                 : live::start_file_transcription(engine, std::move(options), path);
  if (!started) {
    const ModelError& e = started.error();
    error_dialog =
        "Couldn't transcribe " + file_name + ": " + (e.kind == ModelError::Kind::Unsupported ? e.text : e.display());
    return;
  }

  const auto wall = wall_now();
  const int32_t offset = local_offset_at(wall);
  const UtcTime now_utc = std::chrono::time_point_cast<std::chrono::microseconds>(wall);
  const std::optional<UtcTime> written_at = file_written_at(path);
  // When the write time can't be read, the present moment stands in for it, and the file is
  // neither noted for measuring nor measured below.
  const UtcTime written = written_at.value_or(now_utc);
  // Until the file is read to its end, only its header tells its length;
  // a file that states none (a recording still being written) began when
  // it was made.
  const std::optional<UtcTime> born = written_at ? file_born_at(path) : std::nullopt;
  // A stated length gives the start from the write time. Without one the birth time is used, but
  // only if it isn't later than the write time: a copy made at 14:00 that kept its write time of
  // 10:00 was born after its sound was written, so 10:00 is taken.
  const UtcTime start = started->second          ? start_of_recording(written, *started->second)
                        : born && *born <= written ? *born
                                                   : written;

  // The title is exactly the label of the start time. date_by_file relies on this to tell a title
  // nobody changed from one the user gave.
  Meeting meeting = new_meeting(short_date_label(start, offset));
  meeting.started_at = start;
  meeting.utc_offset = offset;
  if (store) {
    note_meeting_changed(meeting.id);
    if (auto saved = store->save_meeting(meeting); !saved)
      log::get("app")->warn("could not store the new meeting: {}", saved.error().display());
    // Kept until the run has dated the meeting by the file's sound: a run
    // the program's stop cuts short leaves it for the next start to measure.
    if (written_at)
      if (auto kept = store->measure_file_later({meeting.id, path.native(), *written_at}); !kept)
        log::get("app")->warn("could not note the file to measure: {}", kept.error().display());
  }
  open_conversation(std::nullopt);
  meetings.push_back(meeting);
  // Newest first. An old recording may belong far down the list, so the meeting is selected by its
  // id and not by its position.
  std::stable_sort(meetings.begin(), meetings.end(),
                   [](const Meeting& a, const Meeting& b) { return a.started_at > b.started_at; });
  selected_meeting = meeting.id;
  lines.clear();
  page = Page::Meeting;
  meeting_tab = MeetingTab::Transcript;
  set_status(
      "Transcribing " + file_name + ". " +
          (writer_missing() ? std::string(NO_WRITER_SUMMARY) : std::string("The summary is written when it's done.")),
      StatusKind::Info);
  RecordingMode mode;
  // The path stays empty when the write time couldn't be read, the same condition that skips the
  // measuring.
  mode.file = RecordingMode::File{started->second, file_name, 0, std::nullopt, written, written_at ? path : fs::path()};
  mode.file->born_at = born;
  // Set before the measuring job starts, since its answer is accepted only if a recording with
  // this meeting's id is there.
  recording.emplace(ActiveRecording{std::move(started->first),
                                    std::move(mode),
                                    now(),
                                    std::nullopt,
                                    std::nullopt,
                                    {},
                                    meeting.id,
                                    0,
                                    AudioSources::PcOnly});
  // The header may claim any length; the progress counts against the
  // sound the file holds once that is measured.
  if (written_at)
    spawn_job([r = reporter(), id = meeting.id, path] {
      // The flag is never set, so the measuring can't be cancelled and runs until the sound is
      // read or reading fails. A failure reports nothing, and the progress keeps the length the
      // header gave.
      const std::atomic<bool> never{false};
      if (auto length = decode::sound_length_ms(path, never)) r.report(JobMsg{JobMsg::FileLength{id, *length}});
    });
}

void App::apply(JobMsg::FileLength msg) {
  // The answer can arrive after this run has ended or another has begun, so the meeting must
  // match. A length of zero counts as no measurement.
  if (!recording || recording->meeting_id != msg.meeting || !recording->mode.file || msg.length_ms == 0) return;
  recording->mode.file->sound_ms = msg.length_ms;
}

void App::measure_recording_files(std::vector<writes::FileToMeasure> files) {
  if (files.empty()) return;
  // Marked before the job starts, so that add_pending_transcripts passes over these meetings;
  // apply(FileMeasured) takes each mark away and adds the transcript itself when that pass is
  // already over.
  for (const writes::FileToMeasure& f : files) files_measuring.insert(f.meeting);
  spawn_job([r = reporter(), files = std::move(files)] {
    const std::atomic<bool> never{false};
    for (const writes::FileToMeasure& f : files) {
      // The length begins as an error, so a missing or changed file is reported without one.
      JobMsg::FileMeasured msg{f, Err(std::string("not measured"))};
      const fs::path path(f.path);
      if (const std::optional<UtcTime> now = file_written_at(path); !now) {
        msg.missing = true;
      } else if (*now != f.written_at) {
        msg.changed = true;
      } else {
        const auto began = std::chrono::steady_clock::now();
        msg.length = decode::sound_length_ms(path, never);
        if (msg.length)
          log::get("app")->info(
              "measured {}: {} ms of sound, in {} ms", path_display_name(path), *msg.length,
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count());
      }
      r.report(JobMsg{std::move(msg)});
    }
  });
}

void App::apply(JobMsg::FileMeasured msg) {
  const Uuid id = msg.file.meeting;
  files_measuring.erase(id);
  // Dating comes first because it may change the title the transcript is indexed under. It also
  // sorts the list of meetings, so the meeting is looked up only afterwards.
  date_by_file(msg);
  // The transcript waited for the title its date gives; when the first
  // model load's pass over the transcripts owed is still to come, that
  // pass adds it.
  if (!pending_library_checked || !store || store_notice) return;
  const Meeting* m = find_meeting(id);
  auto owed = store->library_pending();
  if (!m || !owed || std::find(owed->begin(), owed->end(), id) == owed->end()) return;
  auto lines = store->segments(id);
  if (!lines || lines->empty()) {
    (void)store->clear_library_pending(id);
    return;
  }
  // The "meeting:" location is what links the stored source to its meeting again: continue_intake
  // parses the id from it, takes the current title and clears the mark of what is owed.
  start_indexing(
      models.search, "the transcript",
      {IndexItem{m->title, "meeting:" + id.to_string(), prompts::transcript_text(*lines), SourceKind::Transcript}});
}

// Redates a meeting by the sound its file really holds. A missing file keeps its note for a later
// start, while a changed or unreadable one, or a meeting since deleted, drops the note, as trying
// again would not help.
void App::date_by_file(const JobMsg::FileMeasured& msg) {
  const Uuid id = msg.file.meeting;
  // Not there now (a drive not mounted): a later start measures it.
  if (msg.missing) return;
  Meeting* m = find_meeting(id);
  if (!m || msg.changed || !msg.length) {
    // With the meeting there and the file unchanged, the only reason left for being here is a
    // failed length, so reading its error is valid.
    if (m && !msg.changed)
      log::get("app")->warn("could not measure {}: {}", path_display_name(fs::path(msg.file.path)), msg.length.error());
    if (store) (void)store->file_measured(id);
    return;
  }
  const uint64_t length = *msg.length;
  const UtcTime start = start_of_recording(msg.file.written_at, length);
  // Taken from the old start and end, so it must be worked out before both are overwritten below.
  const int64_t ran =
      m->ended_at ? std::chrono::duration_cast<std::chrono::milliseconds>(*m->ended_at - m->started_at).count() : 0;
  // What the run covered can't be more than the file holds. A run of 1,800,000 ms over a file of
  // 1,200,000 ms counts as 1,200,000; a negative span, or a meeting with no end, counts as 0.
  const uint64_t covered = std::min<uint64_t>(uint64_t(std::max<int64_t>(ran, 0)), length);
  const int32_t offset = m->utc_offset.value_or(0);
  // Compared while started_at still has the old value. Only a title equal to the old date label is
  // replaced, so one the user typed stays.
  if (m->title == short_date_label(m->started_at, offset)) {
    m->title = short_date_label(start, offset);
    // A transcript already in the library goes by the meeting's title.
    const std::string location = "meeting:" + id.to_string();
    if (store) (void)store->rename_sources_at(location, m->title);
    for (LibrarySource& s : sources)
      if (s.location == location) s.title = m->title;
  }
  // The old wording is copied before it is replaced, to recognise it in the status bar.
  const std::optional<std::string> said = m->outcome;
  m->outcome = stopped_outcome(m->outcome, path_display_name(fs::path(msg.file.path)), covered, length);
  // The status bar still saying the header's claim says the file's length.
  if (said && m->outcome && status.text == *said) set_status(*m->outcome, status.kind);
  m->started_at = start;
  // The end follows the part covered, not the file's length: 20 minutes covered of a 60 minute
  // file end the meeting 20 minutes after its start.
  m->ended_at = start + std::chrono::milliseconds(covered);
  // Sorting moves the meetings about, so m may point to a different one from here on; use the id.
  std::stable_sort(meetings.begin(), meetings.end(),
                   [](const Meeting& a, const Meeting& b) { return a.started_at > b.started_at; });
  // Saved before the note is dropped, so a stop between the two leads to another measuring and not
  // to a lost date.
  save_meeting(id);
  if (store) (void)store->file_measured(id);
}

void App::choose_file_to_transcribe() {
  // transcribe_file checks this again, because a recording may start while the chooser is open.
  if (recording) {
    set_status("Stop the current recording before transcribing a file.", StatusKind::Warning);
    return;
  }
  // Said before the chooser opens, not after a file was picked for nothing.
  if (!demo && !models.speech) {
    error_dialog = models_loading
                       ? "The speech model is still being loaded. Try again in a moment."
                       : "The speech model isn't loaded. Download Whisper small in Settings, then try again.";
    return;
  }
  open_file_dialog(DialogKind::TranscribeRecording, std::nullopt);
}

void App::choose_export_path(const Uuid& id, uint8_t format) {
  const Meeting* m = find_meeting(id);
  if (!m) return;
  // Format 1 is Word and any other value is Markdown. The id travels with the dialog, so the
  // answer still knows its meeting.
  open_file_dialog(format == 1 ? DialogKind::ExportWord : DialogKind::ExportMarkdown, export_file_name(m->title), id);
}

// The dialog waits for the user, so it is shown in a job and its answer comes back as a
// DialogResult message, handled by the apply below. The meeting matters only for exports.
void App::open_file_dialog(DialogKind kind, std::optional<std::string> default_name, const Uuid& meeting) {
  spawn_job([r = reporter(), kind, dialog = platform::file_dialog_for(kind, default_name), meeting] {
    JobMsg::DialogResult result;
    result.kind = kind;
    result.context = meeting.bytes;
    try {
      platform::DialogAnswer answer = platform::show_file_dialog(dialog);
      result.paths = std::move(answer.paths);
      result.unavailable = std::move(answer.unavailable);
    } catch (...) {
      // An exception becomes an ordinary "unavailable" answer, so the user is told of it. Paths
      // already taken over are dropped so they can't pass for a choice.
      result.paths.clear();
      result.unavailable = current_exception_text();
    }
    r.report(JobMsg{std::move(result)});
  });
}

void App::apply(JobMsg::DialogResult msg) {
  if (msg.unavailable) {
    set_status("No file dialog could be shown (" + *msg.unavailable + "). " + dialog_fallback(msg.kind),
               StatusKind::Warning);
    return;
  }
  // No paths and no error means the dialog was closed without a choice, which needs no message.
  // The first path is read just below, so the list must not be empty.
  if (msg.paths.empty()) return;
  const fs::path& chosen = msg.paths.front();
  Uuid meeting;
  meeting.bytes = msg.context;
  switch (msg.kind) {
    case DialogKind::AddFiles:
    case DialogKind::AddFolder:
      // Only adding takes all the paths chosen; the other kinds use the first.
      for (const fs::path& p : msg.paths) add_to_library(p);
      break;
    case DialogKind::WatchFolder: {
      bool watched = false;
      // A folder already watched isn't listed twice, but it is still read into the library again.
      for (const fs::path& w : config.watched_folders) watched = watched || w == chosen;
      if (!watched) {
        config.watched_folders.push_back(chosen);
        save_config();
        respawn_watcher(chosen);  // read whole just below
      }
      add_to_library(chosen);
      break;
    }
    case DialogKind::CustomGguf:
      config.custom_gguf = chosen;
      save_config();
      break;
    case DialogKind::CohereFolder: {
      // Without a checker the folder is refused. The settings change only after the check passes,
      // so a wrong folder leaves the current transcriber as it was.
      Result<void, ModelError> checked = env_.loaders.check_cohere_folder
                                             ? env_.loaders.check_cohere_folder(chosen)
                                             : Err(ModelError::unavailable("The folder can't be checked."));
      if (!checked) {
        const ModelError& e = checked.error();
        set_status(e.kind == ModelError::Kind::ModelUnavailable ? e.text : e.display(), StatusKind::Error);
        break;
      }
      config.cohere_dir = chosen;
      config.transcriber = "cohere-transcribe-03-2026";
      save_config();
      set_status("Cohere Transcribe found. Press Apply and reload models to use it.", StatusKind::Success);
      // The download starts only if the catalog knows the entry and the libraries aren't there
      // yet.
      if (const download::ModelCatalogEntry* cuda = download::catalog_entry("nvidia-cuda-libraries");
          cuda && !model_available(*cuda))
        start_downloads({cuda});
      break;
    }
    case DialogKind::ModelsFolder:
      change_models_folder(chosen);
      break;
    case DialogKind::RecordingsFolder:
      config.audio_dir = chosen;
      save_config();
      break;
    case DialogKind::TranscribeRecording:
      transcribe_file(chosen);
      break;
    case DialogKind::ExportMarkdown:
      // export_meeting looks the meeting up by id again, so one deleted while the dialog was open
      // writes no file.
      export_meeting(meeting, ExportFormat::Markdown, chosen);
      break;
    case DialogKind::ExportWord:
      export_meeting(meeting, ExportFormat::Word, chosen);
      break;
  }
}

}  // namespace brindlemark
