// The application object: owns the program's state on the GUI thread and
// draws one frame at a time.
//
// The window's run loop creates it once the window exists (App::create) and
// calls frame_update for every frame; it never blocks. Everything slow runs
// on job threads, which get clones of the job sender, of shared flags and of
// model handles, never the App; their results come back as JobMsg values
// that poll_jobs applies here. So the App holds no locks.
//
//   auto app = App::create(cc, options);       // the window's creator
//   app->frame_update(viewport);               // once per frame
//
// Tests build it headless with App::make and an AppEnv whose clock, probes,
// loaders and job spawner they choose.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "app/app_state.h"
#include "app/cli.h"
#include "app/config/config.h"
#include "app/config/draft_keeper.h"
#include "app/jobs/job_msg.h"
#include "app/jobs/job_runner.h"
#include "app/library_queue.h"
#include "app/models/model_set.h"
#include "app/platform/window.h"
#include "app/theme/style.h"
#include "app/views/meeting_list.h"
#include "asr/pipeline/worker.h"
#include "base/thread.h"
#include "core/generation_request.h"
#include "core/prompts.h"
#include "core/transcript.h"
#include "inference/download/download.h"
#include "store/store.h"

namespace brindlemark {

using DownloadFn =
    std::function<Result<void, ModelError>(const download::ModelCatalogEntry&, const std::filesystem::path&,
                                           const std::atomic<bool>&, const download::ProgressFn&)>;

// What the App takes from its surroundings; tests replace any of it.
struct AppEnv {
  std::function<MonoTime()> now;
  std::function<std::optional<live::GpuInfo>()> gpu_probe;
  // The installed memory in bytes, and the kernel's total as the second query.
  std::function<std::optional<uint64_t>()> installed_memory;
  std::function<std::optional<uint64_t>()> total_memory;
  ModelLoaders loaders;
  JobSpawner spawner;
  std::function<void()> repaint;  // called from job threads
  // Fetches one catalogue entry into the models folder (download::download_entry).
  DownloadFn download_entry;
  // The pause between the demo's pretend download steps; none sleeps.
  std::function<void(std::chrono::milliseconds)> demo_pause;
  // The wall clock: meeting dates and kept-audio folder names.
  std::function<std::chrono::system_clock::time_point()> wall_now;
  // The session starters; tests stand in for the sound server and the decoder.
  std::function<Result<RecordingSession, ModelError>(std::shared_ptr<SpeechEngine>, PipelineOptions)> start_live;
  std::function<Result<std::pair<RecordingSession, std::optional<uint64_t>>, ModelError>(
      std::shared_ptr<SpeechEngine>, PipelineOptions, const std::filesystem::path&)>
      start_file;
  // Fonts and styles: a test without a font atlas of its own leaves them out.
  bool install_look = true;
  // The program's window draws its first frames with a quick atlas while
  // the full one is built on a thread of its own.
  bool fonts_in_background = false;
  // For tests of the whole program only: how long the full font set's
  // builder sleeps before it begins, standing in for a slow machine.
  std::chrono::milliseconds font_build_delay{0};
  // Reads the lists, the counts and what titles and summaries take on the
  // window's thread, as it once did: for a benchmark's comparison only.
  bool reads_in_frame = false;
  // Starts the jobs that read the lists and what titles, summaries, the
  // open meeting and the open conversation take (the spawner when none);
  // tests run them as they are asked for, their results still arriving
  // as job messages.
  JobSpawner read_spawner;

