// Summaries and titles of meetings, and applying what the writing model sends back.
#include "app/app.h"
#include "base/unicode.h"
#include "core/prompts.h"

namespace brindlemark {

namespace fs = std::filesystem;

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

void App::apply(JobMsg::GenerationToken msg) {
  if (msg.key.kind == GenerationKind::Answer) {
    for (ChatItem& item : chat_turns)
      if (item.number == msg.key.item()) {
        item.answer += msg.piece;
        item.state = ChatItem::State::Writing;
      }
    return;
  }
  if (auto it = pending.find(msg.key); it != pending.end()) it->second += msg.piece;
}

void App::apply(JobMsg::GenerationDone msg) {
  job_answered();
  pending.erase(msg.key);
  if (msg.key.kind != GenerationKind::Answer) return;
  for (ChatItem& item : chat_turns) {
    if (item.number != msg.key.item()) continue;
    if (msg.result) {
      item.answer = std::move(*msg.result);
      item.state = ChatItem::State::Done;
    } else {
      item.error = std::move(msg.result.error());
      item.state = ChatItem::State::Failed;
    }
    save_chat_answer(item.number);
    break;
  }
}

}  // namespace brindlemark
