#include "app/app.h"

#include <imgui.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/config/settings_file.h"
#include "app/jobs/jobs.h"
#include "app/platform/window.h"
#include "app/theme/fonts.h"
#include "app/tour/tour.h"
#include "asr/pipeline/kept_audio.h"
#include "base/log.h"
#include "base/platform/cpu_budget.h"
#include "base/platform/system.h"
#include "base/unicode.h"
#include "library/watcher.h"

namespace brindlemark {

namespace fs = std::filesystem;

TourState TourState::for_folder(fs::path folder) {
  TourState t;
  t.folder = std::move(folder);
  for (bool dark : {false, true})
    for (unsigned scene = 0; scene < 14; ++scene) t.steps.push_back({dark, scene});
  return t;
}

AppEnv AppEnv::defaults() {
  AppEnv env;
  env.now = [] { return std::chrono::steady_clock::now(); };
  env.wall_now = [] { return std::chrono::system_clock::now(); };
  env.gpu_probe = [] { return live::query_nvidia_gpu(); };
  env.installed_memory = [] { return platform::installed_memory_bytes(); };
  env.total_memory = []() -> std::optional<uint64_t> {
    struct sysinfo info {};
    if (sysinfo(&info) != 0) return std::nullopt;
    return uint64_t(info.totalram) * info.mem_unit;
  };
  env.loaders = ModelLoaders::defaults();
  env.spawner = thread_spawner();
  env.repaint = [] { request_repaint(); };
  // For tests of the whole program only: a loopback model hub and the
  // certificate it is trusted by. Only https is taken, and certificates
  // are checked all the same.
  download::ConnectionSettings connection;
  if (const char* hub = std::getenv("BRINDLEMARK_TEST_HUB"); hub && *hub) connection.hub_base = hub;
  if (const char* ca = std::getenv("BRINDLEMARK_TEST_CA_FILE"); ca && *ca) connection.ca_file = ca;
  if (const char* delay = std::getenv("BRINDLEMARK_TEST_FONT_DELAY_MS"); delay && *delay)
    env.font_build_delay = std::chrono::milliseconds(std::strtoul(delay, nullptr, 10));
  // "SECONDS:BYTES": the low-speed rule's window and least speed, so that
  // a trickling loopback hub is cut off within seconds, not a minute.
  if (const char* slow = std::getenv("BRINDLEMARK_TEST_LOW_SPEED"); slow && *slow) {
    unsigned long seconds = 0, bytes = 0;
    if (std::sscanf(slow, "%lu:%lu", &seconds, &bytes) == 2 && seconds > 0) {
      connection.stall_limit = std::chrono::seconds(seconds);
      connection.low_speed = bytes;
    }
  }
  env.download_entry = [connection](const download::ModelCatalogEntry& e, const std::filesystem::path& models,
                                    const std::atomic<bool>& cancel, const download::ProgressFn& progress) {
    return download::download_entry(e, models, cancel, progress, connection);
  };
  return env;
}

std::unique_ptr<App> App::create(CreationContext&, const AppOptions& options) {
  AppEnv env = AppEnv::defaults();
  env.fonts_in_background = true;
  return make(options, std::move(env));
}

namespace {

// Whether the atlas in use was rasterised at the window's scale now.
bool atlas_fits_the_scale() {
  return std::fabs(theme::atlas_scale(*ImGui::GetIO().Fonts) - display_scale()) < 0.01f;
}

}  // namespace

struct App::PendingAtlas {
  std::mutex mu;
  ImFontAtlas* atlas = nullptr;  // made with IM_NEW; taken by before_frame
  float scale = 1.0f;            // what it is rasterised at
  bool begun = false;
  bool first_frame_begun = false;
  ~PendingAtlas() {
    if (atlas) IM_DELETE(atlas);
  }