  static AppEnv defaults();
};

// Why this run keeps nothing, or nothing new, for as long as that holds.
struct StoreNotice {
  enum class Kind : uint8_t {
    InMemory,  // the file couldn't be opened: the run works in memory
    Damaged,   // the file is damaged: kept as it is, the run works in memory
    ReadOnly,  // the file opened read-only: what it holds shows, nothing new is kept
    DiskFull,  // the disk is full: what the file holds shows, writes wait until it takes them
  };
  Kind kind = Kind::InMemory;
  std::string text;  // the whole explanation, with the file's path
};

// The few words the status bar keeps showing while a notice holds, and
// what the notes card says in place of "Saved on this PC".
std::string_view store_notice_label(const StoreNotice& notice);
// A demo keeps its pretend meetings in memory only; while writes wait for
// the database to take them, the notes card says so.
std::string_view notes_saved_label(const std::optional<StoreNotice>& notice, bool demo = false, bool waiting = false,
                                   bool refused = false);
// The start's word on a settings file that could not be read.
extern const std::string_view kSettingsUnreadText;
// What keeps writes waiting, in a few words ("the disk is full").
std::string waiting_reason(const StoreError& error);
// The status bar's lasting words while writes wait, by what refused them.
std::string waiting_writes_label(const StoreError& error);
// Its words while the writes that waited are written, counting down.
std::string draining_writes_label(size_t writes);
// The close dialog's question.
// The close's question: what waits, each part in words a user knows it by.
std::string close_dialog_text(const std::vector<std::string>& parts, bool one, const std::string& reason);
// Its hover: how much waits, and what happens to it.
std::string waiting_writes_text(size_t writes, size_t lines);
// What a meeting's transcript says of the lines the database refused.
std::string unsaved_lines_text(int64_t count);
// "The summary of "Board review" is ready."
std::string summary_ready_text(std::string_view title);
// What the start says of folder additions a crash or a close cut off.
std::string cut_off_add_text(const std::vector<std::string>& folders);
std::string cut_off_sources_text(const std::vector<std::string>& titles);
// What the transcript says of the stretches of its kept audio that the
// disk refused ("The kept audio has a gap from 02:07 to 05:31, while the
// disk was full.").
std::string audio_gaps_text(const std::vector<std::pair<uint64_t, uint64_t>>& gaps);
// Waiting writes the file refused for good, in words a user knows them by
// ("8 transcript lines of Weekly sync and 1 other change"), and why; the
// meetings named by their titles in `meetings`.
std::string lost_writes_text(const Store::LostWrites& lost, const std::vector<Meeting>& meetings);

class App final : public Application {
 public:
  static std::unique_ptr<App> create(CreationContext& cc, const AppOptions& options);
  static std::unique_ptr<App> make(const AppOptions& options, AppEnv env);
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  void before_frame() override;
  void frame_update(Viewport& viewport) override;
  void hidden_update(Viewport& viewport) override;
  // Said in the data folder's lock, for a second start to tell the user.
  void finishing_hidden(bool finishing) override;
  // The work of a frame that draws nothing (app/frame_update.cpp).
  void upkeep(Viewport& viewport);
  // The window asks to close, and is answered at once: nothing here waits
  // for a write. With nothing waiting to be written it closes. Writes the
  // file takes (a large document written aside, a folder's sources) are
  // written behind a hidden window, which closes once they are in. From
  // the window, while writes wait for the file, the window stays (or comes
  // back) and the close dialog asks; the program then closes itself once
  // the queue is empty or the user chooses to lose what waits. From a
  // signal the writes get up to kSignalRetry behind the hidden window, and
  // what still waits is reported on standard error as the program ends.
  bool close_requested(CloseCause cause) override;
  static constexpr std::chrono::milliseconds kSignalRetry{3000};
  // How long a close during a recording waits for its worker to finish the
  // kept audio's files (it writes what is still on its way first).
  static constexpr std::chrono::milliseconds kKeptAudioWait{2000};

  // Applies every waiting job message, in arrival order, without blocking;
  // with a budget, only until it is spent (one message at least), leaving
  // the rest in order for the next frame: a burst of results (a folder's
  // files, each stored in its own write) spreads over frames. True when
  // messages may still wait.
  bool poll_jobs(std::optional<std::chrono::microseconds> budget = std::nullopt);
  static constexpr std::chrono::microseconds kJobStep{6000};
  // Loads the models from the current settings on a job thread.
  void start_model_load();
  // Runs the writing model on a job thread, or queues the request while the
  // models load.
  void start_generation(JobKey key, GenerationRequest request);
  bool is_pending(const JobKey& key) const;
  // Saves the settings (never in demo mode); a failure shows in the status line.
  // A failed save's message stays on the status line, over the words of
  // later steps, until a save goes through: what is shown as changed is
  // not kept until then.
  void save_config();
  // Hands the question in the ask box, when it changed, to the keeper that
  // writes it into the settings as it is typed.
  void keep_typed_question();
  void set_status(std::string text, StatusKind kind);
  std::optional<std::string> settings_unsaved;
  void reload_segments();
  // Opens the first meeting of the list that is not archived, or none.
  void select_first_unarchived();
  void reload_threads();
  // Stores a finished chat answer under its conversation.
  void save_chat_answer(uint64_t item);
  // Earlier questions and answers of the item's conversation, oldest first.
  static std::vector<ChatExchange> chat_history(const std::vector<ChatItem>& items, uint64_t item);

  // ---- Settings, store and models (dropped in this order after the store) ----
  Config config;
  // The settings as this run last loaded or saved them: a save writes only
  // the keys in which `config` differs from it (another program may have
  // changed the others in the file).
  Config saved_config;
  Config applied_config;
  std::unique_ptr<DraftKeeper> draft_keeper;  // none in demo and tour mode
  std::optional<Store> store;
  ModelSet models;
  std::vector<std::pair<JobKey, GenerationRequest>> queued_generations;

  // ---- Job channel ----
  Sender<JobMsg> job_tx;
  Receiver<JobMsg> job_rx;
  std::shared_ptr<std::atomic<bool>> prefill_busy = std::make_shared<std::atomic<bool>>(false);
  uint64_t jobs_in_flight = 0;

