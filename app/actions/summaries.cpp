// Summaries and titles of meetings, and applying what the writing model sends back.
#include <algorithm>
#include <cctype>

#include "app/app.h"
#include "app/user_text.h"
#include "base/log.h"
#include "base/unicode.h"
#include "core/prompts.h"

namespace brindlemark {

namespace fs = std::filesystem;

std::optional<GenerationRequest> App::build_summary_request(const Uuid& id,
                                                            std::optional<std::vector<TranscriptLine>> read) {
  std::vector<TranscriptLine> source;
  if (read)
    source = std::move(*read);
  else if (selected_meeting == id)
    source = saved_lines(id, collect_final_lines(lines));
  else if (store)
    if (auto segs = store->segments(id)) source = std::move(*segs);
  const Meeting* m = find_meeting(id);
  if (!m) return std::nullopt;
  if (source.empty() && unicode::trim(m->shorthand).empty()) return std::nullopt;
  // Only a live meeting still being heard is summarised as unfinished; once
  // the user pressed Stop the summary is the final one.
  const bool live =
      recording && recording->meeting_id == id && recording->mode.is_live() && !recording->stop_requested_at;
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
  // Kept for a writing model: the card says so, and its arrival writes it.
  if (writer_missing()) return;
  // Another meeting's lines are read off the window's thread; the summary
  // counts as asked for meanwhile.
  if (selected_meeting != id && reads_off_window()) {
    pending[key] = std::string();
    read_lines_then(id, [](App& app, const Uuid& meeting, std::vector<TranscriptLine> read) {
      app.summarize_with(meeting, std::move(read));
    });
    return;
  }
  auto request = build_summary_request(id);
  if (!request) return;
  pending[key] = std::string();
  summary_asked_at[id] = now();
  start_generation(key, std::move(*request));
}

void App::summarize_with(const Uuid& id, std::vector<TranscriptLine> read) {
  const JobKey key = JobKey::summary(id);
  pending.erase(key);
  // Asked again while the lines were read: the summary that follows is
  // written again once it is done (apply_summary_done).
  if (auto request = build_summary_request(id, std::move(read))) {
    pending[key] = std::string();
    summary_asked_at[id] = now();
    start_generation(key, std::move(*request));
    return;
  }
  summarize_again.erase(id);
  // Nothing to summarise: the summaries cut off go on with the next.
  if (!cut_off_summaries.empty() && cut_off_summaries.front() == id) {
    cut_off_summaries.pop_front();
    next_cut_off_summary();
  }
}

bool App::reads_off_window() const {
  return store && store->read_place() && !store->read_place()->memory && !env_.reads_in_frame;
}

void App::read_lines_then(const Uuid& meeting, LinesStep then) {
  read_off_window([meeting, then = std::move(then), landing = store->watch_landing(meeting)](Store& from) -> OffWindowStep {
    std::vector<TranscriptLine> read;
    if (auto segs = from.segments(meeting)) read = std::move(*segs);
    const uint64_t shown = from.last_read_showed();
    return [meeting, then, read = std::move(read), shown, landing](App& app, bool add_waiting) mutable {
      if (add_waiting) app.store->apply_waiting(meeting, read, shown, landing.get());
      then(app, meeting, std::move(read));
    };
  });
}

void App::writer_refused(const JobKey& key) {
  if (key.kind == GenerationKind::Summary) {
    summarize_again.erase(key.id);
    summary_asked_at.erase(key.id);
  }
  if (key.kind != GenerationKind::Answer) return;
  auto it =
      std::find_if(chat_turns.begin(), chat_turns.end(), [&](const ChatItem& i) { return i.number == key.item(); });
  if (it == chat_turns.end()) return;
  // Live Assistance only speaks up with an answer.
  if (it->kind == TurnKind::Live) {
    chat_turns.erase(it);
    return;
  }
  it->state = ChatItem::State::Failed;
  it->error = std::string(NO_WRITER_ANSWER);
  // The question still names its conversation.
  if (const std::optional<Uuid> thread = it->thread) auto_title_thread(*thread);
}

void App::resume_cut_off_summaries() {
  // While writes wait the file lacks ends and summaries still on their way;
  // the queue's emptying asks again.
  if (cut_off_checked || !store || store_notice || demo) return;
  if (writes_waiting()) {
    after_writes_due = true;
    return;
  }
  if (!lists_reads.meetings_known) {
    models_work_due = true;
    return;
  }
  cut_off_checked = true;
  read_off_window([](Store& from) -> OffWindowStep {
    return [ids = from.meetings_without_summary()](App& app, bool) {
      if (!ids) {
        log::get("app")->warn("could not look for summaries cut off last time: {}", ids.error().display());
        return;
      }
      for (const Uuid& id : *ids)
        if (!(app.recording && app.recording->meeting_id == id)) app.cut_off_summaries.push_back(id);
      app.cut_off_total = app.cut_off_summaries.size();
      app.next_cut_off_summary();
    };
  });
}

void App::next_cut_off_summary() {
  while (!cut_off_summaries.empty()) {
    const Uuid id = cut_off_summaries.front();
    const Meeting* m = find_meeting(id);
    const JobKey key = JobKey::summary(id);
    // Asked for meanwhile (Update summary, say): this one follows it.
    if (m && !m->summary && is_pending(key)) return;
    if (m && !m->summary) request_summary(id);
    if (!m || !is_pending(key)) {
      cut_off_summaries.pop_front();
      continue;
    }
    const size_t number = cut_off_total - cut_off_summaries.size() + 1;
    // Cut off by a close, or ended while no writing model was there: the
    // words fit both.
    set_status(cut_off_total == 1 ? "Writing the summary of " + m->title + ", which doesn't have one yet…"
                                  : "Writing the summaries of meetings that don't have one yet: " + m->title + " (" +
                                        std::to_string(number) + " of " + std::to_string(cut_off_total) + ")…",
               StatusKind::Info);
    return;
  }
}

void App::title_meeting(const Uuid& id) {
  // The placeholder writer's notice is no title.
  if (!models.real_writer) return;
  const JobKey key = JobKey::meeting_title(id);
  if (is_pending(key)) return;
  const Meeting* m = find_meeting(id);
  if (!m || !prompts::is_placeholder_title(m->title) || !m->ended_at || !store) return;
  // The open meeting's lines are in hand; another's are read off the
  // window's thread, the title counting as asked for meanwhile.
  if (selected_meeting == id || !reads_off_window()) {
    if (selected_meeting == id) {
      title_meeting_with(id, saved_lines(id, collect_final_lines(lines)));
    } else if (auto stored = store->segments(id)) {
      title_meeting_with(id, *stored);
    }
    return;
  }
  pending[key] = std::string();
  read_lines_then(id, [](App& app, const Uuid& meeting, std::vector<TranscriptLine> read) {
    app.title_meeting_with(meeting, read);
  });
}

void App::title_meeting_with(const Uuid& id, const std::vector<TranscriptLine>& stored) {
  const JobKey key = JobKey::meeting_title(id);
  pending.erase(key);
  const Meeting* m = find_meeting(id);
  if (!models.real_writer || !m || !prompts::is_placeholder_title(m->title) || stored.empty()) return;
  pending[key] = std::string();
  start_generation(key, prompts::meeting_title_prompt(stored, m->shorthand, prompts::parse_terms(config.terms)));
}

void App::apply(JobMsg::GenerationToken msg) {
  if (msg.key.kind == GenerationKind::Answer) {
    for (ChatItem& item : chat_turns)
      if (item.number == msg.key.item()) {
        item.answer += msg.piece;
        break;
      }
    return;
  }
  pending[msg.key] += msg.piece;
}

namespace {

// What the model wrote: the streamed text, or the whole reply when nothing
// (or only white space) was streamed.
std::string generated_text(std::string streamed, const Result<std::string, std::string>& result) {
  if (unicode::trim(streamed).empty() && result) return *result;
  return streamed;
}

}  // namespace

std::string summary_ready_text(std::string_view title) {
  return "The summary of \"" + std::string(title) + "\" is ready.";
}

void App::apply_summary_done(const Uuid& id, Result<std::string, std::string> result, std::string streamed) {
  const bool marked = summarize_again.erase(id) > 0;
  summary_asked_at.erase(id);
  std::optional<std::string> failure;
  if (!result) failure = result.error();
  std::string summary;
  if (result) {
    summary = prompts::apply_terms(prompts::tidy_summary(generated_text(std::move(streamed), result)),
                                   prompts::parse_terms(config.terms));
    // A reply with nothing left after tidying must not replace a summary
    // the user may already rely on.
    if (unicode::trim(summary).empty()) failure = "the writing model gave back no text";
  }
  // Named: the meeting on screen may be another one, its own summary
  // still being written.
  const Meeting* named = find_meeting(id);
  const std::string of = named ? " of \"" + named->title + "\"" : std::string();
  if (failure) {
    log::get("app")->warn("could not write the summary{}: {}", of, *failure);
    set_status(with_advice("The summary" + of + " couldn't be written: " + *failure,
                           "Your notes and transcript are kept; press Update summary to try again."),
               StatusKind::Error);
  } else {
    if (Meeting* m = find_meeting(id)) m->summary = std::move(summary);
    save_meeting(id);
    // Another meeting being recorded keeps the status bar for itself: the
    // word would stay there, about a meeting nobody looks at, for the
    // rest of that recording.
    const bool recording_now = recording.has_value();
    if (!marked && !recording_now) {
      if (store && store->waiting_for(id) && store->waiting_error()) {
        note_kept("The summary");
      } else if (named) {
        set_status(summary_ready_text(named->title), StatusKind::Success);
        status.summary_of = id;
      }
    }
  }
  if (marked) request_summary(id);
  if (!marked && !cut_off_summaries.empty() && cut_off_summaries.front() == id) {
    cut_off_summaries.pop_front();
    next_cut_off_summary();
  }
}

void App::apply_title_done(const JobKey& key, Result<std::string, std::string> result, std::string streamed) {
  if (!result) {
    log::get("app")->warn("could not write a title: {}", result.error());
    return;
  }
  auto cleaned = prompts::clean_title(generated_text(std::move(streamed), result));
  if (!cleaned) return;
  const std::string title = prompts::apply_terms(*cleaned, prompts::parse_terms(config.terms));
  if (key.kind == GenerationKind::MeetingTitle) {
    Meeting* m = find_meeting(key.id);
    // The user may have named the meeting while its title was written.
    if (!m || !prompts::is_placeholder_title(m->title)) return;
    m->title = title;
    save_meeting(key.id);
    retitle_meeting_source(key.id, title);
    return;
  }
  if (!store) return;
  auto changed = store->set_thread_title(key.id, title, TitleKind::Auto);
  if (changed && *changed) reload_threads();
}

void App::apply_answer_done(uint64_t number, Result<std::string, std::string> result) {
  auto it = std::find_if(chat_turns.begin(), chat_turns.end(), [&](const ChatItem& i) { return i.number == number; });
  if (it != chat_turns.end()) {
    ChatItem& item = *it;
    if (result) {
      if (unicode::trim(item.answer).empty()) item.answer = std::move(*result);
      item.state = ChatItem::State::Done;
    } else {
      std::string why = std::move(result.error());
      if (!why.empty()) why[0] = char(std::toupper(static_cast<unsigned char>(why[0])));
      item.error = with_advice(why, "Ask again, or choose another writing model in Settings.");
      item.state = ChatItem::State::Failed;
    }
    if (item.kind == TurnKind::Live) {
      std::string_view said = unicode::trim(item.answer);
      while (!said.empty() && said.front() == '"') said.remove_prefix(1);
      while (!said.empty() && said.back() == '"') said.remove_suffix(1);
      if (said == prompts::LIVE_NO_ANSWER) chat_turns.erase(it);
    }
  }
  save_chat_answer(number);
}

void App::apply(JobMsg::GenerationDone msg) {
  job_answered();
  std::string streamed;
  if (auto it = pending.find(msg.key); it != pending.end()) {
    streamed = std::move(it->second);
    pending.erase(it);
  }
  switch (msg.key.kind) {
    case GenerationKind::Summary:
      apply_summary_done(msg.key.id, std::move(msg.result), std::move(streamed));
      break;
    case GenerationKind::MeetingTitle:
    case GenerationKind::ThreadTitle:
      apply_title_done(msg.key, std::move(msg.result), std::move(streamed));
      break;
    case GenerationKind::Answer:
      apply_answer_done(msg.key.item(), std::move(msg.result));
      break;
  }
}

}  // namespace brindlemark
