// The plain records the App keeps besides its settings, store and models:
// the status line, the page, chat items, downloads, the source preview, the
// recording in progress and the screenshot tour.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/config/config.h"
#include "base/uuid.h"
#include "inference/download/catalog.h"
#include "inference/download/progress.h"
#include "store/chat.h"
#include "store/library.h"
#include "store/meeting.h"

#include "asr/pipeline/recording_session.h"
#include "audio/capture.h"
#include "audio/level_meters.h"

namespace brindlemark {

class FolderWatcher;                // provided by the document library
struct WatchChange;                 // provided by the document library
enum class ExportFormat : uint8_t;  // provided by the document library

enum class StatusKind : uint8_t { None = 0, Info = 1, Success = 2, Warning = 3, Error = 4 };

enum class Page : uint8_t { Meeting = 0, Library = 1, Conversations = 2, Stats = 3, Settings = 4 };

// The one-line status message; setting it replaces text and kind together.
struct Status {
  Status() = default;
  Status(std::string t, StatusKind k) : text(std::move(t)), kind(k) {}
  std::string text;
  StatusKind kind = StatusKind::None;
  // The meeting whose summary it announces: a rename retells it.
  std::optional<Uuid> summary_of;
  // The page it sends the user to ("… in Settings, Models"): not shown
  // while that page is open, where it would point at itself.
  std::optional<Page> points_to;
  // What the user reads.
  friend bool operator==(const Status& a, const Status& b) { return a.text == b.text && a.kind == b.kind; }
};
enum class MeetingTab : uint8_t { Notes = 0, Transcript = 1 };

using MonoTime = std::chrono::steady_clock::time_point;

struct RecordingMode {
  // Live when `file` is none.
  struct File {
    std::optional<uint64_t> total_ms;
    std::string file_name;
    uint64_t done_ms = 0;  // only grows
    // How much of the file the run heard, once it tells (just before it ends).
    std::optional<RecordingEvent::FileEnd> end;
    // When the file was last written: a recording read to its end started
    // that long before, by the sound it held (not by what its header says).
    std::optional<UtcTime> written_at;
    // The file itself; empty when the run has none to measure later.
    std::filesystem::path path;
    // The sound the file holds, once measured beside the run: what the
    // progress and a stop count against (a cut is told against the claim).
    std::optional<uint64_t> sound_ms = std::nullopt;
    // When the file was made, where the file system tells.
    std::optional<UtcTime> born_at = std::nullopt;
  };
  std::optional<File> file;
  bool is_live() const { return !file; }
};

// A stretch of a live recording in which one side was not heard (its
// device or the sound server had gone); open while it still is not.
struct UnheardStretch {
  Speaker speaker = Speaker::Me;
  uint64_t from_ms = 0;
  std::optional<uint64_t> to_ms;
  std::string device{};  // one of the side's devices; empty: the whole side
};

struct ActiveRecording {
  RecordingSession session;
  RecordingMode mode;
  MonoTime started_at;
  std::optional<MonoTime> notes_edited_at;
  std::optional<MonoTime> stop_requested_at;
  std::set<SilenceWarning> dismissed_warnings;
  Uuid meeting_id;
  uint64_t finals_since_summary = 0;
  AudioSources sources = AudioSources::Both;
  // Where the recording's audio is kept; none when it is not.
  std::optional<std::filesystem::path> kept_audio = std::nullopt;
  std::vector<UnheardStretch> unheard = {};
  // Where its start is kept when the database file now in use couldn't
  // take it (another program swapped the file): said before every other
  // note of the recording.
  std::string start_kept = {};
};

// A recording given up on ten seconds after its stop: its worker may still
// deliver final lines, which belong to its meeting and are stored.
struct LateRecording {
  Receiver<RecordingEvent> events;
  Uuid meeting_id;
  // Speaker and start of the lines stored when the recording was closed.
  std::set<std::pair<Speaker, uint64_t>> stored;
};

// One question of the open conversation and its answer as shown.
struct ChatItem {
  enum class State : uint8_t { Searching = 0, Writing = 1, Done = 2, Failed = 3 };
  std::string question;
  std::string answer;
  std::vector<TurnSource> sources;
  UtcTime asked_at{};
  uint64_t number = 0;
  std::optional<Uuid> thread;
  State state = State::Searching;
  std::string error;  // when Failed
  bool saved = false;
  TurnKind kind = TurnKind::Asked;
  bool no_sources = false;  // the library search kept no passage
  // The stored turn of a question saved when it was asked, whose answer is
  // stored into it once written.
  std::optional<int64_t> stored_turn = std::nullopt;
};

// The current or last download run; App::start_downloads replaces it whole.
struct DownloadState {
  std::vector<std::string> entries;       // catalogue ids, in the order downloaded
  std::optional<std::string> error_text;  // an entry's failure
  // The run was cancelled: no error, only a note of what is kept.
  bool cancelled = false;
  // The entry the error or the cancel belongs to: the one that failed or
  // was cancelled, else the first one a cancel left undone.
  std::optional<std::string> error_entry;
  // Set by the pages' Cancel; each run has its own, so an old cancel never
  // reaches a new run.
  std::shared_ptr<std::atomic<bool>> cancel_flag = std::make_shared<std::atomic<bool>>(false);
  // Bytes done and total of each entry's current file, by catalogue id.
  std::map<std::string, std::pair<uint64_t, uint64_t>> file_progress;
  // The newest report of each entry, for the pages' "x of y" lines.
  std::map<std::string, download::DownloadProgress> last_report;
  std::set<std::string> finished;  // entries of this run that succeeded
  bool downloading = false;
};

struct SourcePreview {
  LibrarySource source;
  std::string text;
  std::optional<std::string> excerpt;
  // A document stored without its text is being read from its file again.
  bool reading = false;
};

struct TourStep {
  bool dark = false;
  unsigned scene = 0;
};

struct TourState {
  std::filesystem::path folder;
  std::vector<TourStep> steps;  // light scenes 0 to 13, then dark scenes 0 to 13
  size_t next = 0;
  // ---- Stepping through the scenes (app/tour/) ----
  std::optional<MonoTime> scene_started_at;  // none: the current scene is not set up yet
  bool shot_requested = false;
  std::optional<Uuid> meeting;  // the first sample meeting
  std::optional<Uuid> thread;   // the sample conversation the chat panel shows
  std::optional<SilenceWarning> forced_warning;

  static TourState for_folder(std::filesystem::path folder);
};

}  // namespace brindlemark