  static void begin(App& a) {
    a.pending_atlas_->begun = true;
    a.pending_atlas_->scale = display_scale();
    // Detached: the set holds nothing of the user's, so a close never waits
    // for it; a build still going then ends with the process.
    auto started = spawn_detached("font-atlas",
                                  [slot = a.pending_atlas_, repaint = a.env_.repaint, delay = a.env_.font_build_delay,
                                   scale = a.pending_atlas_->scale] {
                                    cpu::enter_background();
                                    if (delay.count() > 0) std::this_thread::sleep_for(delay);
                                    ImFontAtlas* atlas = IM_NEW(ImFontAtlas)();
                                    theme::install_fonts(*atlas, theme::find_fallback_faces(),
                                                         theme::GlyphSet::Full, scale);
                                    {
                                      std::lock_guard lock(slot->mu);
                                      slot->atlas = atlas;
                                    }
                                    if (repaint) repaint();
                                  });
    if (!started) {
      log::get("app")->warn("the fonts stay at their quick set: {}", started.error());
      a.pending_atlas_.reset();
    }
  }
};

void App::before_frame() {
  // Text met characters the atlas lacks, or the window's scale changed: an
  // atlas that has them, at the scale, is built as the first full one was,
  // and swapped in when done; until then the last one is drawn at the new
  // scale. (An atlas made on the window's thread, as tests make it, stays
  // as it is.)
  if (!pending_atlas_ && env_.install_look && env_.fonts_in_background &&
      (theme::glyphs_wanted() || !atlas_fits_the_scale())) {
    pending_atlas_ = std::make_shared<PendingAtlas>();
    pending_atlas_->first_frame_begun = true;
  }
  if (!pending_atlas_) return;
  if (!pending_atlas_->begun) {
    // Begun once the first frame is on screen: its thread would otherwise
    // compete with that frame for the processor.
    if (!std::exchange(pending_atlas_->first_frame_begun, true)) return;
    PendingAtlas::begin(*this);
    return;
  }
  ImFontAtlas* ready = nullptr;
  {
    std::lock_guard lock(pending_atlas_->mu);
    ready = std::exchange(pending_atlas_->atlas, nullptr);
  }
  if (!ready) return;
  if (std::fabs(pending_atlas_->scale - display_scale()) >= 0.01f) {
    // The scale changed again while it was built: one at the new scale follows.
    IM_DELETE(ready);
    pending_atlas_ = std::make_shared<PendingAtlas>();
    pending_atlas_->first_frame_begun = true;
    return;
  }
  const auto swap_began = std::chrono::steady_clock::now();
  const int width = ready->TexWidth, height = ready->TexHeight;
  replace_font_atlas(ready);
  pending_atlas_.reset();
  log::get("app")->debug(
      "a new font set ({}x{} texture) replaced the last one in {:.1f} ms of the frame", width, height,
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - swap_began).count());
  // Stock widgets hold the default font by pointer: point it into the new atlas.
  ImGui::GetIO().FontDefault = theme::font(theme::text_style(theme::TextStyle::Body)).font;
}