  // ---- Lists and working state ----
  std::set<std::string_view> pretend_downloaded;
  std::optional<live::GpuInfo> gpu;
  std::vector<Meeting> meetings;
  std::string meeting_search;
  views::MeetingFilter meeting_filter;  // the rows meeting_search keeps
  std::vector<TranscriptLine> lines;
  // The selected meeting whose lines are being read (off the window's
  // thread: a meeting of hours holds thousands).
  std::optional<Uuid> lines_reading;
  std::optional<ActiveRecording> recording;
  std::unordered_map<JobKey, std::string, JobKeyHash> pending;
  // When each summary being written was asked for: its card says how long
  // the writing model has been reading before the first words come.
  std::map<Uuid, MonoTime> summary_asked_at;
  std::set<Uuid> summarize_again;
  // Meetings whose recording file is being measured for their date: their
  // transcripts reach the library once the title the date gives is known.
  std::set<Uuid> files_measuring;
  // Live Assistance questions already put to the library during the
  // recording of this meeting, as normalize_question gives them: one the
  // library cannot answer is not asked again while it stays among the last
  // lines.
  std::pair<Uuid, std::set<std::string>> live_questions_asked;
  std::shared_ptr<LevelMeters> meters;
  std::optional<capture::AudioDeviceLists> audio_devices;  // read when the settings page first needs it
  std::vector<ChatItem> chat_turns;
  // The open conversation whose turns are being read (off the window's
  // thread: a conversation may hold thousands).
  std::optional<Uuid> turns_reading;
  // The open conversation's items from its turns as read, after those in
  // hand (questions still being answered, or asked meanwhile).
  void show_turns(const Uuid& thread, std::vector<ChatTurn> turns);
  std::vector<ChatThread> threads;
  uint64_t next_chat_item = 0;
  std::optional<Uuid> open_thread;
  std::string ask_text;
  std::string library_path_text;
  std::optional<SourcePreview> preview;
  std::shared_ptr<FolderWatcher> watcher;
  Status status;
  std::optional<Uuid> rename_thread;
  std::string rename_text;
  std::optional<std::string> error_dialog;
  std::optional<SetupState> setup;
  DownloadState downloads;
  std::optional<TourState> tour;

