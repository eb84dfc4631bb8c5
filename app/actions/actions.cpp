// The App's actions that the frame update, the hosts and the tour call.
// Each runs on the GUI thread; whatever is slow goes to a job thread and
// comes back through poll_jobs.
#include <ctime>
#include <thread>

#include "app/app.h"
#include "app/names.h"
#include "app/source_text.h"
#include "asr/pipeline/demo.h"
#include "asr/pipeline/starters.h"
#include "base/log.h"
#include "base/unicode.h"
#include "core/prompts.h"

namespace brindlemark {

namespace fs = std::filesystem;

MonoTime App::now() const { return env_.now ? env_.now() : std::chrono::steady_clock::now(); }

void App::spawn_job(JobBody body) { start_job(env_.spawner, std::move(body)); }

void App::request_repaint_now() const {
  if (env_.repaint) env_.repaint();
}

Meeting* App::find_meeting(const Uuid& id) {
  for (Meeting& m : meetings)
    if (m.id == id) return &m;
  return nullptr;
}

namespace {

LocalDateTime local_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return LocalDateTime{tm.tm_year + 1900, unsigned(tm.tm_mon + 1), unsigned(tm.tm_mday), unsigned(tm.tm_hour),
                       unsigned(tm.tm_min)};
}

}  // namespace

