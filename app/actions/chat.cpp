// Asking questions, applying their library search, conversations, source
// previews and the facts the assistant is told about the program.
#include <algorithm>

#include <fmt/format.h>

#include "app/app.h"
#include "app/names.h"
#include "app/source_text.h"
#include "app/user_text.h"
#include "base/log.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "base/version.h"
#include "core/prompts.h"
#include "library/extract.h"
#include "library/passages.h"

namespace brindlemark {

namespace fs = std::filesystem;

namespace {

// How many words a follow-up may have and still be searched together with
// the question before it: "and the budget?" alone finds nothing useful.
constexpr size_t kFollowUpWords = 8;
constexpr size_t kSearchHits = 32;
constexpr size_t kPassages = 6;
const prepare::PassageOptions kPassageOptions{3, 0.3f, 0.5f};

constexpr std::string_view kNothingFound = "I couldn't find anything about that in your library or past meetings.";

// A conversation that a Live Assistance question opened and that nothing
// was ever said in: once its last question is dropped it goes too, or every
// meeting without an answer from the library would leave an empty one.
void drop_unused_conversation(App& app, const std::optional<Uuid>& thread) {
  if (!thread || !app.store) return;
  for (const ChatItem& i : app.chat_turns)
    if (i.thread == thread) return;
  auto t = std::find_if(app.threads.begin(), app.threads.end(), [&](const ChatThread& c) { return c.id == *thread; });
  if (t == app.threads.end() || t->title_kind == TitleKind::User) return;
  // The turns read back include those still waiting to be written: a
  // delete would drop them from the queue.
  auto turns = app.store->turns(*thread);
  if (!turns || !turns->empty() || !app.store->delete_thread(*thread)) return;
  app.threads.erase(t);
  if (app.open_thread == thread) app.open_thread.reset();
}

ChatItem* find_item(std::vector<ChatItem>& items, uint64_t number) {
  for (ChatItem& i : items)
    if (i.number == number) return &i;
  return nullptr;
}

std::string_view kind_label(download::ModelKind k) {
  switch (k) {
    case download::ModelKind::Embedding:
      return "search";
    case download::ModelKind::Speech:
      return "speech";
    default:
      return "writing";
  }
}

std::string_view on_off(bool b) { return b ? "on" : "off"; }

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

uint64_t gpu_memory_gb(uint64_t bytes) { return (bytes + (uint64_t(1) << 29)) >> 30; }

std::string app_facts(const App& app) {
  const Config& c = app.config;
  const std::optional<live::GpuInfo>& gpu = app.gpu;
  const uint64_t gpu_gb = gpu ? gpu_memory_gb(gpu->total_memory) : 0;
  const bool capable_gpu = gpu && gpu->compute_major >= 8 && gpu->driver_version >= 13000;

  std::vector<std::string> downloaded, available;
  for (const download::ModelCatalogEntry& e : download::catalog()) {
    if (e.kind == download::ModelKind::RuntimeLibraries) continue;
    const bool have = app.model_available(e);
    const bool fits = e.min_gpu_gb == 0 || (capable_gpu && gpu_gb >= e.min_gpu_gb);
    if (!fits && !have) continue;
    std::string text = short_model_name(e.display_name);
    if (auto tier = model_tier_label(e.id))
      text = fmt::format("{} ({}, {})", text, kind_label(e.kind), *tier);
    else
      text = fmt::format("{} ({})", text, kind_label(e.kind));
    (have ? downloaded : available).push_back(std::move(text));
  }

  std::vector<std::string> out;
  out.push_back("Brindlemark version: " + std::string(program_version()));
  std::string writer = c.custom_gguf ? "the user's own GGUF file " + c.custom_gguf->filename().string()
                                     : app.models.writer_name.value_or("none loaded");
  out.push_back("Writing model (notes, summaries, chat): " + writer);
  out.push_back("Search model: " + app.models.search_name.value_or("none loaded"));
  out.push_back("Speech model: " + app.models.speech_name.value_or("none loaded"));
  out.push_back("Models downloaded on this PC: " + joined(downloaded, ", "));
  if (gpu) {
    out.push_back(fmt::format("Graphics card: {} with {} GB", gpu->name, gpu_gb));
    if (capable_gpu && gpu_gb >= 6)
      out.push_back(
          "Cohere Transcribe (speech, on the graphics card) can also be used: the user downloads it from Cohere's "
          "Hugging Face page, then picks its folder in Settings, Models with Choose folder\u2026");
  }
  if (!available.empty()) out.push_back("Models available to download in Settings: " + joined(available, ", "));
  out.push_back(c.gpu_layers != 0 ? fmt::format("Graphics card: {} model layers run on the GPU", c.gpu_layers)
                                  : std::string("Graphics card: not used, models run on the processor"));
  out.push_back("Transcription language: " + c.language.value_or("detected automatically"));
  out.push_back(c.live_enhance_every != 0
                    ? fmt::format("Live Enhance (live summary): rewrites the summary after every {} transcript lines "
                                  "and when typing pauses",
                                  c.live_enhance_every)
                    : std::string("Live Enhance (live summary): off"));
  out.push_back(fmt::format("Recording: {}", sources_label(c.audio_sources)));
  out.push_back(fmt::format("Live Assistance: {}", on_off(c.live_assistance)));
  out.push_back(fmt::format("Keep audio recordings: {}", on_off(c.keep_audio)));
  out.push_back(fmt::format("Search detail: {} dimensions", c.embed_dim));
  out.push_back(fmt::format("Theme: {}", theme_name(c.theme)));
  out.push_back(fmt::format("Library: {} items, {} meetings, {} saved conversations", app.stats.sources,
                            app.meetings.size(), app.threads.size()));
  if (app.recording)
    for (const Meeting& m : app.meetings)
      if (m.id == app.recording->meeting_id) {
        out.push_back("Right now: recording \"" + m.title + "\"");
        break;
      }
  if (app.demo) out.push_back("This is the demo, with sample data and placeholder models.");
  return joined(out, "\n");
}

void App::ask_question(std::string text, bool live) {
  if (!live && store) {
    if (auto counted = store->count_chat_question(); !counted)
      log::get("app")->warn("could not count chat question: {}", counted.error().display());
    request_counts();
  }

  if (!open_thread && store) {
    const Meeting* selected = selected_meeting ? find_meeting(*selected_meeting) : nullptr;
    std::string title;
    if (live)
      title = "Live assistance in " + (selected ? selected->title : std::string("this meeting"));
    else
      title = prompts::is_small_talk(text) ? std::string("New conversation") : short_title(text);
    if (auto created = store->create_thread(title, selected_meeting)) {
      open_thread = created->id;
      threads.insert(threads.begin(), std::move(*created));
    } else {
      set_status("This conversation couldn't be saved: " + store_failure_text(created.error()), StatusKind::Error);
    }
  }

  ChatItem item;
  item.question = text;
  item.asked_at = utc_now();
  item.number = ++next_chat_item;
  item.thread = open_thread;
  item.kind = live ? TurnKind::Live : TurnKind::Asked;
  // The question is kept from the moment it is asked: an answer cut off by
  // a close or a crash loses the answer only. (A live question is kept once
  // answered: one the library has no answer for is dropped.) While writes
  // wait it waits behind them, under a key its answer finds it by.
  if (!live && item.thread && store) {
    if (auto stored = store->append_turn(*item.thread, ChatTurn{text, "", {}, item.asked_at, item.kind}))
      item.stored_turn = *stored;
    else
      set_status("This question couldn't be saved: " + store_failure_text(stored.error()), StatusKind::Error);
  }
  const uint64_t number = item.number;
  chat_turns.push_back(std::move(item));
  if (!live && writes_held_back()) note_kept("Your question");

  // No library search either: without a writing model nothing is
  // written from what it finds, and "nothing found" would give the wrong
  // reason.
  if (writer_missing()) {
    writer_refused(JobKey::answer(number));
    return;
  }
  auto history = [&] { return chat_history(chat_turns, number); };
  if (!live) {
    const bool small_talk = prompts::is_small_talk(text);
    if (small_talk || prompts::is_app_question(text)) {
      chat_turns.back().state = ChatItem::State::Writing;
      const std::string facts = app_facts(*this);
      GenerationRequest request =
          small_talk ? prompts::small_talk_prompt(text, facts) : prompts::app_question_prompt(text, facts);
      start_generation(JobKey::answer(number), prompts::insert_history(std::move(request), history()));
      return;
    }
    if (recording && prompts::is_recap_request(text)) {
      chat_turns.back().state = ChatItem::State::Writing;
      const Meeting* m = find_meeting(recording->meeting_id);
      SummaryOptions options{prompts::parse_terms(config.terms), m ? m->kind : MeetingKind::General,
                             m ? m->style : SummaryStyle::Standard, true};
      start_generation(JobKey::answer(number),
                       prompts::summary_prompt(collect_final_lines(lines), m ? m->shorthand : "", options));
      return;
    }
  }

  // A short follow-up ("and the budget?") only finds its passages together
  // with the question it follows.
  const auto earlier = history();
  std::string search_text = text;
  if (!earlier.empty() && unicode::count_words(text) <= kFollowUpWords)
    search_text = earlier.back().question + " " + text;
  ++jobs_in_flight;
  std::optional<Store::ReadPlace> place = store ? store->read_place() : std::nullopt;
  spawn_job(
      [r = reporter(), search = models.search, number, search_text = std::move(search_text), place = std::move(place)] {
        Result<std::vector<float>, std::string> vec = Err(std::string("no search model is loaded"));
        if (search) {
          EmbedInput input{search_text, std::nullopt, EmbedPurpose::Question};
          auto out = search->embed(std::span<const EmbedInput>(&input, 1));
          if (!out)
            vec = Err(out.error().display());
          else if (out->empty())
            vec = Err(std::string("the search model returned no vector"));
          else
            vec = std::move(out->front());
        }
        JobMsg::QueryEmbedding msg{number, std::move(vec)};
        if (place && msg.result && !msg.result->empty()) {
          try {
            if (auto reader = Store::open_reader(*place); !reader)
              msg.hits = Err(reader.error().display());
            else if (auto hits = reader->search(*msg.result, kSearchHits)) {
              msg.hits = std::move(*hits);
              msg.unreadable = reader->unreadable_passages();
            } else {
              msg.hits = Err(hits.error().display());
            }
          } catch (...) {
            msg.hits = Err(current_exception_text());
          }
        }
        r.report(JobMsg{std::move(msg)});
      });
}

void App::apply(JobMsg::QueryEmbedding msg) {
  job_answered();
  std::optional<std::string> failure;
  std::vector<SearchHit> passages;
  if (!msg.result) {
    failure = std::move(msg.result.error());
  } else if (msg.hits) {
    if (*msg.hits)
      passages = prepare::select_passages(std::move(**msg.hits), kPassages, kPassageOptions);
    else
      failure = msg.hits->error();
  } else if (!msg.result->empty() && store) {
    if (auto hits = store->search(*msg.result, kSearchHits)) {
      passages = prepare::select_passages(std::move(*hits), kPassages, kPassageOptions);
      msg.unreadable = store->unreadable_passages();
    } else {
      failure = hits.error().display();
    }
  }
  note_unreadable_passages(msg.unreadable);
  const std::vector<TranscriptLine> finals = recording ? collect_final_lines(lines) : std::vector<TranscriptLine>{};

  ChatItem* item = find_item(chat_turns, msg.item);
  if (!item) return;
  if (failure) {
    item->state = ChatItem::State::Failed;
    item->error =
        "Your library couldn't be searched: ask again, and if it happens again, press Apply and reload "
        "models in Settings. Details: " +
        *failure;
    return;
  }
  item->sources.clear();
  for (size_t i = 0; i < passages.size(); ++i)
    item->sources.push_back(TurnSource{i + 1, passages[i].source_id, passages[i].source_title, passages[i].text});
  item->no_sources = passages.empty();
  if (passages.empty()) {
    if (item->kind == TurnKind::Live) {
      // Live Assistance only speaks up when the library backs it.
      const std::optional<Uuid> thread = item->thread;
      chat_turns.erase(chat_turns.begin() + (item - chat_turns.data()));
      drop_unused_conversation(*this, thread);
      return;
    }
    if (finals.empty()) {
      item->answer = std::string(kNothingFound);
      item->state = ChatItem::State::Done;
      save_chat_answer(msg.item);
      return;
    }
  }
  item->state = ChatItem::State::Writing;
  GenerationRequest request;
  if (item->kind == TurnKind::Live) {
    request = prompts::live_assist_prompt(item->question, passages, finals);
  } else {
    request = prompts::insert_history(prompts::chat_prompt(item->question, passages, finals),
                                      chat_history(chat_turns, msg.item));
  }
  start_generation(JobKey::answer(msg.item), std::move(request));
}

void App::open_source_preview(const Uuid& id, std::optional<std::string> excerpt) {
  std::vector<LibrarySource> list;
  if (store)
    if (auto found = store->find_source(id); found && *found) list.push_back(std::move(**found));
  for (const LibrarySource& s : list) {
    // The text (a document's may be megabytes) is read off the window's
    // thread, the file again when none was stored; the excerpt shows
    // meanwhile.
    if (reads_off_window()) {
      preview = SourcePreview{s, excerpt.value_or(std::string()), excerpt, true};
      ++jobs_in_flight;
      spawn_read([r = reporter(), place = *store->read_place(), s] {
        JobMsg::SourceRead msg{s.id, std::nullopt};
        try {
          if (auto reader = Store::open_reader(place))
            msg.text = source_text(*reader, s, [](const fs::path& path) -> std::optional<std::string> {
              if (auto doc = prepare::extract_text(path)) return std::move(doc->text);
              return std::nullopt;
            });
        } catch (...) {
          // a reader that throws is a file that could not be read
        }
        r.report(JobMsg{std::move(msg)});
      });
      return;
    }
    std::string text;
    bool reread = false;
    if (auto t = source_text(*store, s, nullptr)) {
      text = std::move(*t);
    } else {
      if (excerpt) text = *excerpt;
      // A document stored without its text (by an older version): its file
      // is read on a worker, never in the frame; the preview fills in when
      // the text arrives.
      reread = s.kind == SourceKind::File && !s.location.empty();
    }
    preview = SourcePreview{s, std::move(text), std::move(excerpt), reread};
    if (reread) {
      ++jobs_in_flight;
      spawn_job([r = reporter(), id = s.id, path = fs::path(s.location)] {
        JobMsg::SourceRead msg{id, std::nullopt};
        try {
          if (auto doc = prepare::extract_text(path)) msg.text = std::move(doc->text);
        } catch (...) {
          // a reader that throws is a file that could not be read
        }
        r.report(JobMsg{std::move(msg)});
      });
    }
    return;
  }
  set_status("That source is no longer in your library.", StatusKind::Warning);
}

void App::apply(JobMsg::SourceRead msg) {
  job_answered();
  // A preview closed or replaced since then takes nothing.
  if (!preview || !preview->reading || preview->source.id != msg.source) return;
  preview->reading = false;
  if (msg.text) {
    preview->text = std::move(*msg.text);
    return;
  }
  // Only a document has a file to read again.
  if (preview->source.kind != SourceKind::File || preview->source.location.empty()) return;
  set_status(preview->source.title + " couldn't be read from " + utf8::shown(preview->source.location) +
                 ", so the preview shows only what the library kept of it.",
             StatusKind::Warning);
}

void App::open_conversation(std::optional<Uuid> thread) {
  // Only questions still being answered stay: they finish into their own
  // conversation. Everything else is either stored (and comes back below
  // when its conversation opens) or was never meant to be kept.
  std::vector<ChatItem> kept;
  for (ChatItem& i : chat_turns)
    if (i.state == ChatItem::State::Searching || i.state == ChatItem::State::Writing) kept.push_back(std::move(i));
  open_thread = thread;
  chat_turns = std::move(kept);
  turns_reading.reset();
  if (!thread || !store) return;
  // Read off the window's thread, unless some of its turns still wait for
  // the file (only the store's own read gives those).
  if (!reads_off_window() || store->waiting_for(*thread)) {
    std::vector<ChatTurn> turns;
    if (auto t = store->turns(*thread)) turns = std::move(*t);
    show_turns(*thread, std::move(turns));
    return;
  }
  turns_reading = thread;
  read_off_window([id = *thread](Store& from) -> OffWindowStep {
    std::vector<ChatTurn> turns;
    if (auto t = from.turns(id)) turns = std::move(*t);
    return [id, turns = std::move(turns)](App& app, bool) mutable {
      // Another conversation opened meanwhile reads its own.
      if (app.turns_reading != id || app.open_thread != id) return;
      app.turns_reading.reset();
      app.show_turns(id, std::move(turns));
    };
  });
}

void App::show_turns(const Uuid& thread, std::vector<ChatTurn> turns) {
  std::vector<ChatItem> kept = std::move(chat_turns);
  chat_turns.clear();
  for (ChatTurn& t : turns) {
    // A question still being answered, or asked while the turns were read,
    // comes from the items in hand.
    if (std::any_of(kept.begin(), kept.end(), [&](const ChatItem& i) {
          return i.thread == thread && i.question == t.question &&
                 unix_seconds(i.asked_at) == unix_seconds(t.created_at);
        }))
      continue;
    ChatItem item;
    item.no_sources = t.sources.empty() && prompts::cited_numbers(t.answer).empty();
    item.question = std::move(t.question);
    item.answer = std::move(t.answer);
    item.sources = std::move(t.sources);
    item.asked_at = t.created_at;
    item.number = ++next_chat_item;
    item.thread = thread;
    item.state = ChatItem::State::Done;
    if (unicode::trim(item.answer).empty()) {
      // Asked, then cut off (or failed) before its answer was written.
      item.state = ChatItem::State::Failed;
      item.error = "The answer wasn't written.";
    }
    item.saved = true;
    item.kind = t.kind;
    chat_turns.push_back(std::move(item));
  }
  for (ChatItem& i : kept) chat_turns.push_back(std::move(i));
}

void App::auto_title_thread(const Uuid& id) {
  auto thread = std::find_if(threads.begin(), threads.end(), [&](const ChatThread& t) { return t.id == id; });
  if (thread == threads.end() || thread->title_kind != TitleKind::First) return;
  const JobKey key = JobKey::thread_title(id);
  if (is_pending(key) || !store) return;
  // The open conversation's turns are in hand, those still on their way to
  // the file among them; another's are read off the window's thread (a
  // conversation may hold thousands).
  if (open_thread == id || store->waiting_for(id) || !reads_off_window()) {
    if (open_thread != id) {
      // Turns still on their way to the file are only in the store's own
      // read.
      std::vector<ChatExchange> exchanges;
      if (auto turns = store->turns(id))
        for (ChatTurn& t : *turns)
          if (t.kind == TurnKind::Asked && !prompts::is_small_talk(t.question))
            exchanges.push_back({std::move(t.question), std::move(t.answer)});
      title_thread_with(id, std::move(exchanges));
      return;
    }
    std::vector<ChatExchange> exchanges;
    for (const ChatItem& item : chat_turns)
      if (item.thread == id && (item.saved || item.stored_turn) && item.kind == TurnKind::Asked &&
          !prompts::is_small_talk(item.question))
        exchanges.push_back({item.question, item.answer});
    title_thread_with(id, std::move(exchanges));
    return;
  }
  read_off_window([id](Store& from) -> OffWindowStep {
    std::vector<ChatExchange> exchanges;
    if (auto turns = from.turns(id))
      for (ChatTurn& t : *turns)
        if (t.kind == TurnKind::Asked && !prompts::is_small_talk(t.question))
          exchanges.push_back({std::move(t.question), std::move(t.answer)});
    return [id, exchanges = std::move(exchanges)](App& app, bool) mutable {
      app.title_thread_with(id, std::move(exchanges));
    };
  });
}

void App::title_thread_with(const Uuid& id, std::vector<ChatExchange> exchanges) {
  auto thread = std::find_if(threads.begin(), threads.end(), [&](const ChatThread& t) { return t.id == id; });
  if (thread == threads.end() || thread->title_kind != TitleKind::First || !store) return;
  const JobKey key = JobKey::thread_title(id);
  if (is_pending(key) || exchanges.empty()) return;
  const std::string quick = short_title(exchanges.front().question);
  if (quick != thread->title)
    if (auto changed = store->set_thread_title(id, quick, TitleKind::First); changed && *changed) reload_threads();
  if (!models.real_writer) return;
  pending[key] = std::string();
  start_generation(key, prompts::thread_title_prompt(exchanges));
}

void App::save_chat_answer(uint64_t number) {
  ChatItem* item = find_item(chat_turns, number);
  if (!item || item->saved || item->state != ChatItem::State::Done || !item->thread || !store) return;
  ChatTurn turn{item->question, item->answer, item->sources, item->asked_at, item->kind};
  StoreResult<void> stored;
  if (item->stored_turn) {
    stored = store->set_turn_answer(*item->stored_turn, item->answer, item->sources);
  } else if (auto appended = store->append_turn(*item->thread, turn); appended) {
    item->stored_turn = *appended;
  } else {
    stored = Err(std::move(appended).error());
  }
  if (!stored) {
    set_status("This answer couldn't be saved: " + store_failure_text(stored.error()), StatusKind::Error);
    return;
  }
  item->saved = true;
  if (writes_waiting()) answers_on_their_way.insert(number);
  if (writes_held_back()) note_kept("This answer");
  const Uuid thread = *item->thread;
  reload_threads();
  auto_title_thread(thread);
}

std::vector<ChatExchange> App::chat_history(const std::vector<ChatItem>& items, uint64_t number) {
  std::vector<ChatExchange> out;
  auto target = std::find_if(items.begin(), items.end(), [&](const ChatItem& i) { return i.number == number; });
  if (target == items.end()) return out;
  for (auto it = items.begin(); it != target; ++it) {
    if (it->thread != target->thread || it->kind != TurnKind::Asked || it->state != ChatItem::State::Done ||
        it->no_sources || unicode::trim(it->answer).empty())
      continue;
    out.push_back({it->question, it->answer});
  }
  return out;
}

}  // namespace brindlemark
