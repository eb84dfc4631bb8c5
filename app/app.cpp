#include "app/app.h"

#include <imgui.h>
#include <sys/sysinfo.h>

#include <sqlite3.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "app/config/settings_file.h"
#include "app/jobs/jobs.h"
#include "app/theme/fonts.h"
#include "app/tour/tour.h"
#include "asr/pipeline/kept_audio.h"
#include "base/log.h"
#include "base/platform/cpu_budget.h"
#include "base/platform/folders.h"
#include "base/platform/system.h"
#include "base/unicode.h"
#include "library/watcher.h"
#include "store/damage.h"

#include <fmt/format.h>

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

struct App::PendingAtlas {
  std::mutex mu;
  ImFontAtlas* atlas = nullptr;  // made with IM_NEW; taken by before_frame
  bool begun = false;
  bool first_frame_begun = false;
  ~PendingAtlas() {
    if (atlas) IM_DELETE(atlas);
  }

  static void begin(App& a) {
    a.pending_atlas_->begun = true;
    // Detached: the set holds nothing of the user's, so a close never waits
    // for it; a build still going then ends with the process.
    auto started = spawn_detached("font-atlas",
                                  [slot = a.pending_atlas_, repaint = a.env_.repaint, delay = a.env_.font_build_delay] {
                                    cpu::enter_background();
                                    if (delay.count() > 0) std::this_thread::sleep_for(delay);
                                    ImFontAtlas* atlas = IM_NEW(ImFontAtlas)();
                                    theme::install_fonts(*atlas, theme::find_fallback_faces());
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
  // Text met characters the atlas lacks: an atlas that has them is built
  // as the first full one was, and swapped in when done. (An atlas made on
  // the window's thread, as tests make it, stays as it is.)
  if (!pending_atlas_ && env_.install_look && env_.fonts_in_background && theme::glyphs_wanted()) {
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

namespace {

// The notice of a database file that could not be opened at all.
std::string not_opened_text(const fs::path& file, const StoreError& error) {
  return "The database " + file.string() + " couldn't be opened (" + error.display() +
         "), so nothing will be saved this run.";
}

constexpr std::string_view kWaitOverText = "Everything that waited is saved now.";

std::string disk_full_text(const fs::path& file) {
  return "The disk that holds the database " + file.string() +
         " is full. What it holds is shown, and your changes wait here: they are saved once there is space on the "
         "disk again. Closing before then loses them.";
}

// Free space on the file's disk, in bytes; none when it cannot be read.
std::optional<uint64_t> free_space(const fs::path& file) {
  std::error_code ec;
  const auto info = fs::space(file.parent_path().empty() ? fs::path(".") : file.parent_path(), ec);
  if (ec) return std::nullopt;
  return uint64_t(info.available);
}

// Whether the file could not be opened for writing because its disk is
// full. The shared-memory file SQLite makes beside the file is the first
// thing a full disk refuses (SQLITE_IOERR_SHMSIZE, when the file itself
// is only read).
bool disk_full(const StoreError& error, const fs::path& file) {
  if (error.kind != StoreError::Kind::Sqlite || error.is_damage()) return false;
  if ((error.code & 0xff) == SQLITE_FULL || error.code == SQLITE_IOERR_SHMSIZE) return true;
  if ((error.code & 0xff) != SQLITE_IOERR) return false;
  const auto free = free_space(file);
  return free && *free < App::kReopenSpace;
}

[[noreturn]] void stop_on_database(const StoreError& error) {
  std::fprintf(stderr, "open database: %s\n", error.display().c_str());
  std::fflush(stderr);
  std::exit(EXIT_FAILURE);
}

// A damaged file is never written to again; a copy of it is set aside so
// that a recovery tool has it under a name that says what it is.
std::string damaged_words(const fs::path& file, const StoreError& error, bool later) {
  return "The database " + file.string() + (later ? " turned out to be damaged (" : " is damaged (") + error.display() +
         "), so nothing" + (later ? " more" : "") + " will be saved this run. It is left as it was";
}

std::string copy_words(const fs::path& file, const Result<fs::path, std::string>& copy) {
  if (!copy) return "; a copy of it couldn't be made (" + copy.error() + ").";
  log::get("app")->error("the damaged database {} is copied to {}", file.string(), copy->string());
  return ", with a copy in " + copy->string() + ".";
}

// What of the file a salvage copied into the store, or why nothing.
Result<SalvageCounts, std::string> salvage_into(StoreResult<Store>& into, const fs::path& file) {
  if (!into) return Err(into.error().display());
  auto counts = into->salvage_from(file);
  if (!counts) return Err(counts.error().display());
  return *counts;
}

// What of the file could not be copied, kind by kind.
std::string salvage_words(const SalvageCounts& c) {
  auto count = [](int64_t n, const char* one, const char* many) {
    return fmt::format("{} {}", n, n == 1 ? one : many);
  };
  std::vector<std::string> parts;
  if (c.meetings_lost > 0) parts.push_back(count(c.meetings_lost, "meeting", "meetings"));
  if (c.lines_lost > 0) parts.push_back(count(c.lines_lost, "transcript line", "transcript lines"));
  if (c.threads_lost > 0) parts.push_back(count(c.threads_lost, "conversation", "conversations"));
  if (c.turns_lost > 0) parts.push_back(count(c.turns_lost, "question", "questions"));
  if (c.sources_lost > 0) parts.push_back(count(c.sources_lost, "library item", "library items"));
  if (c.passages_lost > 0) parts.push_back(count(c.passages_lost, "library passage", "library passages"));
  if (c.other_lost > 0) parts.push_back(count(c.other_lost, "stored count or mark", "stored counts and marks"));
  std::string out;
  if (!parts.empty()) {
    out = " ";
    for (size_t i = 0; i < parts.size(); ++i) out += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
    out += " in it couldn't be read.";
  }
  if (c.meetings_recovered > 0)
    out += c.meetings_recovered == 1
               ? std::string(
                     " 1 meeting whose own row was lost is kept from its transcript lines as "
                     "\"Recovered meeting\" with a date.")
               : fmt::format(
                     " {} meetings whose own rows were lost are kept from their transcript lines as "
                     "\"Recovered meeting\" with a date.",
                     c.meetings_recovered);
  if (c.sources_recovered > 0)
    out += fmt::format(" {} library item{} whose own row{} lost {} kept from {} passages as \"{}\".",
                       c.sources_recovered, c.sources_recovered == 1 ? "" : "s",
                       c.sources_recovered == 1 ? " was" : "s were", c.sources_recovered == 1 ? "is" : "are",
                       c.sources_recovered == 1 ? "its" : "their", kRecoveredSourceTitle);
  if (c.loss_unknown)
    out += " Some of what it holds couldn't be read at all.";
  else if (!parts.empty())
    out += " Everything else it holds is shown.";
  return out;
}

}  // namespace

std::unique_ptr<App> App::make(const AppOptions& options, AppEnv env) {
  std::unique_ptr<App> app(new App());
  App& a = *app;
  a.env_ = std::move(env);
  a.demo = options.demo;

  // 1. Look: fonts, then the light and the dark style; the first frame
  // applies the theme the settings ask for.
  if (a.env_.install_look && a.env_.fonts_in_background) {
    // Most of the start-up time is rasterising fonts: the first frames use
    // the quick set (begun, when the program's entry did so, while the
    // window was being made), the full atlas replaces it when its thread
    // (begun by before_frame) is done.
    if (ImFontAtlas* early = theme::take_quick_atlas()) {
      ImGuiIO& io = ImGui::GetIO();
      IM_DELETE(io.Fonts);
      io.Fonts = early;
    } else {
      theme::install_fonts(*ImGui::GetIO().Fonts, {}, theme::GlyphSet::Quick);
    }
    a.styles = theme::build_styles();
    theme::use_style(a.styles, true);
    a.pending_atlas_ = std::make_shared<PendingAtlas>();
  } else if (a.env_.install_look) {
    theme::install_fonts(*ImGui::GetIO().Fonts, theme::find_fallback_faces());
    a.styles = theme::build_styles();
    theme::use_style(a.styles, true);
  }

  // 2. Settings, in every mode; a demo summarises often and never saves.
  bool settings_rejected = false;
  std::vector<std::string> settings_not_understood;
  a.config = Config::load(settings_rejected, &settings_not_understood);
  if (a.demo) a.config.live_enhance_every = 3;
  // Folders watched in an earlier run may hold files it refused.
  a.refused_found_again = a.config.watched_folders.empty();
  // The question typed but not sent when the program last closed.
  if (!a.demo && !options.tour_folder) a.ask_text = a.config.ask_draft;

  // 3. Database.
  if (a.demo) {
    auto mem = Store::open_in_memory();
    if (!mem) stop_on_database(mem.error());
    a.store.emplace(std::move(*mem));
  } else {
    auto folders = platform::user_folders();
    fs::path file = folders ? folders->data / "brindlemark.sqlite" : fs::path("brindlemark.sqlite");
    std::error_code ignored;
    if (file.has_parent_path()) fs::create_directories(file.parent_path(), ignored);
    a.database_file = file;
    // A copy set aside in an earlier run that still has the file's size and
    // time: the bytes decide, on a job (a backup put back with its times
    // kept is not the damaged file). Until then the file is only read and
    // writes wait.
    StoreResult<Store> opened = Err(StoreError::sqlite(SQLITE_CANTOPEN, "not opened"));
    if (auto copy = damaged_before(file)) {
      opened = Store::open_to_read(file);
      if (opened) {
        opened->hold_writes(
            true, StoreError::sqlite(SQLITE_READONLY, "the database is being compared with its damaged copy"));
        a.damage.earlier_copy = *copy;
      } else {
        log::get("app")->warn("could not open {} to compare it with its damaged copy: {}", file.string(),
                              opened.error().display());
      }
    }
    if (!a.damage.earlier_copy) opened = Store::open(file);
    if (opened) {
      a.store.emplace(std::move(*opened));
      if (a.store->read_only() && !a.damage.earlier_copy)
        a.store_notice = StoreNotice{StoreNotice::Kind::ReadOnly, "The database " + file.string() +
                                                                      " can only be read, so nothing new will be "
                                                                      "saved this run."};
    } else if (opened.error().is_damage()) {
      a.move_to_memory(opened.error(), false);
    } else {
      const StoreError error = opened.error();
      StoreResult<Store> unwritable = Err(error);
      if (disk_full(error, file)) unwritable = Store::open_unwritable(file);
      if (unwritable) {
        // Everything the file holds is shown; what this run changes waits
        // for the space to be there again, when the file is opened for
        // writing without a restart.
        log::get("app")->warn("the database {} is opened read-only while the disk is full: {}", file.string(),
                              error.display());
        a.store.emplace(std::move(*unwritable));
        a.store->hold_writes(true, StoreError::sqlite(SQLITE_FULL, "database or disk is full"));
        a.store_notice = StoreNotice{StoreNotice::Kind::DiskFull, disk_full_text(file)};
      } else {
        // Working in memory keeps the program usable, but the user must
        // know that this run's meetings will not be kept.
        log::get("app")->error("could not open the database {}: {}", file.string(), error.display());
        auto mem = Store::open_in_memory();
        if (!mem) stop_on_database(mem.error());
        a.store.emplace(std::move(*mem));
        a.store_notice = StoreNotice{StoreNotice::Kind::InMemory, not_opened_text(file, error)};
      }
    }
    if (a.store_notice) a.status = Status{a.store_notice->text, StatusKind::Warning};
    if (a.store && !a.store_notice && a.store->library_damage())
      a.status = Status{"Some of your library couldn't be read (" + a.store->library_damage()->display() +
                            "); everything else is saved as usual. Refresh now on the Library page rebuilds "
                            "the library.",
                        StatusKind::Warning};
  }
  // Said once (the store's notice keeps its chip); saving the defaults now
  // sets the old file aside under the name the message gives.
  if (settings_rejected && !a.demo) {
    a.status = Status{std::string(kSettingsUnreadText), StatusKind::Warning};
    a.settings_notice = a.status;
    a.save_config();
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
  // Their meetings end where their last stored line ends, so the list and
  // the page show how long they ran instead of an open end; their
  // transcripts are marked for the library, which the first model load
  // (of this run or, after another stop, a later one) adds them to.
  // A file that takes no writes now (a full disk) keeps the ends waiting,
  // with the chip saying so; the list shows them once they are written.
  if (!a.demo) {
    if (auto ended = a.store->end_unfinished_meetings(); !ended)
      log::get("app")->warn("could not end the meetings of interrupted recordings: {}", ended.error().display());
    else if (a.store->waiting_writes() > 0)
      a.recovery_waiting = std::move(*ended);
  }

  // 4. Lists; failures give empty lists and zero counts.
  if (auto list = a.store->list_meetings()) a.meetings = std::move(*list);

  // 5. Graphics card.
  a.gpu = a.env_.gpu_probe ? a.env_.gpu_probe() : std::nullopt;

  // 6. First-run setup (always in demo mode).
  if (a.demo || !a.config.setup_done) {
    uint32_t ram = installed_memory_gib(a.env_.installed_memory ? a.env_.installed_memory() : std::nullopt,
                                        a.env_.total_memory ? a.env_.total_memory() : std::nullopt);
    a.setup = recommend_setup(ram, a.gpu);
    if (!a.demo) prefer_kept_downloads(*a.setup, a.config.models_dir);
  }

  // 7. The rest of the record.
  a.applied_config = a.config;
  a.models = placeholder_models();
  JobChannel ch = make_job_channel();
  a.job_tx = std::move(ch.tx);
  a.job_rx = std::move(ch.rx);
  a.start_damaged_read();
  a.start_damage_compare();
  a.meters = std::make_shared<LevelMeters>();
  for (const Meeting& m : a.meetings)
    if (!m.archived) {
      a.selected_meeting = m.id;
      break;
    }
  if (options.tour_folder) a.tour = TourState::for_folder(*options.tour_folder);

  // 8. The selected meeting's lines and the conversations.
  a.reload_segments();
  a.reload_threads();

  // 9. Tour mode: the sample meetings, sources and conversations.
  if (a.tour) fill_sample_data(a);

  // 10. Models, once setup is done outside demo mode.
  if (!a.setup) a.start_model_load();
  a.note_skipped_rows();
  return app;
}

App::~App() {
  // A question typed but not sent is kept for the next start, like the
  // settings; a failure can only be told on standard error now.
  if (!demo && !tour && ask_text != config.ask_draft) {
    config.ask_draft = ask_text;
    if (auto saved = save_config_file(config); !saved) {
      std::fprintf(stderr, "Brindlemark couldn't keep the question typed in the ask box (%s).\n",
                   saved.error().c_str());
      std::fflush(stderr);
    }
  }
  // Writes still waiting get a last try; what cannot be written now is
  // lost, and nothing but this message can say so once the window is gone.
  if (store && store->waiting_writes() > 0 && !store->retry_all_waiting()) {
    const size_t lines = store->waiting_lines(), other = store->waiting_writes() - lines;
    const std::string said =
        waiting_text(store->waiting_error() ? store->waiting_error()->display() : std::string("unknown error"));
    std::fprintf(stderr, "Brindlemark is closing: %s They are lost.\n", said.c_str());
    std::fflush(stderr);
    log::get("app")->error("dropped {} waiting writes unwritten at close ({} transcript lines, {} other changes)",
                           lines + other, lines, other);
  }
  // The database closes first; a running recording only gets its stop flag
  // (its worker ends by itself, but the process may end before it), so the
  // headers of its kept audio are completed here, where its capture has
  // stopped; the folder watcher is told to stop and left to end by itself
  // (it only reads), as the font builder is.
  store.reset();
  std::optional<fs::path> kept;
  if (recording && recording->mode.is_live()) kept = recording->kept_audio;
  recording.reset();
  if (kept) live::complete_kept_audio(*kept);
  if (watcher) watcher->let_go();
  watcher.reset();
}

bool App::close_requested(CloseCause cause) {
  // Writes spread over frames that the file takes are written now.
  if (closing.state == CloseState::Open && store && store->draining() && !store->waiting_error())
    (void)store->retry_all_waiting();
  // A store in memory (its notice says so) is lost at close whatever waits.
  if (closing.state == CloseState::Granted || !writes_waiting() || store_lost_at_close()) return true;
  if (cause == CloseCause::Signal) {
    // Nobody is there to answer a dialog: one last try, short enough for
    // the session's end not to kill the program first; what still waits
    // is dropped, and reported on standard error as the App goes.
    const auto until = std::chrono::steady_clock::now() + kSignalRetry;
    while (!store->retry_all_waiting() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    closing.state = CloseState::Granted;
    return true;
  }
  if (closing.state == CloseState::Open) closing = Closing{CloseState::Asking, false, 0, {}};
  retry_waiting_writes(true);
  if (!writes_waiting() && closing.lost == 0) return true;
  log::get("app")->info("close asked while {} writes wait", store->waiting_writes());
  return false;
}

void App::decide_close(Viewport& viewport) {
  const bool shown = std::exchange(closing.shown, false);
  switch (closing.state) {
    case CloseState::Open:
      return;
    case CloseState::Granted:
      close_now(viewport);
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

void App::lose_waiting_writes() {
  if (!store || store->waiting_writes() == 0) return;
  const size_t writes = store->waiting_writes(), lines = store->waiting_lines();
  log::get("app")->warn("dropped {} waiting writes unwritten ({} transcript lines, {} other changes) as asked: {}",
                        writes, lines, writes - lines,
                        store->waiting_error() ? store->waiting_error()->display() : "the database takes no writes");
  store->drop_waiting();
  // The queue is empty because nothing was written: no word that it is
  // saved follows, and nothing that waited for the writes runs.
  writes_were_waiting = false;
}

bool App::store_lost_at_close() const { return store_notice && store_notice->kind != StoreNotice::Kind::DiskFull; }

JobReporter App::reporter() const { return JobReporter{job_tx, env_.repaint}; }

void App::set_status(std::string text, StatusKind kind) {
  log::get("app")->debug("status: {}", text);
  if (settings_unsaved && kind != StatusKind::Error) return;
  status = Status{std::move(text), kind};
}

void App::save_config() {
  if (demo) return;
  if (auto saved = save_config_file(config); !saved) {
    settings_unsaved = save_failed_text(saved.error());
    status = Status{*settings_unsaved, StatusKind::Error};
  } else if (settings_unsaved) {
    settings_unsaved.reset();
    status = Status{"Settings saved.", StatusKind::Success};
  }
}

void App::reload_segments() {
  lines.clear();
  selected_unsaved_lines = 0;
  if (!selected_meeting || !store) return;
  if (auto segs = store->segments(*selected_meeting)) lines = std::move(*segs);
  selected_unsaved_lines = store->unsaved_lines(*selected_meeting).value_or(0);
  // The lines the file refused this run stay in view, marked.
  if (auto refused = unsaved_lines.find(*selected_meeting); refused != unsaved_lines.end()) {
    lines.insert(lines.end(), refused->second.begin(), refused->second.end());
    std::stable_sort(lines.begin(), lines.end(),
                     [](const TranscriptLine& a, const TranscriptLine& b) { return a.start_ms < b.start_ms; });
    selected_unsaved_lines = std::max<int64_t>(selected_unsaved_lines, int64_t(refused->second.size()));
  }
}

void App::reload_threads() {
  threads.clear();
  if (!store) return;
  // The store's list already shows what its waiting writes change.
  if (auto list = store->list_threads()) threads = std::move(*list);
}

void App::after_waiting_writes() {
  // The ends a start's recovery gave the cut-off meetings are stored now.
  if (!recovery_waiting.empty()) {
    if (auto list = store->list_meetings())
      for (const Meeting& stored : *list)
        if (std::find(recovery_waiting.begin(), recovery_waiting.end(), stored.id) != recovery_waiting.end())
          if (Meeting* m = find_meeting(stored.id)) m->ended_at = stored.ended_at;
    recovery_waiting.clear();
  }
  // What the models' arrival skipped while the file lacked the writes it
  // reads: transcripts owed to the library, summaries cut off.
  if (models_loading || model_load == 0) return;
  add_pending_transcripts();
  if (models.real_writer) resume_cut_off_summaries();
}

void App::note_kept(const std::string& what, bool plural) {
  set_status(what + (plural ? " are" : " is") + " kept here and will be saved when the database can be written.",
             StatusKind::Info);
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
  bool more = false;
  while (auto msg = job_rx.try_recv()) {
    std::visit(
        [this](auto&& m) {
          // Each area's apply() lives beside its actions in app/actions/.
          apply(std::move(m));
        },
        std::move(msg->value));
    if (budget && std::chrono::steady_clock::now() >= until) {
      more = true;
      break;
    }
  }
  check_store();
  note_skipped_rows();
  return more;
}

void App::check_store() {
  if (!store || !store->damage() || (store_notice && store_notice->kind == StoreNotice::Kind::Damaged)) return;
  const StoreError error = *store->damage();  // the store holding it goes
  move_to_memory(error, true);
}

void App::move_to_memory(const StoreError& error, bool later) {
  log::get("app")->error("the database {} is damaged: {}", database_file.string(), error.display());
  // A database in memory that a job fills with what the file still holds
  // (reading a large file takes seconds); until it is done, writes wait
  // and the lists are read again once it is.
  static std::atomic<uint64_t> moves{0};
  const std::string name = fmt::format("brindlemark-moved-{}-{}", ::getpid(), ++moves);
  auto mem = Store::open_shared_memory(name);
  const bool shared = mem.ok();
  if (!mem) mem = Store::open_in_memory();
  if (!mem) stop_on_database(mem.error());
  mem->hold_writes(shared);
  replace_store(std::move(*mem));
  damage.found = damaged_words(database_file, error, later);
  damage.salvage = shared ? " What it still holds is being read." : "";
  damage.copy = "; a copy of it is being made.";
  store_notice = StoreNotice{StoreNotice::Kind::Damaged, damage.notice()};
  damage.later = later;
  if (later) {
    // What this run changed after the file last took it waits for the
    // meetings as the file gives them, and goes on top of them.
    for (auto m = meetings.rbegin(); m != meetings.rend(); ++m) (void)store->save_meeting(*m);
    set_status(store_notice->text, StatusKind::Warning);
  } else {
    status = Status{store_notice->text, StatusKind::Warning};
  }
  if (!shared) return;
  damage.reading = true;
  damage.memory_name = name;
  // At start the job channel is not there yet: App::make starts it then.
  if (later) start_damaged_read();
}

void App::start_damaged_read() {
  if (damage.memory_name.empty()) return;
  ++jobs_in_flight;
  std::error_code ec;
  const bool file_there = fs::exists(database_file, ec);
  spawn_job(
      [r = reporter(), name = std::exchange(damage.memory_name, std::string()), file = database_file, file_there] {
        JobMsg::DamagedRead msg{Err(std::string("the reading stopped unexpectedly"))};
        try {
          auto into = Store::open_shared_memory(name);
          if (into && !file_there)
            msg.read = SalvageCounts{};
          else
            msg.read = salvage_into(into, file);
        } catch (const std::exception& e) {
          msg.read = Err(std::string(e.what()));
        }
        r.report(JobMsg{std::move(msg)});
      });
}

void App::start_damage_compare() {
  if (!damage.earlier_copy) return;
  ++jobs_in_flight;
  spawn_job([r = reporter(), file = database_file, copy = *damage.earlier_copy] {
    JobMsg::DamageCompared msg;
    bool same = true;  // unsure: the file stays unwritten
    try {
      same = same_as_copy(file, copy);
    } catch (const std::exception&) {
    }
    if (!same) msg.opened = std::make_shared<StoreResult<Store>>(Store::open(file, Store::EarlierDamage::Recheck));
    r.report(JobMsg{std::move(msg)});
  });
}

void App::apply(JobMsg::DamageCompared msg) {
  job_answered();
  if (!damage.earlier_copy || !store) return;
  const fs::path copy = *std::exchange(damage.earlier_copy, std::nullopt);
  if (msg.opened)
    log::get("app")->info("the database {} differs from its damaged copy {}: opened as usual", database_file.string(),
                          copy.string());
  std::optional<StoreError> damaged;
  if (!msg.opened)
    damaged = damaged_unchanged(copy);
  else if (!*msg.opened && msg.opened->error().is_damage())
    damaged = msg.opened->error();
  if (damaged) {
    move_to_memory(*damaged, false);
    start_damaged_read();
    return;
  }
  StoreResult<Store>& fresh = *msg.opened;
  if (!fresh) {
    // What waited stays held in the file read-only: nothing reaches it.
    store_notice = StoreNotice{StoreNotice::Kind::InMemory, not_opened_text(database_file, fresh.error())};
    set_status(store_notice->text, StatusKind::Warning);
    return;
  }
  replace_store(std::move(*fresh));
  store->retry_waiting();
}

void App::replace_store(Store next) {
  // The old store is closed first so that nothing more reaches it (a
  // file's log stays beside it); what waited for it waits for the new one.
  std::optional<Store> old = std::move(store);
  store.reset();
  if (old) old->hand_waiting_to(next);
  old.reset();
  store.emplace(std::move(next));
}

void App::apply(JobMsg::DamagedRead msg) {
  job_answered();
  damage.reading = false;
  if (!store || !store_notice || store_notice->kind != StoreNotice::Kind::Damaged) return;
  if (msg.read) {
    damage.salvage = salvage_words(*msg.read);
    damage.unread_transcripts.insert(msg.read->unread_transcripts.begin(), msg.read->unread_transcripts.end());
    for (const auto& [meeting, lost] : msg.read->lines_lost_by_meeting) damage.lines_lost[meeting] += lost;
    log::get("app")->info("copied to memory from the damaged database: {} meetings, {} lines, {} conversations",
                          msg.read->meetings, msg.read->lines, msg.read->threads);
  } else {
    damage.salvage = " Nothing of what it holds could be read (" + msg.read.error() + ").";
  }
  store->hold_writes(false);
  // The open meeting's lines that the file no longer gives.
  if (damage.later && selected_meeting) {
    std::set<std::pair<Speaker, uint64_t>> have;
    if (auto stored = store->segments(*selected_meeting))
      for (const TranscriptLine& l : *stored) have.insert({l.speaker, l.start_ms});
    for (const TranscriptLine& l : collect_final_lines(lines))
      if (!have.count({l.speaker, l.start_ms})) (void)store->add_segment(*selected_meeting, l);
  }
  // The lists, with what only the file knew.
  if (auto list = store->list_meetings()) {
    for (Meeting& m : *list)
      if (!find_meeting(m.id)) meetings.push_back(std::move(m));
    std::stable_sort(meetings.begin(), meetings.end(),
                     [](const Meeting& a, const Meeting& b) { return a.started_at > b.started_at; });
  }
  if (!selected_meeting)
    for (const Meeting& m : meetings)
      if (!m.archived) {
        selected_meeting = m.id;
        break;
      }
  if (!recording) reload_segments();
  reload_threads();
  request_counts();
  store_notice->text = damage.notice();
  set_status(store_notice->text, StatusKind::Warning);
  start_damaged_copy();
}

void App::start_damaged_copy() {
  // Copying a large file takes seconds, so it is made off the window's
  // thread; the file is closed and no longer written to.
  ++jobs_in_flight;
  spawn_job([r = reporter(), file = database_file] {
    JobMsg::DamagedCopied msg{Err(std::string("the copy stopped unexpectedly"))};
    try {
      msg.copy = set_aside_damaged(file);
    } catch (const std::exception& e) {
      msg.copy = Err(std::string(e.what()));
    }
    r.report(JobMsg{std::move(msg)});
  });
}

bool App::library_damaged() const { return store && !store_notice && (store->library_damage() || library_damage_seen); }

void App::note_unreadable_passages(int64_t unreadable) {
  if (unreadable <= 0) return;
  library_damage_seen = true;
  if (unreadable == unreadable_passages_told) return;
  unreadable_passages_told = unreadable;
  log::get("app")->warn("a search left out {} passages of the library that no longer read", unreadable);
  set_status(fmt::format("{} passage{} of your library couldn't be read, so search leaves {} out. Refresh now "
                         "on the Library page rebuilds the library.",
                         unreadable, unreadable == 1 ? "" : "s", unreadable == 1 ? "it" : "them"),
             StatusKind::Warning);
}

void App::start_library_repair() {
  if (library_repairing || !store || database_file.empty()) return;
  library_repairing = true;
  reindexing = true;
  ++jobs_in_flight;
  // What this run saves meanwhile waits, and goes into the file that
  // takes this one's place.
  store->hold_writes(true, StoreError::sqlite(SQLITE_LOCKED, "the database is being made whole again"));
  log::get("app")->warn("the library of {} is damaged: the file is made whole again from what reads",
                        database_file.string());
  set_status("Your library is damaged: the database is being made whole again from everything that still reads…",
             StatusKind::Info);
  fs::path repaired = database_file;
  repaired += ".repairing";
  spawn_job([r = reporter(), file = database_file, repaired] {
    JobMsg::LibraryRepaired msg{Err(std::string("the repair stopped unexpectedly")), repaired};
    try {
      std::error_code ec;
      for (const char* suffix : {"", "-wal", "-shm", ".wal-owner"})
        fs::remove(fs::path(repaired.string() + suffix), ec);
      auto into = Store::open(repaired);
      msg.read = salvage_into(into, file);
    } catch (const std::exception& e) {
      msg.read = Err(std::string(e.what()));
    }
    r.report(JobMsg{std::move(msg)});
  });
}

void App::apply(JobMsg::LibraryRepaired msg) {
  job_answered();
  library_repairing = false;
  reindexing = false;
  if (!store) return;
  std::error_code ec;
  if (!msg.read) {
    fs::remove(msg.repaired, ec);
    store->hold_writes(false);
    set_status("The library couldn't be rebuilt: " + msg.read.error(), StatusKind::Error);
    return;
  }
  // The damaged file closes first (its log folded in, as it takes writes);
  // what waits for it is kept meanwhile in memory, held.
  auto interim = Store::open_in_memory();
  if (!interim) {
    store->hold_writes(false);
    set_status("The library couldn't be rebuilt: " + interim.error().display(), StatusKind::Error);
    return;
  }
  interim->hold_writes(true);
  store->hand_waiting_to(*interim);
  store.reset();
  auto moved = put_repaired_in_place(database_file, msg.repaired);
  auto fresh = Store::open(database_file);
  if (!fresh) {
    log::get("app")->error("the database {} couldn't be opened after its repair: {}", database_file.string(),
                           fresh.error().display());
    store.emplace(std::move(*interim));
    if (fresh.error().is_damage()) {
      move_to_memory(fresh.error(), true);
      return;
    }
    store->hold_writes(false);
    store_notice = StoreNotice{StoreNotice::Kind::InMemory, not_opened_text(database_file, fresh.error())};
    set_status(store_notice->text, StatusKind::Warning);
    return;
  }
  interim->hand_waiting_to(*fresh);
  store.emplace(std::move(*fresh));
  store->retry_waiting();
  library_damage_seen = false;
  unreadable_passages_told = 0;
  std::string text;
  if (moved) {
    log::get("app")->info("the database {} is made whole again; the damaged file is kept as {}", database_file.string(),
                          moved->string());
    text =
        "Your library was damaged. The database was made whole again from everything that still reads, and the "
        "damaged file is kept as " +
        moved->string() + ".";
  } else {
    // The repaired file could not take the damaged one's place: the file
    // is opened as it was, and the refresh rebuilds what it can.
    fs::remove(msg.repaired, ec);
    text = "Your library is damaged and the database couldn't be replaced by a repaired one (" + moved.error() + ").";
  }
  if (moved) text += salvage_words(*msg.read);
  set_status(text + " The library is being embedded again.", moved ? StatusKind::Warning : StatusKind::Error);
  request_counts();
  if (moved) refresh_library();
}

void App::follow_outside_changes() {
  if (!store || demo || store_notice || !store->read_place()) return;
  if (now() - last_outside_check < std::chrono::seconds(2)) return;
  last_outside_check = now();
  auto changed = store->changed_outside();
  if (!changed || !*changed) return;
  auto list = store->list_meetings();
  if (!list) return;
  std::vector<Meeting> gone;
  for (const Meeting& m : meetings)
    if (std::none_of(list->begin(), list->end(), [&](const Meeting& l) { return l.id == m.id; })) gone.push_back(m);
  // The meeting being recorded stays on screen; its saves say what became
  // of them.
  for (const Meeting& m : gone)
    if (recording && recording->meeting_id == m.id) list->push_back(m);
  meetings = std::move(*list);
  std::stable_sort(meetings.begin(), meetings.end(),
                   [](const Meeting& a, const Meeting& b) { return a.started_at > b.started_at; });
  for (const Meeting& m : gone) {
    if (recording && recording->meeting_id == m.id) continue;
    log::get("app")->warn("the meeting {} was deleted by another program", m.id.to_string());
    if (selected_meeting != m.id) continue;
    set_status("\"" + (m.title.empty() ? std::string("Untitled meeting") : m.title) +
                   "\" was deleted by another program, so it is no longer here.",
               StatusKind::Warning);
    select_first_unarchived();
  }
  reload_threads();
  request_counts();
}

void App::reopen_for_writing() {
  if (reopening || !store_notice || store_notice->kind != StoreNotice::Kind::DiskFull) return;
  if (now() - last_reopen_try < std::chrono::seconds(2)) return;
  last_reopen_try = now();
  // Tried only once the disk has room for the log and the first writes.
  if (const auto free = free_space(database_file); free && *free < kReopenSpace) return;
  reopening = true;
  ++jobs_in_flight;
  spawn_job([r = reporter(), file = database_file] {
    JobMsg::StoreReopened msg;
    try {
      msg.opened = std::make_shared<StoreResult<Store>>(Store::open(file));
    } catch (const std::exception& e) {
      msg.opened = std::make_shared<StoreResult<Store>>(Err(StoreError::sqlite(SQLITE_CANTOPEN, e.what())));
    }
    r.report(JobMsg{std::move(msg)});
  });
}

void App::apply(JobMsg::StoreReopened msg) {
  job_answered();
  reopening = false;
  if (!msg.opened || !store_notice || store_notice->kind != StoreNotice::Kind::DiskFull || !store) return;
  StoreResult<Store>& fresh = *msg.opened;
  if (!fresh) {
    if (fresh.error().is_damage()) {
      move_to_memory(fresh.error(), true);
      return;
    }
    log::get("app")->info("the database {} still takes no writes: {}", database_file.string(), fresh.error().display());
    return;
  }
  log::get("app")->info("the database {} is opened for writing again", database_file.string());
  store_notice.reset();
  if (status.kind == StatusKind::Warning) status = Status{};
  replace_store(std::move(*fresh));
  retry_waiting_writes(true);
  if (!writes_waiting()) after_waiting_writes();
}

void App::retry_waiting_writes(bool now_please) {
  if (!store) return;
  reopen_for_writing();
  // Writes spread over frames (a folder's sources) drain without having
  // waited for the file: their end is no word that a wait is over.
  const bool waiting = store->waiting_writes() > 0 && (writes_were_waiting || store->waiting_error());
  // While the file takes them, a step each frame; after a refusal, a try
  // every two seconds.
  if (store->waiting_writes() > 0 &&
      (now_please || store->draining() || now() - last_write_retry >= std::chrono::seconds(2))) {
    last_write_retry = now();
    store->retry_waiting(write_step);
  }
  if (!writes_were_waiting && store->waiting_writes() > 0 && store->waiting_error()) {
    log::get("app")->warn("writes wait for the database: {}", store->waiting_error()->display());
    // The word that an earlier wait is over no longer holds.
    if (status.text == kWaitOverText) status = Status{};
  }
  // Writes the file refused for good once their turn came are gone: that
  // is told, and not followed by the word that everything is saved.
  if (!writes_were_waiting && store->waiting_writes() > 0) writes_lost_in_wait = false;
  if (const auto lost = store->take_lost_writes()) {
    writes_lost_in_wait = true;
    // The notes card says "not saved" only for a meeting whose own save
    // was refused; its refused lines are marked on its transcript.
    refused_saves.insert(lost->saves.begin(), lost->saves.end());
    std::map<Uuid, std::vector<TranscriptLine>> refused_lines;
    for (const auto& [meeting, line] : lost->lines) refused_lines[meeting].push_back(line);
    for (const auto& [meeting, refused] : refused_lines) note_unsaved_lines(meeting, refused);
    log::get("app")->error("{} waiting writes were refused for good: {}", lost->count, lost->error.display());
    set_status(lost_writes_text(lost->count, lost->error.display()), StatusKind::Error);
    // A close under way stays open over them until the user has read it.
    if (closing.state == CloseState::Asking || closing.state == CloseState::Waiting) {
      closing.lost += lost->count;
      closing.lost_reason = lost->error.display();
    }
  }
  if ((writes_were_waiting || waiting) && store->waiting_writes() == 0) {
    if (writes_lost_in_wait)
      log::get("app")->info("no write waits any more; some were refused for good, as told");
    else
      log::get("app")->info("the writes that waited are stored");
    // Only the file keeps them past this run; a store in memory holds them
    // until the program closes, as its notice says.
    if (!store_notice && !writes_lost_in_wait) set_status(std::string(kWaitOverText), StatusKind::Success);
    // Counts read while they waited missed them.
    request_counts();
    after_waiting_writes();
  }
  writes_were_waiting = store->waiting_writes() > 0 && (writes_were_waiting || store->waiting_error());
}

void App::note_skipped_rows() {
  if (!store) return;
  const size_t skipped = store->skipped_rows();
  if (skipped <= skipped_rows_shown) return;
  skipped_rows_shown = skipped;
  std::string text = fmt::format("{} stored row{} couldn't be read and {} left out of the lists.", skipped,
                                 skipped == 1 ? "" : "s", skipped == 1 ? "is" : "are");
  skipped_rows = SkippedRows{page, fmt::format("{} row{} unreadable", skipped, skipped == 1 ? "" : "s"), text};
  set_status(std::move(text), StatusKind::Warning);
}

void App::apply(JobMsg::DamagedCopied msg) {
  job_answered();
  if (!store_notice || store_notice->kind != StoreNotice::Kind::Damaged) return;
  damage.copy = copy_words(database_file, msg.copy);
  store_notice->text = damage.notice();
  set_status(store_notice->text, StatusKind::Warning);
}

std::string_view store_notice_label(const StoreNotice& notice) {
  switch (notice.kind) {
    case StoreNotice::Kind::InMemory:
      return "Not saving: the database couldn't be opened";
    case StoreNotice::Kind::Damaged:
      return "Not saving: the database is damaged";
    case StoreNotice::Kind::ReadOnly:
      return "Not saving: the database is read-only";
    case StoreNotice::Kind::DiskFull:
      return "Not saving: the disk is full";
  }
  return "";
}

std::string_view notes_saved_label(const std::optional<StoreNotice>& notice, bool demo, bool waiting, bool refused) {
  if (demo) return "Not saved: this is the demo";
  if (refused && !waiting) return "Not saved: the database refused the change";
  if (!notice) return waiting ? "Not saved yet" : "Saved on this PC";
  if (notice->kind == StoreNotice::Kind::ReadOnly) return "Not saved: the database is read-only";
  if (notice->kind == StoreNotice::Kind::DiskFull) return "Not saved yet";
  return "Not saved: kept only until you close";
}

const std::string_view kSettingsUnreadText =
    "Settings couldn't be read; started with the defaults (the old file is kept as config.json.bad)";

std::string waiting_reason(const StoreError& error) {
  switch (error.code & 0xff) {
    case SQLITE_FULL:
      return "the disk is full";
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return "the database is locked by another program";
    default:
      return error.display();
  }
}

std::string waiting_writes_label(const StoreError& error) { return "Not saving: " + waiting_reason(error); }

std::string draining_writes_label(size_t writes) { return fmt::format("Saving what waited: {} left", writes); }

std::string close_dialog_text(const std::vector<std::string>& parts, bool one, const std::string& reason) {
  std::string said;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) said += i + 1 == parts.size() ? " and " : ", ";
    said += parts[i];
  }
  if (said.empty()) said = "Some changes";
  said[0] = char(std::toupper(static_cast<unsigned char>(said[0])));
  return fmt::format("{} {} saved yet ({}).", said, one ? "isn't" : "aren't", reason);
}

std::string App::waiting_text(const std::string& reason) const {
  if (!store) return {};
  const Store::WaitingParts w = store->waiting_parts();
  std::vector<std::string> parts;
  bool one = true;  // a single thing, said in the singular
  auto counted = [&](size_t n, const char* what, const std::string& rest = {}) {
    if (n == 0) return;
    one = one && n == 1;
    parts.push_back(fmt::format("{} {}{}{}", n, what, n == 1 ? "" : "s", rest));
  };
  for (const auto& m : w.meetings) {
    auto meeting = std::find_if(meetings.begin(), meetings.end(), [&](const Meeting& o) { return o.id == m.id; });
    const std::string title = meeting != meetings.end() ? meeting->title : std::string("a meeting");
    counted(m.lines, "transcript line", " of " + title);
    if (m.saved) {
      one = false;  // "your notes … aren't"
      parts.push_back("your notes of " + title);
    }
  }
  for (const Uuid& id : w.conversations) {
    auto t = std::find_if(threads.begin(), threads.end(), [&](const ChatThread& c) { return c.id == id; });
    parts.push_back(t == threads.end() ? std::string("a conversation") : "your conversation " + t->title);
  }
  counted(w.library, "library change");
  counted(w.other, "other change");
  one = one && parts.size() == 1;
  return close_dialog_text(parts, one, reason);
}

std::string lost_writes_text(size_t count, const std::string& reason) {
  return fmt::format("{} change{} couldn't be saved: {}", count, count == 1 ? "" : "s", reason);
}

std::string unsaved_lines_text(int64_t count) {
  return fmt::format("{} line{} of this transcript {} not saved: the database refused {}.", count,
                     count == 1 ? "" : "s", count == 1 ? "was" : "were", count == 1 ? "it" : "them");
}

std::string waiting_writes_text(size_t writes, size_t lines) {
  return fmt::format(
      "{} change{} ({} transcript line{}) wait{} to be saved. They are kept in order and written as soon as the "
      "database takes them; closing the program before then loses them.",
      writes, writes == 1 ? "" : "s", lines, lines == 1 ? "" : "s", writes == 1 ? "s" : "");
}

}  // namespace brindlemark