std::unique_ptr<App> App::make(const AppOptions& options, AppEnv env) {
  std::unique_ptr<App> app(new App());
  App& a = *app;
  a.env_ = std::move(env);
  a.demo = options.demo;
  a.counts_in_frame = a.env_.reads_in_frame;

  // 1. Look: fonts, then the light and the dark style; the first frame
  // applies the theme the settings ask for.
  if (a.env_.install_look && a.env_.fonts_in_background) {
    // Most of the start-up time is rasterising fonts: the first frames use
    // the quick set (begun, when the program's entry did so, while the
    // window was being made), the full atlas replaces it when its thread
    // (begun by before_frame) is done.
    ImFontAtlas* early = theme::take_quick_atlas();
    if (early && std::fabs(theme::atlas_scale(*early) - display_scale()) >= 0.01f) {
      // Begun for another scale than the window opened at.
      IM_DELETE(early);
      early = nullptr;
    }
    if (early) {
      ImGuiIO& io = ImGui::GetIO();
      IM_DELETE(io.Fonts);
      io.Fonts = early;
    } else {
      theme::install_fonts(*ImGui::GetIO().Fonts, {}, theme::GlyphSet::Quick, display_scale());
    }
    a.styles = theme::build_styles();
    theme::use_style(a.styles, true);
    a.pending_atlas_ = std::make_shared<PendingAtlas>();
  } else if (a.env_.install_look) {
    theme::install_fonts(*ImGui::GetIO().Fonts, theme::find_fallback_faces(), theme::GlyphSet::Full,
                         display_scale());
    a.styles = theme::build_styles();
    theme::use_style(a.styles, true);
  }

  // 2. Settings, in every mode; a demo summarises often and never saves.
  bool settings_rejected = false;
  std::vector<std::string> settings_not_understood;
  std::string settings_unusable;
  a.config = Config::load(settings_rejected, &settings_not_understood, &settings_unusable);
  a.saved_config = a.config;
  if (a.demo) a.config.live_enhance_every = 3;
  // Folders watched in an earlier run may hold files it refused.
  a.refused_found_again = a.config.watched_folders.empty();
  // The question typed but not sent when the program last closed.
  if (!a.demo && !options.tour_folder) {
    a.ask_text = a.config.ask_draft;
    a.draft_keeper = std::make_unique<DraftKeeper>(a.config.ask_draft);
  }

  // 3. Database.
  a.open_store();
  // Said once (the store's notice keeps its chip); saving the defaults now
  // sets the old file aside under the name the message gives.
  if (settings_rejected && !a.demo) {
    a.status = Status{std::string(kSettingsUnreadText), StatusKind::Warning};
    a.settings_notice = a.status;
    a.save_config();
  } else if (!settings_unusable.empty() && !a.demo) {
    a.status = Status{unusable_settings_text(settings_unusable), StatusKind::Warning};
    a.settings_notice = a.status;
  } else if (!settings_not_understood.empty() && !a.demo) {
    a.status = Status{not_understood_text(settings_not_understood), StatusKind::Warning};
    a.settings_notice = a.status;
  }

  // Recordings the program ended in the middle of keep their sound, but
  // most players read none of it until the WAV headers state its size.
  if (!a.demo) {
    if (auto unfinished = a.store->unfinished_audio_paths())
      for (const std::string& folder : *unfinished) live::complete_kept_audio(folder);
    if (!a.config.audio_dir.empty()) live::complete_all_kept_audio(a.config.audio_dir);
  }
  // Their meetings end where their kept audio or their last stored line
  // ends, so the list and the page show how long they ran instead of an
  // open end; their
  // transcripts are marked for the library, which the first model load
  // (of this run or, after another stop, a later one) adds them to.
  // A file that takes no writes now (a full disk) keeps the ends waiting,
  // with the chip saying so; the list shows them once they are written.
  std::vector<Uuid> cut_off;
  if (!a.demo) {
    if (auto ended = a.store->end_unfinished_meetings(
            [](const std::string& folder) { return live::kept_audio_ms(folder); });
        !ended)
      log::get("app")->warn("could not end the meetings of interrupted recordings: {}", ended.error().display());
    else {
      cut_off = std::move(*ended);
      if (a.store->waiting_writes() > 0) {
        a.recovery_waiting = cut_off;
        a.after_writes_due = true;
      }
    }
  }

  // 4. Damage the start's own reads met is told as found at the start.
  if (!a.demo && a.store->damage() && !a.store_notice) a.move_to_memory(*a.store->damage(), false);
  a.note_earlier_runs();
  // The recordings ended that way get their note once the list is read
  // (lists_arrived).
  a.start_cut_off = std::move(cut_off);
  if (!a.start_cut_off.empty())
    if (auto measured = a.store->files_to_measure())
      for (const writes::FileToMeasure& f : *measured) a.start_files_measured.push_back(f.meeting);

  // 5. Graphics card.
  a.gpu = a.env_.gpu_probe ? a.env_.gpu_probe() : std::nullopt;

  // 6. First-run setup (always in demo mode).
  if (a.demo || !a.config.setup_done) {
    uint32_t ram = installed_memory_gib(a.env_.installed_memory ? a.env_.installed_memory() : std::nullopt,
                                        a.env_.total_memory ? a.env_.total_memory() : std::nullopt);
    a.setup = recommend_setup(ram, a.gpu);
    if (!a.demo) {
      a.setup->set_speech = a.config.setup_speech;
      prefer_kept_downloads(*a.setup, a.config.models_dir);
    }
  }

  // 7. The rest of the record.
  a.applied_config = a.config;
  a.models = placeholder_models();
  JobChannel ch = make_job_channel();
  a.job_tx = std::move(ch.tx);
  a.job_rx = std::move(ch.rx);
  a.start_damaged_read();
  a.start_damage_compare();
  a.start_whole_check();
  a.meters = std::make_shared<LevelMeters>();
  if (options.tour_folder) a.tour = TourState::for_folder(*options.tour_folder);

  // 8. The lists, on a job for a file: the first meeting that is not
  // archived opens once they are read, with its lines.
  a.request_lists(true, true);

  // 9. Tour mode: the sample meetings, sources and conversations.
  if (a.tour) fill_sample_data(a);

  // Recording files whose transcription stopped before their end (in an
  // earlier run, or as the program stopped) are measured for their dates.
  if (!a.demo && !a.tour)
    if (auto files = a.store->files_to_measure(); files) a.measure_recording_files(std::move(*files));

  // 10. Models, once setup is done outside demo mode.
  if (!a.setup) a.start_model_load();
  a.note_skipped_rows();
  return app;
}