  // ---- Plain values ----
  // The stats page's counts and the library's sources (most recently added
  // first), as last read. Both grow with the user's data (the word count
  // reads every line), so a job reads them on a connection of its own and
  // the window shows what it read last until the next read reports. A
  // request while a read runs asks for one more once it ends, and reads
  // start at most once per kCountsGap: a stream of changes (a folder added
  // file by file) costs a read a second and one once it ends, not one each.
  StoreStats stats;
  std::vector<LibrarySource> sources;
  static constexpr std::chrono::milliseconds kCountsGap{1000};
  struct CountsReads {
    bool asked = false;  // the first frame asks, if nothing did before
    bool running = false;
    bool again = false;
    bool due = false;           // asked within the gap: a frame starts it once the gap is over
    bool after_writes = false;  // read again once the writes on their way are in
    MonoTime last_start{};
    uint64_t started = 0;
    // The store's counts of changes when the running read began, and the
    // place it reads: a list or count read before the last change to it,
    // or of a store since replaced, is dropped and read again.
    Store::Changes changes;
    std::string place;
    // How many reads counted every line too. A change to the library alone (a folder added file by file, a
    // source removed) leaves every other count as the last full count
    // found it, and the list is kept in step by the change itself: the
    // read after it takes the list only. The store's changes beyond the
    // library, and the place read, as of the last full count applied;
    // none until one is.
    uint64_t counted = 0;
    std::optional<uint64_t> counted_at;
    std::string counted_place;
    // The library's list, and the other counts, were read once: until
    // then the window gives no count of them.
    bool listed = false, counted_known = false;
    // How many full counts were taken in.
    uint64_t taken = 0;
  };
  CountsReads counts_reads;
  void request_counts();
  // The library's count is that of its list as shown.
  void count_from_lists();
  // A meeting's new title on its transcript in the library, in the file and
  // in the list.
  void retitle_meeting_source(const Uuid& meeting, const std::string& title);
  // Starts the read asked for within the gap once it is over; the seconds
  // until then, if it still waits.
  std::optional<double> start_due_counts();
  // The meeting list and the conversations. Their rows grow with the
  // user's data (a meeting's row holds its notes, its Live Enhance text
  // and its summary), so for a file a job reads them on a connection of
  // its own and the window shows them as they arrive, with the writes
  // still on their way added (as for the counts). Until the first read of
  // each reports, the window says it is reading them and gives no count.
  // The window's own changes show at once in the lists in hand; a read
  // that began before one of them keeps the window's version of what it
  // changed. A request while a read runs asks for one more once it ends.
  struct ListsReads {
    bool running = false;
    bool meetings = false, threads = false;  // asked of the read under way
    bool again_meetings = false, again_threads = false;
    bool meetings_known = false, threads_known = false;
    // Asked because another program changed the file: a meeting gone from
    // it was deleted there, which is said.
    bool outside = false;
    Store::Changes changes;
    std::string place;
    // Meetings this run saved or deleted since the read under way began.
    std::set<Uuid> changed;
    // What lands in the file from the read's start on, for the meetings.
    std::shared_ptr<Store::Landing> landing;
    uint64_t started = 0;
  };
  ListsReads lists_reads;
  void request_lists(bool meetings, bool threads);
  // A list read replaces the one shown, but for what the window changed.
  void take_meetings(std::vector<Meeting> list);
  void note_meeting_changed(const Uuid& meeting);
  // The work of the start that waits for the meeting list (the notes of
  // recordings the last run cut off, the meeting opened first) and of the
  // models' arrival (titles, summaries cut off, transcripts owed to the
  // library), run once the lists are known.
  void lists_arrived(bool meetings_first, bool threads_first);
  std::vector<Uuid> start_cut_off;
  std::vector<Uuid> start_files_measured;
  bool models_work_due = false;
  void models_work();
  // Reads on a connection of the job's own (for a file), then goes on on
  // the window's thread with what the read returns; for a store in memory
  // both at once. The window's step is told whether the writes still on
  // their way are to be added to what was read (from the store in use,
  // past the last write the read found): not when the store itself was
  // read (its reads include them), nor when another has taken its place.
  using OffWindowStep = std::function<void(App&, bool add_waiting)>;
  using OffWindowRead = std::function<OffWindowStep(Store& from)>;
  void read_off_window(OffWindowRead read);
  // Those read_off_window started whose step has not come back yet.
  size_t reads_in_flight = 0;
  // Titles from what the read found (auto_title_thread, title_meeting).
  void title_thread_with(const Uuid& thread, std::vector<ChatExchange> exchanges);
  void title_meeting_with(const Uuid& meeting, const std::vector<TranscriptLine>& lines);
  void summarize_with(const Uuid& meeting, std::vector<TranscriptLine> lines);
  // Reads them in the frame instead, as the window once did: for the
  // benchmark's comparison only.
  bool counts_in_frame = false;
  // Never reads them at all: for the benchmark's comparison of a folder's
  // embedding with and without the reads beside it.
  bool counts_off = false;
  // The time each frame gives to writing the writes that waited.
  // This frame's step of the waiting writes ran already (at the end of an
  // intake, to know what its status is to say): the frame takes no other.
  bool write_step_done = false;
  std::optional<std::string> delete_model_request;
  // A models folder chosen while the one in use holds models or kept
  // downloads: the question whether they move with it, until answered.
  struct ModelsFolderChange {
    std::filesystem::path from, to;
    ModelsFolderContents held;
    std::string what;  // "the model Whisper Small and 807 MB of a download begun"
  };
  std::optional<ModelsFolderChange> models_folder_question;
  // A move of the models folder on its job: the folder setting changes
  // when it ends, and no download starts meanwhile.
  struct ModelsMoving {
    std::filesystem::path from, to;
    uint64_t done = 0, total = 0;
  };
  std::optional<ModelsMoving> models_moving;
  bool models_loading = false;
  bool demo = false;
  // Only the placeholder writer is there (none installed, or the chosen one
  // couldn't start), outside demo and tour: nothing a model writes is written,
  // and the user is told why instead. False while the models load.
  bool writer_missing() const { return !demo && !models_loading && !models.real_writer && !models.samples; }
  // The recording named on the command line, until the first models are
  // loaded and it is handed to transcribe_file.
  std::optional<std::filesystem::path> command_line_recording;
  MeetingTab meeting_tab = MeetingTab::Notes;
  bool show_archived_meetings = false;
  std::optional<Uuid> selected_meeting;
  bool focus_ask = false;
  bool focus_search = false;
  bool reindexing = false;
  // The library refresh under way ("Refresh now"): it ends when every job it
  // started has reported, and names the search model only when all of them
  // brought back what they were given.
  struct LibraryRefresh {
    uint64_t serial = 0;  // tags its jobs' results
    size_t waiting = 0;   // jobs still to report
    size_t expected = 0;  // sources given to its jobs
    size_t brought = 0;   // sources stored again, or gone meanwhile
    bool failed = false;
    std::string embedded_with;
    std::optional<Status> failure;  // the first failed job's status
    std::optional<Status> after;    // said at its end when nothing failed
  };
  std::optional<LibraryRefresh> library_refresh;
  // The refresh running under this serial, if it still is.
  LibraryRefresh* refresh_of(uint64_t serial);
  bool consent_requested = false;
  std::optional<Uuid> delete_meeting_request;
  std::optional<Uuid> delete_thread_request;
  // A library Remove and a Stop watching, waiting for their dialog's answer.
  std::optional<Uuid> remove_source_request;
  std::optional<std::filesystem::path> stop_watching_request;
  // A close of the window asked while writes waited, from the ask to the
  // last frame. The program closes by itself only from Asking or Waiting,
  // under the dialog in view, once every waiting write is in the file and
  // none was refused on the way; one refused keeps the window until the
  // user has read why and pressed "Close".
  enum class CloseState : uint8_t {
    Open,     // no close asked, or the one asked was called off
    Asking,   // the dialog asks whether to wait for the writes or lose them
    Waiting,  // "Keep waiting": the dialog stays and says what comes next
    Hidden,   // the writes go on behind a hidden window, which then closes
    Granted,  // the window closes, and the next close request goes through
  };
  struct Closing {
    CloseState state = CloseState::Open;
    bool shown = false;  // the dialog was drawn this frame (another may be above it)
    // Writes the file refused for good since the close was asked.
    size_t lost = 0;
    std::string lost_words;  // what they were and why, as lost_writes_text says
    // Hidden: from a signal, the time after which what still waits is
    // given up; from the window, none (the writes end or meet a refusal).
    std::optional<MonoTime> give_up_at;
    bool hidden = false;  // the window is off the screen
  };
  Closing closing;
  // The close's one decision of the frame, after everything else.
  void decide_close(Viewport& viewport);
  // Closes the window now, whatever still waits.
  void close_now(Viewport& viewport);
  // The user's choice at close: every waiting write is dropped unwritten,
  // and said so in the log; nothing that waited for them runs.
  void lose_waiting_writes();
  // What waits, for the close's question: "2 transcript lines of Board and
  // your notes of Board aren't saved yet (the disk is full)."
  std::string waiting_text(const std::string& reason) const;
  // What waits, as a later start tells that it was lost: "When the program
  // last closed, your notes of Board couldn't be saved or kept anywhere
  // (the disk is full), so they are lost."
  std::string lost_at_close_text(const std::string& reason) const;
  // The writes that still wait as the program ends are kept for the next
  // start (Store::keep_unsaved), or, where nothing takes them, dropped; said
  // on standard error either way.
  void keep_unsaved_at_close();
  // What an earlier ending kept and this run put back (or lost), once.
  void tell_put_back();
  // Whether the run's store keeps nothing past the close (it is in memory,
  // or the file takes nothing), so that waiting for writes gains nothing.
  bool store_lost_at_close() const;
  bool show_archived_threads = false;
  bool real_model_seen = false;
  std::optional<Theme> applied_theme;
  Page page = Page::Meeting;

