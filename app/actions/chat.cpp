// Asking questions, conversations and source previews.
#include <algorithm>

#include "app/app.h"
#include "app/names.h"
#include "app/source_text.h"
#include "base/log.h"
#include "base/unicode.h"

namespace brindlemark {

namespace fs = std::filesystem;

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

void App::apply(JobMsg::QueryEmbedding) { job_answered(); }

void App::save_chat_answer(uint64_t number) {
  for (ChatItem& item : chat_turns) {
    if (item.number != number) continue;
    if (item.saved || item.state != ChatItem::State::Done || !item.thread || !store) return;
    ChatTurn turn{item.question, item.answer, item.sources, item.asked_at, item.kind};
    if (auto stored = store->append_turn(*item.thread, turn); !stored) {
      set_status("This answer couldn't be saved: " + stored.error().display(), StatusKind::Error);
      return;
    }
    item.saved = true;
    reload_threads();
    return;
  }
}

std::vector<std::pair<std::string, std::string>> App::chat_history(const std::vector<ChatItem>& items,
                                                                   uint64_t number) {
  std::vector<std::pair<std::string, std::string>> out;
  auto target = std::find_if(items.begin(), items.end(), [&](const ChatItem& i) { return i.number == number; });
  if (target == items.end()) return out;
  for (auto it = items.begin(); it != target; ++it) {
    if (it->thread != target->thread || it->kind != TurnKind::Asked || it->state != ChatItem::State::Done ||
        it->nothing_found || unicode::trim(it->answer).empty())
      continue;
    out.emplace_back(it->question, it->answer);
  }
  return out;
}

}  // namespace brindlemark