App::~App() {
  // The question typed but not sent, when the last keys have not reached
  // the file yet; a failure can only be told on standard error now.
  if (draft_keeper) {
    keep_typed_question();
    if (auto failed = draft_keeper->finish()) {
      std::fprintf(stderr, "Brindlemark couldn't keep the question typed in the ask box (%s).\n", failed->c_str());
      std::fflush(stderr);
    }
  }
  // Sources of a job still being taken in join the writes that wait, as do
  // notes waiting for a pause in the typing.
  if (intake) continue_intake(std::nullopt);
  save_typed_notes(true);
  // Writes still waiting get a last try; what cannot be written now is
  // lost, and nothing but this message can say so once the window is gone.
  // Space not given back yet is given back by a later run.
  if (store) store->drop_upkeep();
  // A signal's close already gave them their time behind the hidden window.
  const auto last_try =
      std::chrono::steady_clock::now() + (closing.give_up_at ? std::chrono::milliseconds(0) : kSignalRetry);
  if (store && store->waiting_writes() > 0 && !store->retry_all_waiting(last_try)) keep_unsaved_at_close();
  // The database closes first; a running recording only gets its stop flag
  // (its worker ends by itself, but the process may end before it), so the
  // headers of its kept audio are completed here, where its capture has
  // stopped; the folder watcher is told to stop and left to end by itself
  // (it only reads), as the font builder is.
  store.reset();
  std::optional<fs::path> kept;
  if (recording && recording->mode.is_live()) kept = recording->kept_audio;
  recording.reset();
  if (kept) {
    if (!live::wait_for_kept_audio(*kept, kKeptAudioWait))
      log::get("app")->warn("the recording's audio was still being written at close: its headers are completed here");
    live::complete_kept_audio(*kept);
  }
  if (watcher) watcher->let_go();
  watcher.reset();
}

bool App::close_requested(CloseCause cause) {
  // Notes still waiting for a pause in the typing join the writes.
  save_typed_notes(true);
  // A store in memory (its notice says so) is lost at close whatever waits.
  if (closing.state == CloseState::Granted || !writes_waiting() || store_lost_at_close()) return true;
  if (cause == CloseCause::Signal) {
    // Nobody is there to answer a dialog: the writes get a last while
    // behind the hidden window, short enough for the session's end not to
    // kill the program first; what still waits is dropped, and reported on
    // standard error as the App goes.
    if (closing.state != CloseState::Hidden || !closing.give_up_at) {
      closing.state = CloseState::Hidden;
      closing.give_up_at = now() + kSignalRetry;
    }
    return false;
  }
  // Writes the file takes are written behind a hidden window.
  if (closing.state == CloseState::Open && !store->waiting_error()) {
    closing = Closing{};
    closing.state = CloseState::Hidden;
    return false;
  }
  if (closing.state == CloseState::Open || closing.state == CloseState::Hidden)
    closing = Closing{CloseState::Asking, false, 0, {}, std::nullopt, closing.hidden};
  retry_waiting_writes(true);
  if (!writes_waiting() && closing.lost == 0) return true;
  log::get("app")->info("close asked while {} writes wait", store->waiting_writes());
  return false;
}

void App::decide_close(Viewport& viewport) {
  const bool shown = std::exchange(closing.shown, false);
  // The window is on the screen unless the writes go on behind it (or it
  // closes).
  if (closing.state != CloseState::Granted && closing.hidden != (closing.state == CloseState::Hidden)) {
    closing.hidden = closing.state == CloseState::Hidden;
    viewport.set_hidden(closing.hidden);
    // A recording stops with the window, as it does when nothing waits.
    if (closing.hidden && recording && recording->mode.is_live() && !recording->stop_requested_at) toggle_recording();
  }
  switch (closing.state) {
    case CloseState::Open:
      return;
    case CloseState::Granted:
      close_now(viewport);
      return;
    case CloseState::Hidden:
      if (!writes_waiting() && closing.lost == 0) {
        close_now(viewport);
        return;
      }
      if (closing.give_up_at) {
        // Tried again each frame, not on the usual timer: the time is short.
        if (now() >= *closing.give_up_at) {
          close_now(viewport);
          return;
        }
        retry_waiting_writes(true);
      } else if (closing.lost > 0 || store_lost_at_close() || (store && store->waiting_error())) {
        // The file refused something, or takes nothing for now: the window
        // comes back and its dialog asks, in the same words as ever.
        closing.state = CloseState::Asking;
        closing.hidden = false;
        viewport.set_hidden(false);
      }
      viewport.request_repaint_after(0.05);
      return;
    case CloseState::Asking:
    case CloseState::Waiting:
      // Writes handed to a store in memory are not saved: the close is
      // off, and the store's notice says why before the user closes again.
      if (store_lost_at_close()) {
        log::get("app")->info("close called off: the waiting writes went to a store in memory");
        closing = Closing{};
        return;
      }
      // By itself only under the dialog the user sees, not while another
      // dialog stands in front of it, and never over a loss.
      if (shown && !writes_waiting() && closing.lost == 0) close_now(viewport);
      return;
  }
}