std::vector<TranscriptLine> App::collect_final_lines(const std::vector<TranscriptLine>& in) {
  std::vector<TranscriptLine> out;
  for (const TranscriptLine& l : in)
    if (l.is_final) out.push_back(l);
  return out;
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

std::optional<GenerationRequest> App::build_summary_request(const Uuid& id) {
  Meeting* m = find_meeting(id);
  if (!m) return std::nullopt;
  const bool live = recording && recording->meeting_id == id;
  std::vector<TranscriptLine> source;
  if (live || selected_meeting == id)
    source = collect_final_lines(lines);
  else if (store)
    if (auto segs = store->segments(id)) source = std::move(*segs);
  if (source.empty() && unicode::trim(m->shorthand).empty()) return std::nullopt;
  SummaryOptions options{prompts::parse_terms(config.terms), m->kind, m->style, live};
  return prompts::summary_prompt(source, m->shorthand, options);
}

void App::request_summary(const Uuid& id) {
  if (recording && recording->meeting_id == id) {
    recording->finals_since_summary = 0;
    recording->notes_edited_at.reset();
  }
  const JobKey key = JobKey::summary(id);
  if (is_pending(key)) {
    summarize_again.insert(id);
    return;
  }
  auto request = build_summary_request(id);
  if (!request) return;
  pending.emplace(key, std::string());
  start_generation(key, std::move(*request));
}

void App::title_meeting(const Uuid& id) {
  const JobKey key = JobKey::meeting_title(id);
  if (is_pending(key)) return;
  Meeting* m = find_meeting(id);
  if (!m) return;
  std::vector<TranscriptLine> source = collect_final_lines(lines);
  if (recording == std::nullopt && selected_meeting != id && store)
    if (auto segs = store->segments(id)) source = std::move(*segs);
  pending.emplace(key, std::string());
  start_generation(key, prompts::meeting_title_prompt(source, m->shorthand, prompts::parse_terms(config.terms)));
}

void App::start_indexing(std::shared_ptr<Embedder> search, std::string label, std::vector<IndexItem> items) {
  ++jobs_in_flight;
  spawn_job([r = reporter(), search = std::move(search), label = std::move(label), items = std::move(items)]() mutable {
    std::vector<PreparedSource> out;
    for (IndexItem& item : items) {
      auto prepared = embed_text_source(std::move(item), *search);
      if (!prepared) {
        r.report(JobMsg{JobMsg::SourcesAdded{label, Err(prepared.error())}});
        return;
      }
      out.push_back(std::move(*prepared));
    }
    r.report(JobMsg{JobMsg::SourcesAdded{label, std::move(out)}});
  });
}

void App::start_library_add(std::shared_ptr<Embedder> search, fs::path path) {
  bool start_worker = false;
  if (!library_queue->add(std::move(path), std::move(search), start_worker)) return;  // already waiting
  ++jobs_in_flight;
  if (!start_worker) return;
  LibraryPreparer prepare = prepare_library_path ? prepare_library_path : LibraryPreparer(prepare_plain_documents);
  spawn_job([r = reporter(), queue = library_queue, prepare = std::move(prepare)] {
    while (auto entry = queue->take()) {
      Result<std::vector<PreparedSource>, std::string> result = Err(std::string("no search model"));
      try {
        if (entry->search) result = prepare(entry->path, *entry->search);
      } catch (...) {
        result = Err(current_exception_text());
      }
      r.report(JobMsg{JobMsg::SourcesAdded{path_display_name(entry->path), std::move(result)}});
    }
  });
}

void App::add_to_library(const fs::path& path) { start_library_add(models.search, path); }

void App::ask_question(std::string text, bool live) {
  if (!open_thread && store) {
    if (auto created =
            store->create_thread(short_title(text), live ? std::optional<Uuid>(selected_meeting) : std::nullopt)) {
      open_thread = created->id;
      reload_threads();
    }
  }
  if (store)
    if (auto counted = store->count_chat_question(); !counted)
      log::get("app")->warn("could not count chat question: {}", counted.error().display());
  ChatItem item;
  item.question = text;
  item.asked_at = utc_now();
  item.number = next_chat_item++;
  item.thread = open_thread;
  item.kind = live ? TurnKind::Live : TurnKind::Asked;
  chat_turns.push_back(item);
  ++jobs_in_flight;
  spawn_job([r = reporter(), search = models.search, number = item.number, text = std::move(text)] {
    EmbedInput input{text, std::nullopt, EmbedPurpose::Question};
    Result<std::vector<float>, std::string> vec = Err(std::string("no search model"));
    if (search) {
      auto out = search->embed(std::span<const EmbedInput>(&input, 1));
      if (out && !out->empty())
        vec = std::move(out->front());
      else if (!out)
        vec = Err(out.error().display());
    }
    r.report(JobMsg{JobMsg::QueryEmbedding{number, std::move(vec)}});
  });
}

void App::open_source_preview(const Uuid& id, std::optional<std::string> excerpt) {
  std::vector<LibrarySource> list;
  if (store)
    if (auto l = store->list_sources()) list = std::move(*l);
  for (const LibrarySource& s : list) {
    if (s.id != id) continue;
    std::string text;
    if (auto t = source_text(*store, s, nullptr))
      text = std::move(*t);
    else if (excerpt)
      text = *excerpt;
    preview = SourcePreview{s, std::move(text), std::move(excerpt)};
    return;
  }
  set_status("That source is no longer in your library.", StatusKind::Warning);
}

void App::open_conversation(std::optional<Uuid> thread) {
  open_thread = thread;
  chat_turns.clear();
  if (!thread || !store) return;
  auto turns = store->turns(*thread);
  if (!turns) return;
  for (ChatTurn& t : *turns) {
    ChatItem item;
    item.question = std::move(t.question);
    item.answer = std::move(t.answer);
    item.sources = std::move(t.sources);
    item.asked_at = t.created_at;
    item.number = next_chat_item++;
    item.thread = thread;
    item.state = ChatItem::State::Done;
    item.saved = true;
    item.kind = t.kind;
    chat_turns.push_back(std::move(item));
  }
}

void App::save_meeting(const Uuid& id) {
  Meeting* m = find_meeting(id);
  if (!m || !store) return;
  if (auto saved = store->save_meeting(*m); !saved)
    set_status("This meeting couldn't be saved: " + saved.error().display(), StatusKind::Error);
}

void App::set_archived(const Uuid& id, bool archived) {
  if (recording && recording->meeting_id == id) return;
  Meeting* m = find_meeting(id);
  if (!m) return;
  m->archived = archived;
  save_meeting(id);
  if (archived && selected_meeting == id && !show_archived_meetings) {
    selected_meeting.reset();
    for (const Meeting& other : meetings)
      if (!other.archived) {
        selected_meeting = other.id;
        break;
      }
    reload_segments();
  }
  set_status(archived ? "Meeting archived. Find it under Archived in the meeting list."
                      : "Meeting moved back to your meetings.",
             StatusKind::Success);
}

void App::delete_meeting(const Uuid& id) {
  if (!store) return;
  if (auto deleted = store->delete_meeting(id); !deleted) {
    set_status("The meeting couldn't be deleted: " + deleted.error().display(), StatusKind::Error);
    return;
  }
  (void)store->delete_sources_at("meeting:" + id.to_string());
  if (auto list = store->list_meetings())
    meetings = std::move(*list);
  else
    meetings.clear();
  if (selected_meeting == id) {
    selected_meeting.reset();
    lines.clear();
  }
  reload_threads();
  if (auto counts = store->stats())
    stats = *counts;
  else
    stats = {};
  set_status("Meeting deleted.", StatusKind::Success);
}

void App::choose_export_path(const Uuid&, uint8_t) {
  // The save dialog and the exporters come with the export jobs.
}

bool App::model_available(const download::ModelCatalogEntry& entry) const {
  if (demo) return pretend_downloaded.count(entry.id) > 0;
  return entry.is_installed(config.models_dir);
}

void App::start_downloads(std::vector<const download::ModelCatalogEntry*> entries) {
  if (downloads.running) return;
  downloads = DownloadState{};
  downloads.entries = entries;
  downloads.running = true;
  if (!demo) return;  // real downloads arrive with the download jobs
  // Demo mode pretends: each entry "downloads" in a few steps that stop as
  // soon as the run is cancelled.
  spawn_job([r = reporter(), cancel = downloads.cancel, entries = std::move(entries)] {
    for (const download::ModelCatalogEntry* e : entries) {
      for (int step = 0; step < 20; ++step) {
        if (cancel->load()) {
          r.report(JobMsg{JobMsg::DownloadsFinished{true}});
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      r.report(JobMsg{JobMsg::ModelDownloaded{std::string(e->id), {}}});
    }
    r.report(JobMsg{JobMsg::DownloadsFinished{false}});
  });
}

}  // namespace brindlemark
