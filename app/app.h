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
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/app_state.h"
#include "app/cli.h"
#include "app/config/config.h"
#include "app/jobs/job_msg.h"
#include "app/jobs/job_runner.h"
#include "app/models/model_set.h"
#include "app/platform/window.h"
#include "app/theme/style.h"
#include "core/generation_request.h"
#include "core/transcript.h"
#include "store/store.h"

namespace brindlemark {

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
  // Fonts and styles: a test without a font atlas of its own leaves them out.
  bool install_look = true;

  static AppEnv defaults();
};

class App final : public Application {
 public:
  static std::unique_ptr<App> create(CreationContext& cc, const AppOptions& options);
  static std::unique_ptr<App> make(const AppOptions& options, AppEnv env);
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  void frame_update(Viewport& viewport) override;

  // Applies every waiting job message, in arrival order, without blocking.
  void poll_jobs();
  // Loads the models from the current settings on a job thread.
  void start_model_load();
  // Runs the writing model on a job thread, or queues the request while the
  // models load.
  void start_generation(JobKey key, GenerationRequest request);
  bool is_pending(const JobKey& key) const;
  // Saves the settings (never in demo mode); a failure shows in the status line.
  void save_config();
  void set_status(std::string text, StatusKind kind);
  void reload_segments();
  void reload_threads();
  // Stores a finished chat answer under its conversation.
  void save_chat_answer(uint64_t item);
  // Earlier questions and answers of the item's conversation, oldest first.
  static std::vector<std::pair<std::string, std::string>> chat_history(const std::vector<ChatItem>& items,
                                                                       uint64_t item);

  // ---- Settings, store and models (dropped in this order after the store) ----
  Config config;
  Config applied_config;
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
  std::vector<TranscriptLine> lines;
  std::optional<ActiveRecording> recording;
  std::unordered_map<JobKey, std::string, JobKeyHash> pending;
  std::set<Uuid> summarize_again;
  std::shared_ptr<LevelMeters> meters;
  std::optional<capture::AudioDeviceLists> audio_devices;  // read when the settings page first needs it
  std::vector<ChatItem> chat_turns;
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
  StoreStats stats;
  std::optional<std::string> delete_model_request;
  bool models_loading = false;
  bool demo = false;
  MeetingTab meeting_tab = MeetingTab::Notes;
  bool show_archived_meetings = false;
  std::optional<Uuid> selected_meeting;
  bool focus_ask = false;
  bool focus_search = false;
  bool reindexing = false;
  bool consent_requested = false;
  std::optional<Uuid> delete_meeting_request;
  std::optional<Uuid> delete_thread_request;
  bool show_archived_threads = false;
  bool real_model_seen = false;
  std::optional<Theme> applied_theme;
  Page page = Page::Meeting;

  theme::Styles styles;
  // The tag of the newest model load; older loads' results are dropped.
  uint64_t model_load = 0;
  // The database could not be opened and this run works in memory.
  std::optional<Status> database_warning;

 private:
  App() = default;
  void apply(JobMsg::ModelsLoaded msg);
  void apply(JobMsg::GenerationToken msg);
  void apply(JobMsg::GenerationDone msg);
  void job_answered();
  JobReporter reporter() const;

  AppEnv env_;
};

}  // namespace brindlemark