void App::close_now(Viewport& viewport) {
  closing.state = CloseState::Granted;
  viewport.close();
  // The loop may be asleep until the next event: it hears the close now.
  viewport.request_repaint_after(0);
}

void App::keep_unsaved_at_close() {
  if (!store || store->waiting_writes() == 0) return;
  const size_t writes = store->waiting_writes(), lines = store->waiting_lines();
  const std::string reason =
      store->waiting_error() ? waiting_reason(*store->waiting_error()) : std::string("the database takes no changes");
  const std::string said = waiting_text(reason);
  // A demo keeps nothing past its run.
  if (demo || database_file.empty()) {
    store->drop_waiting();
    std::fprintf(stderr, "Brindlemark is closing: %s They are lost.\n", said.c_str());
    std::fflush(stderr);
    return;
  }
  auto kept = store->keep_unsaved(database_file, lost_at_close_text(reason));
  if (kept) {
    std::fprintf(stderr, "Brindlemark is closing: %s They are kept in %s and saved at the next start.\n", said.c_str(),
                 kept->file.c_str());
    log::get("app")->warn("kept {} waiting writes ({} transcript lines) in {} for the next start", writes, lines,
                          kept->file.string());
  } else {
    std::fprintf(stderr, "Brindlemark is closing: %s They couldn't be kept anywhere (%s), so they are lost.\n",
                 said.c_str(), kept.error().c_str());
    log::get("app")->error("dropped {} waiting writes unwritten at close ({} transcript lines): {}", writes, lines,
                           kept.error());
  }
  std::fflush(stderr);
}

void App::lose_waiting_writes() {
  if (!store || store->waiting_writes() == 0) return;
  // What the file refuses is still kept for the next start, where one can.
  keep_unsaved_at_close();
  // The queue is empty because nothing was written: no word that it is
  // saved follows, and nothing that waited for the writes runs.
  writes_were_waiting = false;
}

bool App::store_lost_at_close() const {
  return store_notice && store_notice->kind != StoreNotice::Kind::DiskFull && !reopen_moved;
}

JobReporter App::reporter() const { return JobReporter{job_tx, env_.repaint}; }

void App::set_status(std::string text, StatusKind kind) {
  log::get("app")->debug("status: {}", text);
  if (settings_unsaved && kind != StatusKind::Error) return;
  status = Status{std::move(text), kind};
}

void App::save_config() {
  if (demo) return;
  if (auto saved = save_config_changes(saved_config, config); !saved) {
    settings_unsaved = save_failed_text(saved.error());
    status = Status{*settings_unsaved, StatusKind::Error};
    return;
  }
  saved_config = config;
  if (settings_unsaved) {
    settings_unsaved.reset();
    status = Status{"Settings saved.", StatusKind::Success};
  }
}

void App::keep_typed_question() {
  if (!draft_keeper) return;
  if (auto failed = draft_keeper->take_failure())
    set_status("The question you're typing couldn't be kept for the next start: " + *failed, StatusKind::Warning);
  // Compared in full only when the sizes match: a memory compare, however
  // long the question.
  if (ask_text.size() == config.ask_draft.size() && ask_text == config.ask_draft) return;
  config.ask_draft = ask_text;
  // The keeper writes this one setting; the window's saves leave it be.
  saved_config.ask_draft = ask_text;
  draft_keeper->keep(config);
}

