// Named counters and the counts of the stats page.
#include <algorithm>

#include "base/unicode.h"
#include "store/store.h"
#include "store/values.h"

namespace brindlemark {

// Keeps the question counter and computes the totals. A counted question goes through the write
// queue as a record, which has one overload to write it to SQL and another to add it to counts
// already read.
StoreResult<void> Store::count_chat_question() { return keep(writes::QuestionCounted{}); }

// The first question inserts 1; a later one conflicts on the name and adds 1 to the stored value,
// so the row needs no seeding.
writes::Written writes::write(const QuestionCounted&, Step& step) {
  return step.conn.run(
      "INSERT INTO counters (name, value) VALUES (?1, 1)\n"
      "ON CONFLICT(name) DO UPDATE SET value = value + 1",
      "chat_questions");
}

void writes::apply(const Line& r, StoreStats& view) { view.words += unicode::count_words(r.line.text); }

void writes::apply(const QuestionCounted&, StoreStats& view) { ++view.chat_questions; }

bool Store::counts_miss_waiting(uint64_t shown_upto) const {
  return std::any_of(waiting_.begin(), waiting_.end(), [&](const WaitingWrite& w) {
    // Lines and questions have an apply overload that adds them to the counts, so only other
    // counted writes past shown_upto make this true.
    return w.seq > shown_upto && (writes::about(w.record).lists & writes::kCounted) &&
           !std::holds_alternative<writes::Line>(w.record) &&
           !std::holds_alternative<writes::QuestionCounted>(w.record);
  });
}

StoreResult<int64_t> Store::counter(const std::string& name) {
  return conn_.query_int("SELECT value FROM counters WHERE name = ?1", name);
}

StoreResult<StoreStats> Store::stats() {
  // Held to the end so that all four reads see one state of the file.
  const Snapshot snap(*this);
  StoreStats s;
  {
    auto st = conn_.prepare("SELECT text FROM segments");
    STORE_TRY(st);
    STORE_TRY(st->each_row([&](const sql::Statement& row) -> StoreResult<void> {
      auto text = row.text_view(0);
      STORE_TRY(text);
      s.words += unicode::count_words(*text);
      return {};
    }));
  }
  STORE_SET(s.meetings, conn_.query_int("SELECT COUNT(*) FROM meetings"));
  STORE_SET(s.sources, conn_.query_int("SELECT COUNT(*) FROM sources"));
  auto questions = counter("chat_questions");
  // No row means no question was counted yet and leaves 0; another error fails the whole call.
  if (questions) {
    s.chat_questions = *questions;
  } else if (questions.error().code != StoreError::kNoRow) {
    return Err(std::move(questions).error());
  }
  return s;
}

}  // namespace brindlemark