  // ==== Frame update, recording upkeep, hosts, tour and the actions they use ====
  // (app/frame_update.cpp, transcript_merge.cpp, live_upkeep.cpp, actions/,
  // hosts/, tour/). Kept apart so the job layer above can move on its own.
  MonoTime now() const;
  std::chrono::system_clock::time_point wall_now() const;
  // Runs a job body through the App's spawner (a real thread outside tests).
  void spawn_job(JobBody body);
  void spawn_read(JobBody body);
  void request_repaint_now() const;
  Meeting* find_meeting(const Uuid& id);
  void toggle_recording();
  void start_recording();
  void transcribe_file(const std::filesystem::path& path);
  // Measures each file's own length on a job (below the window's
  // priority) and dates its meeting by it; see apply(FileMeasured).
  void measure_recording_files(std::vector<writes::FileToMeasure> files);
  void choose_file_to_transcribe();
  void request_summary(const Uuid& meeting);
  // A generation not started for want of a writing model: its summary
  // stays unwritten (the card says why), its answer says so.
  void writer_refused(const JobKey& key);
  // From the lines read for it, or else the open meeting's in hand (or, in
  // memory, the store's).
  std::optional<GenerationRequest> build_summary_request(
      const Uuid& meeting, std::optional<std::vector<TranscriptLine>> read = std::nullopt);
  // Whether reads that grow with the data go off the window's thread (the
  // store is a file's).
  bool reads_off_window() const;
  // A meeting's lines read off the window's thread (with those on their
  // way), handed to `then` on it.
  using LinesStep = std::function<void(App&, const Uuid&, std::vector<TranscriptLine>)>;
  void read_lines_then(const Uuid& meeting, LinesStep then);
  void title_meeting(const Uuid& meeting);
  // `refresh`: the serial of the library refresh the job belongs to, or 0.
  void start_indexing(std::shared_ptr<Embedder> search, std::string label, std::vector<IndexItem> items,
                      uint64_t refresh = 0);
  void start_library_add(std::shared_ptr<Embedder> search, std::filesystem::path path, uint64_t refresh = 0);
  // Starts tracking a refresh of `jobs` jobs given `expected` sources in all;
  // its serial tags them.
  uint64_t begin_library_refresh(size_t jobs, size_t expected);
  void add_to_library(const std::filesystem::path& path);
  // "Refresh now": reads what the library holds on a job, then embeds it
  // again (start_indexing, start_library_add).
  void refresh_library();
  // Takes the folder watcher's changes: changed documents are added again,
  // removed ones leave the library. At most kWatchStep of work a frame;
  // true when changes may still wait.
  bool apply_watch_changes();
  void apply_watch_change(const WatchChange& change);
  static constexpr std::chrono::microseconds kWatchStep{4000};
  // Replaces the folder watcher with one over every watched folder (none
  // when no folder is watched).
  // A watch that starts catches up with what the library holds, but for
  // `fresh`, a folder being added whole.
  void respawn_watcher(std::optional<std::filesystem::path> fresh = std::nullopt);
  // A source out of the library (its stored text and search index), and a
  // folder no longer watched (what it added stays); each says so in the
  // status line.
  void remove_source(const Uuid& source);
  void stop_watching(const std::filesystem::path& folder);
  // The files left out below the folder, by location.
  std::vector<std::string> left_out_below(const std::filesystem::path& folder) const;
  // Takes the folder's left-out files back into the library, reading them again.
  void take_back_left_out(const std::filesystem::path& folder);
  // Writes the meeting as Markdown or Word to `path`, replacing the file
  // whole or leaving it untouched, and says so in the status line.
  void export_meeting(const Uuid& meeting, ExportFormat format, const std::filesystem::path& path);
  void ask_question(std::string text, bool live);
  void open_source_preview(const Uuid& source, std::optional<std::string> excerpt);
  // App::open_thread of the actions; the name is taken by the field above.
  void open_conversation(std::optional<Uuid> thread);
  // Titles a conversation from its first real question, then (with a real
  // writing model) asks for a better title; never replaces the user's.
  void auto_title_thread(const Uuid& thread);
  void save_meeting(const Uuid& meeting);
  // Notes the user typed. Notes of megabytes are saved once the typing
  // pauses (or every few seconds while it goes on), not at every key: each
  // save writes all of them. Until then the card says they are not saved.
  void notes_typed(const Uuid& meeting);
  void save_typed_notes(bool now);
  struct TypedNotes {
    MonoTime first, last;
  };
  std::map<Uuid, TypedNotes> typed_notes;
  static constexpr size_t kTypedNotesBytes = size_t(1) << 20;
  static constexpr std::chrono::milliseconds kTypingPause{1000}, kTypingSave{5000};
  void set_archived(const Uuid& meeting, bool archived);
  void delete_meeting(const Uuid& meeting);
  void choose_export_path(const Uuid& meeting, uint8_t format);
  // Shows a native file, folder or save dialog on a job thread; its answer
  // comes back as a DialogResult. Not counted in jobs_in_flight.
  void open_file_dialog(DialogKind kind, std::optional<std::string> default_name, const Uuid& meeting = {});
  void start_downloads(std::vector<const download::ModelCatalogEntry*> entries);
  // The models folder chosen in Settings: taken at once when the folder in
  // use holds nothing of ours, else asked about (models_folder_question).
  void change_models_folder(const std::filesystem::path& chosen);
  // The question's answer: move what is there on a job, or leave it where
  // it is, unused, and say so.
  void answer_models_folder(bool move);
  bool model_available(const download::ModelCatalogEntry& entry) const;
  // The last run's failure, or the note of its cancel ("Download cancelled.
  // 563 MB is kept; …"), for a page that lists these entries: only when it
  // belongs to one of them and that one is still missing.
  std::optional<std::string> download_error_for(std::span<const download::ModelCatalogEntry* const> listed) const;
  std::optional<std::string> download_note_for(std::span<const download::ModelCatalogEntry* const> listed) const;
  // Bytes of a missing entry already on disk, which a download goes on from.
  uint64_t download_kept(const download::ModelCatalogEntry& entry) const;
  static std::vector<TranscriptLine> collect_final_lines(const std::vector<TranscriptLine>& lines);