void App::reload_segments() {
  lines.clear();
  selected_unsaved_lines = 0;
  selected_audio_gaps.clear();
  lines_reading.reset();
  if (!selected_meeting || !store) return;
  const Uuid id = *selected_meeting;
  using Gaps = std::vector<std::pair<uint64_t, uint64_t>>;
  auto take = [id](App& app, std::vector<TranscriptLine> read, int64_t unsaved, Gaps gaps) {
    app.lines = std::move(read);
    app.selected_unsaved_lines = unsaved;
    app.selected_audio_gaps = std::move(gaps);
    // The lines the file refused this run stay in view, marked.
    if (auto refused = app.unsaved_lines.find(id); refused != app.unsaved_lines.end()) {
      app.lines.insert(app.lines.end(), refused->second.begin(), refused->second.end());
      std::stable_sort(app.lines.begin(), app.lines.end(),
                       [](const TranscriptLine& a, const TranscriptLine& b) { return a.start_ms < b.start_ms; });
      app.selected_unsaved_lines = std::max<int64_t>(app.selected_unsaved_lines, int64_t(refused->second.size()));
    }
  };
  // The meeting being recorded has no lines in the file but those it was
  // given this run, which are in hand; any other's are read off the
  // window's thread, the transcript saying so meanwhile.
  if (!reads_off_window() || (recording && recording->meeting_id == id)) {
    std::vector<TranscriptLine> read;
    if (auto segs = store->segments(id)) read = std::move(*segs);
    take(*this, std::move(read), store->unsaved_lines(id).value_or(0), store->audio_gaps(id).value_or(Gaps{}));
    return;
  }
  lines_reading = id;
  read_off_window([id, take, landing = store->watch_landing(id)](Store& from) -> OffWindowStep {
    std::vector<TranscriptLine> read;
    if (auto segs = from.segments(id)) read = std::move(*segs);
    const uint64_t shown = from.last_read_showed();
    const int64_t unsaved = from.unsaved_lines(id).value_or(0);
    Gaps gaps = from.audio_gaps(id).value_or(Gaps{});
    return
        [id, take, read = std::move(read), shown, unsaved, gaps = std::move(gaps), landing](App& app,
                                                                                           bool add_waiting) mutable {
          // Another meeting opened meanwhile reads its own.
          if (app.lines_reading != id || app.selected_meeting != id) return;
          app.lines_reading.reset();
          if (add_waiting) app.store->apply_waiting(id, read, shown, landing.get());
          take(app, std::move(read), unsaved, std::move(gaps));
        };
  });
}

void App::start_model_load() {
  applied_config = config;
  models_loading = true;
  const uint64_t load = ++model_load;
  spawn_job([r = reporter(), cfg = config, d = demo, loaders = env_.loaders, load]() mutable {
    load_models_job(r, std::move(cfg), d, std::move(loaders), load);
  });
}

void App::start_generation(JobKey key, GenerationRequest request) {
  if (models_loading) {
    queued_generations.emplace_back(key, std::move(request));
    return;
  }
  // The placeholder writer's notice is nobody's summary, title or answer:
  // nothing is asked of it, and what waited for it says why.
  if (writer_missing()) {
    pending.erase(key);
    writer_refused(key);
    return;
  }
  ++jobs_in_flight;
  start_job(env_.spawner, [r = reporter(), writer = models.writer, key, req = std::move(request)]() mutable {
    generate_job(r, std::move(writer), key, std::move(req));
  });
}

bool App::is_pending(const JobKey& key) const {
  if (pending.count(key)) return true;
  for (const auto& [k, _] : queued_generations)
    if (k == key) return true;
  return false;
}

void App::job_answered() {
  if (jobs_in_flight > 0) --jobs_in_flight;
}

bool App::poll_jobs(std::optional<std::chrono::microseconds> budget) {
  const auto until = std::chrono::steady_clock::now() + budget.value_or(std::chrono::microseconds(0));
  const auto deadline = budget ? std::optional(until) : std::nullopt;
  bool more = intake && !continue_intake(deadline);
  while (!more) {
    auto msg = job_rx.try_recv();
    if (!msg) break;
    std::visit(
        [this](auto&& m) {
          // Each area's apply() lives beside its actions in app/actions/.
          apply(std::move(m));
        },
        std::move(msg->value));
    if ((intake && !continue_intake(deadline)) || (budget && std::chrono::steady_clock::now() >= until)) more = true;
  }
  check_store();
  note_skipped_rows();
  return more;
}

const std::string_view kSettingsUnreadText =
    "Settings couldn't be read; started with the defaults (the old file is kept as config.json.bad)";

}  // namespace brindlemark
