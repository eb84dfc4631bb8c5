// Named counters and the counts of the stats page.
#include "base/unicode.h"
#include "store/store.h"
#include "store/values.h"

namespace brindlemark {

namespace {

// Maximal runs of characters without the Unicode White_Space property.
uint64_t count_words(std::string_view text) {
  uint64_t words = 0;
  bool in_word = false;
  size_t pos = 0;
  while (pos < text.size()) {
    bool space = unicode::is_white_space(unicode::next_code_point(text, pos));
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

StoreResult<int64_t> count_rows(sql::Connection& conn, std::string_view sql) {
  auto st = conn.prepare(sql);
  if (!st) return Err(std::move(st).error());
  auto row = st->step();
  if (!row) return Err(std::move(row).error());
  if (!*row) return Err(StoreError::sqlite(StoreError::kNoRow, "query returned no rows"));
  return st->int64(0);
}

}  // namespace

StoreResult<void> Store::count_chat_question() {
  auto st = conn_.prepare(
      "INSERT INTO counters (name, value) VALUES (?1, 1)\n"
      "ON CONFLICT(name) DO UPDATE SET value = value + 1");
  if (!st) return Err(std::move(st).error());
  BM_TRY(st->bind_text(1, "chat_questions"));
  BM_TRY(st->run());
  return {};
}

StoreResult<int64_t> Store::counter(const std::string& name) {
  auto st = conn_.prepare("SELECT value FROM counters WHERE name = ?1");
  if (!st) return Err(std::move(st).error());
  BM_TRY(st->bind_text(1, name));
  auto row = st->step();
  if (!row) return Err(std::move(row).error());
  if (!*row) return Err(StoreError::sqlite(StoreError::kNoRow, "query returned no rows"));
  return st->int64(0);
}

StoreResult<StoreStats> Store::stats() {
  StoreStats s;
  {
    auto st = conn_.prepare("SELECT text FROM segments");
    if (!st) return Err(std::move(st).error());
    while (true) {
      auto row = st->step();
      if (!row) return Err(std::move(row).error());
      if (!*row) break;
      auto text = st->text_view(0);
      if (!text) return Err(std::move(text).error());
      s.words += count_words(*text);
    }
  }
  auto meetings = count_rows(conn_, "SELECT COUNT(*) FROM meetings");
  if (!meetings) return Err(std::move(meetings).error());
  s.meetings = *meetings;
  auto sources = count_rows(conn_, "SELECT COUNT(*) FROM sources");
  if (!sources) return Err(std::move(sources).error());
  s.sources = *sources;
  auto questions = counter("chat_questions");
  if (questions) {
    s.chat_questions = *questions;
  } else if (questions.error().code != StoreError::kNoRow) {
    return Err(std::move(questions).error());
  }
  return s;
}

}  // namespace brindlemark