  // Reads one dropped or watched path into library sources on the library
  // queue's worker.
  LibraryPreparer prepare_library_path;
  // Work a stopped program left undone, taken up by the first model load
  // (the summaries by the first one with a real writing model): the
  // transcripts still owed to the library, and the meetings whose summary
  // was cut off, written one at a time.
  bool pending_library_checked = false;
  bool cut_off_checked = false;
  std::deque<Uuid> cut_off_summaries;
  size_t cut_off_total = 0;
  void add_pending_transcripts();
  void resume_cut_off_summaries();
  void next_cut_off_summary();
  // The one worker that library additions queue through.
  std::shared_ptr<LibraryQueue> library_queue = std::make_shared<LibraryQueue>();
  // Library removals so far, and the count at which each location was last
  // removed: a result queued before its location's removal is not stored.
  uint64_t library_removals = 0;
  std::unordered_map<std::string, uint64_t> removed_locations;
  // Files the user removed from the library below a watched folder, by
  // location: kept out of its catch-ups and rescans until added again or
  // taken back on the folder's card. Read from the store at the start.
  std::set<std::string> left_out_files;
  // Files the library could not take, oldest first, one entry a file: kept
  // (and listed on the Library page) until the user dismisses them, and
  // dropped when the file is added after all or leaves a watched folder.
  std::vector<RefusedFile> refused_files;
  // Folders whose addition to the library began in an earlier run and was
  // cut off by a crash or a close (as the file notes them), and those
  // begun in this one; the Library page offers to finish the former.
  std::vector<std::string> cut_off_adds;
  std::set<std::string> folders_adding;
  // What a start says of earlier runs: folder additions cut off, a file
  // another program replaced.
  void note_earlier_runs();
  void finish_folder_add(const std::string& folder);
  void note_refused(std::vector<RefusedFile> files);
  // The Cancel beside a library addition's progress: the path being read
  // stops before its next file, and what it read is kept.
  void stop_library_add();
  void forget_refused(const std::string& location);
  void take_into_list(std::vector<LibrarySource> taken);
  // A job's sources being stored a frame's share at a time, in their order:
  // a folder of thousands would otherwise hold one frame for the lookups
  // and records of every file. Job messages behind it wait until it ends,
  // so what they do still follows it.
  struct SourcesIntake {
    JobMsg::SourcesAdded msg;
    size_t next = 0;  // the first source not yet stored
    size_t sources_before = 0;
    size_t refused_now = 0;
    size_t stored = 0;
    bool refused = false;
    std::string last_title;
    std::optional<Uuid> last_added;
  };
  std::optional<SourcesIntake> intake;
  // Stores the intake's next sources until `until` (all of them without
  // it), at least one; true once the intake has ended.
  bool continue_intake(std::optional<std::chrono::steady_clock::time_point> until);
  // An intake's share of a frame: the writes it makes are drained by a
  // step of their own in the same frame.
  static constexpr std::chrono::microseconds kIntakeStep{4000};
  void end_intake(SourcesIntake done);
  // Once a run, when the library's list is first known and folders were
  // watched when the run began: the files of the watched folders that are
  // not in the library are read again, and those that still can't be read
  // are listed as refused, as in the run before.
  void find_refused_again();
  bool refused_found_again = false;
  // How often the folder watcher scans (tests shorten it).
  std::chrono::milliseconds watch_interval{std::chrono::seconds(10)};
  // Recordings that were given up on after a stop: their workers may still
  // deliver final lines, which are stored for their meetings.
  std::vector<LateRecording> late_recordings;
  // The assistant panel's width; the user drags its left edge (300 to 560).
  float assist_width = 380;
  // ==== end of the frame-update block ====

  theme::Styles styles;
  // The tag of the newest model load; older loads' results are dropped.
  uint64_t model_load = 0;
  // The database file, and why this run saves nothing (or nothing new) in it.
  std::filesystem::path database_file;
  std::optional<StoreNotice> store_notice;
  // What of the settings file was set aside at start: the models' load,
  // done a moment later, says it again instead of its own news.
  std::optional<Status> settings_notice;
  // The user's database file, opened as its state allows (in memory for the
  // demo, or when it is damaged or cannot be opened at all).
  void open_store();
  // Once an operation finds the database file damaged: leaves the file as it
  // is (a copy set aside), and goes on in memory with this run's meetings,
  // saying so for good. Run after every batch of job messages.
  void check_store();
  // A damaged file the run moved away from: the words of its notice, which
  // the copy and the read of what it still holds complete as they report.
  struct Damage {
    std::string found;        // that it is damaged, and since when
    std::string copy;         // what came of the copy set aside
    std::string salvage;      // what could not be read of it
    bool later = false;       // found during the run, not at its start
    bool reading = false;     // what it still holds is being copied to memory
    std::string memory_name;  // the store in memory a read is still to fill
    // Meetings whose lines the file no longer gives.
    std::set<Uuid> unread_transcripts;
    // Meetings that kept some of their lines: how many the file no longer gives.
    std::map<Uuid, int64_t> lines_lost;
    // The copy set aside in an earlier run that still has the file's size
    // and time, until a job has compared their bytes.
    std::optional<std::filesystem::path> earlier_copy;
    std::string notice() const { return found + copy + salvage; }
  };
  Damage damage;
  // Leaves the damaged file as it is and goes on with a store in memory
  // holding everything of the file that can still be read; its copy is made
  // on a job.
  void move_to_memory(const StoreError& error, bool later);
  // Puts `next` in the current store's place, with the writes that wait.
  void replace_store(Store next);
  void start_damaged_copy();
  void start_damaged_read();
  void start_damage_compare();
  // The whole-file check, on a job at low priority, when the store says it
  // is due; damage it finds goes as damage met later goes.
  void start_whole_check();
  bool whole_check_running = false;
  // Another program replaced or deleted the file at the store's path: this
  // run's file is copied beside it under a dated name on a job, the user
  // is told, and the run goes on with the file now at the path. True while
  // that is under way (or once it was started).
  bool follow_moved_file();
  bool file_moving = false;
  // A library whose pages do not all read (found at open or by a search):
  // everything else is saved as usual; the search leaves out what does not
  // read, which is said once per count; "Refresh now" first makes the file
  // whole again (start_library_repair), then embeds the library anew.
  bool library_damaged() const;
  void note_unreadable_passages(int64_t unreadable);
  void start_library_repair();
  bool library_damage_seen = false;
  bool library_repairing = false;
  // What the repair did, said again once the refresh that follows it ends.
  std::optional<Status> repair_told;
  int64_t unreadable_passages_told = 0;
  // Writes that wait for the database: tried again every few seconds and
  // at close.
  bool writes_waiting() const { return store && store->waiting_writes() > store->waiting_upkeep(); }
  // Of those, writes the file refused for now (a lock, a full disk): not
  // the ones the writer is still taking a moment after they were handed.
  bool writes_held_back() const { return writes_waiting() && store->waiting_error(); }
  void retry_waiting_writes(bool now = false);
  // The status that what the user just did waits in the queue, and will be
  // saved: "{what} is kept here and will be saved when the database can be
  // written."
  void note_kept(const std::string& what, bool plural = false);
  // The meeting's note that the lines of its recording stored before
  // another program swapped the file (to `to_ms`) are only in the kept
  // copy, or lost where none could be kept.
  void note_start_left(const Uuid& meeting, uint64_t to_ms, const Result<std::filesystem::path, std::string>& kept);
  // A word that the library holds a change ("… is in your library now"),
  // said once the change of its source has reached the file; until then the
  // status says it is being saved, or kept while the file takes nothing.
  struct LibraryWord {
    Status said;
    std::variant<Uuid, std::string> source;  // by its id, or every one at a location
    std::string saving, what;  // the status meanwhile; what note_kept names
    bool plural = false;
    bool lost = false;  // a write was refused for good meanwhile, and told
  };
  std::optional<LibraryWord> library_word;
  void say_once_in_library(Status said, std::variant<Uuid, std::string> source, std::string saving, std::string what,
                           bool plural);
  bool library_word_waits() const;
  // Once the queue is empty: what waited for the writes to reach the file.
  void after_waiting_writes();
  // Meetings a start's recovery ended while its write waited.
  std::vector<Uuid> recovery_waiting;
  MonoTime last_write_retry{};
  // While the disk is full: the file is opened for writing again on a job,
  // tried every few seconds once the disk has this much room.
  static constexpr uint64_t kReopenSpace = 1 << 20;
  void reopen_for_writing();
  bool reopening = false;
  MonoTime last_reopen_try{};
  // The file at the path after another program's swap couldn't be opened
  // (a newer schema, a folder, an input/output error): writes wait in
  // memory, unwritten, and the file is tried again as after a full disk.
  bool reopen_moved = false;
  // Another program's changes to the file, looked for every two seconds:
  // the meeting list follows them, and a meeting it deleted is said so.
  void follow_outside_changes();
  MonoTime last_outside_check{};
  bool writes_were_waiting = false;
  // Something read from the file waits for the writes on their way to it
  // (after_waiting_writes): asked again once they are in, however they got
  // there (a wait behind a lock or a moment's write).
  bool after_writes_due = false;
  // Answers and renames handed to the writer and not yet known written: a
  // refusal of theirs is told in their own words (the answer no longer
  // marked saved, the title the file keeps shown again).
  std::set<uint64_t> answers_on_their_way;
  std::set<Uuid> renames_on_their_way;
  // Of a deleted conversation, its items as they stood (with their places),
  // to come back should the file refuse the delete.
  std::map<Uuid, std::vector<std::pair<size_t, ChatItem>>> deletes_on_their_way;
  std::optional<std::string> lost_chat_words(const Store::LostWrites& lost);
  bool writes_lost_in_wait = false;  // the wait under way lost writes: it never ends as "saved"
  // Meetings whose last change the file refused, at once or once its turn
  // came: their notes card says so until a later save of theirs is taken.
  std::set<Uuid> refused_saves;
  // Transcript lines the file refused this run, by meeting: the transcript
  // shows them marked "not saved", and nothing built from a transcript
  // (its summary, its library source) holds them. The selected meeting's
  // count of them is over every run, as the file keeps it.
  std::map<Uuid, std::vector<TranscriptLine>> unsaved_lines;
  int64_t selected_unsaved_lines = 0;
  void note_unsaved_lines(const Uuid& meeting, const std::vector<TranscriptLine>& refused);
  // The stretches of the selected meeting's kept audio that hold silence
  // where the disk refused the sound (from, to, in ms).
  std::vector<std::pair<uint64_t, uint64_t>> selected_audio_gaps;
  // A recording's kept audio went on after the disk refused part of it:
  // the stretch is kept with the meeting and said.
  void note_audio_gap(const Uuid& meeting, const RecordingEvent::AudioGap& gap);
  bool line_unsaved(const Uuid& meeting, const TranscriptLine& line) const;
  // The lines without those the file refused.
  std::vector<TranscriptLine> saved_lines(const Uuid& meeting, std::vector<TranscriptLine> lines) const;
  // Rows the lists left out, as last said in the status line, and the chip
  // that keeps saying so until the user leaves the page it was said on.
  size_t skipped_rows_shown = 0;
  struct SkippedRows {
    Page page = Page::Meeting;
    std::string label;  // the chip's few words
    std::string text;   // its hover: the status line's words
  };
  std::optional<SkippedRows> skipped_rows;
  void note_skipped_rows();

 private:
  App() = default;
  // Whether the last run's stop belongs on a page that lists these entries.
  bool download_stop_shown(std::span<const download::ModelCatalogEntry* const> listed) const;
  // One per job message kind, each beside its area's actions in app/actions/.
  void apply(JobMsg::ModelDownloaded msg);
  void apply(JobMsg::DownloadsFinished msg);
  void apply(JobMsg::GenerationToken msg);
  void apply(JobMsg::GenerationDone msg);
  void apply(JobMsg::QueryEmbedding msg);
  void apply(JobMsg::SourcesAdded msg);
  // One job of the library refresh has reported; the last one ends it.
  void refresh_job_reported();
  void apply(JobMsg::ModelsLoaded msg);
  void apply(JobMsg::DownloadProgress msg);
  void apply(JobMsg::DialogResult msg);
  void apply(JobMsg::SourceRead msg);
  void apply(JobMsg::DamagedCopied msg);
  void apply(JobMsg::DamagedRead msg);
  void apply(JobMsg::DamageCompared msg);
  void apply(JobMsg::StoreReopened msg);
  void apply(JobMsg::FileChecked msg);
  void apply(JobMsg::FileKept msg);
  void apply(JobMsg::CountsRead msg);
  void apply(JobMsg::ListsRead msg);
  void apply(JobMsg::ReadDone msg);
  void apply(JobMsg::LibraryRead msg);
  void apply(JobMsg::LibraryRepaired msg);
  void apply(JobMsg::FileMeasured msg);
  void apply(JobMsg::FileLength msg);
  void apply(JobMsg::ModelsMoveProgress msg);
  void apply(JobMsg::ModelsMoveDone msg);
  // Dates the meeting by its file's measured length (start, end, a date
  // title, the note's "of …"), stored.
  void date_by_file(const JobMsg::FileMeasured& msg);
  void job_answered();
  JobReporter reporter() const;
  // The kinds of a finished generation (app/actions/summaries.cpp).
  void apply_summary_done(const Uuid& meeting, Result<std::string, std::string> result, std::string streamed);
  void apply_title_done(const JobKey& key, Result<std::string, std::string> result, std::string streamed);
  void apply_answer_done(uint64_t item, Result<std::string, std::string> result);

  AppEnv env_;
  struct PendingAtlas;
  std::shared_ptr<PendingAtlas> pending_atlas_;
};

// What the assistant is told about the program's current state, one fact a
// line, for small talk and questions about the program.
std::string app_facts(const App& app);

// The note at the top of a meeting whose recording the program was stopped
// in the middle of (a kill, a crash, a power cut), found at the next start.
inline constexpr std::string_view kCutOffNote =
    "Cut off when the program ended: the transcript keeps every line saved before that, and what was being "
    "transcribed at that moment is lost.";
// Graphics memory in whole GB, halves rounded up.
uint64_t gpu_memory_gb(uint64_t bytes);

}  // namespace brindlemark
