// Conversations, their turns and the JSON of the passages a turn cites.
#include <nlohmann/json.hpp>

#include <memory>

#include "store/store.h"
#include "store/values.h"

namespace brindlemark {

namespace {

constexpr std::string_view kTitleKindKeys[] = {"first", "auto", "user"};

StoreResult<ChatThread> read_thread(const sql::Statement& st) {
  auto id = st.text_view(0);
  auto title = st.text(1);
  auto meeting = st.opt_text(2);
  auto created = st.int64(3);
  auto updated = st.int64(4);
  auto archived = st.boolean(5);
  auto kind = st.text_view(6);
  STORE_TRY(id);
  STORE_TRY(title);
  STORE_TRY(meeting);
  STORE_TRY(created);
  STORE_TRY(updated);
  STORE_TRY(archived);
  STORE_TRY(kind);

  ChatThread t;
  auto uuid = stored::read_id(*id);
  if (!uuid) return Err(std::move(uuid).error());
  t.id = *uuid;
  if (*meeting) {
    auto m = stored::read_id(**meeting);
    if (!m) return Err(std::move(m).error());
    t.meeting_id = *m;
  }
  auto c = stored::read_time(*created);
  if (!c) return Err(std::move(c).error());
  auto u = stored::read_time(*updated);
  if (!u) return Err(std::move(u).error());
  t.created_at = *c;
  t.updated_at = *u;
  t.title = std::move(*title);
  t.archived = *archived;
  // Anything but the two exact words, "first" included, is First.
  t.title_kind = *kind == "auto" ? TitleKind::Auto : *kind == "user" ? TitleKind::User : TitleKind::First;
  return t;
}

std::optional<TurnSource> turn_source_from(const nlohmann::json& j) {
  const nlohmann::json *n, *id, *title, *excerpt;
  if (j.is_array()) {
    if (j.size() != 4) return std::nullopt;
    n = &j[0], id = &j[1], title = &j[2], excerpt = &j[3];
  } else if (j.is_object()) {
    auto get = [&](const char* key) -> const nlohmann::json* {
      auto it = j.find(key);
      return it == j.end() ? nullptr : &*it;
    };
    n = get("n"), id = get("source_id"), title = get("title"), excerpt = get("excerpt");
    if (!n || !id || !title || !excerpt) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!n->is_number_integer() || (!n->is_number_unsigned() && n->get<int64_t>() < 0)) return std::nullopt;
  if (!id->is_string() || !title->is_string() || !excerpt->is_string()) return std::nullopt;
  auto uuid = stored::parse_id(id->get_ref<const std::string&>());
  if (!uuid) return std::nullopt;
  TurnSource s;
  s.n = n->is_number_unsigned() ? n->get<uint64_t>() : uint64_t(n->get<int64_t>());
  s.source_id = *uuid;
  s.title = title->get<std::string>();
  s.excerpt = excerpt->get<std::string>();
  return s;
}

}  // namespace

std::string_view title_kind_key(TitleKind kind) { return kTitleKindKeys[size_t(kind)]; }

std::string encode_turn_sources(const std::vector<TurnSource>& sources) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& s : sources) {
    nlohmann::ordered_json o;
    o["n"] = s.n;
    o["source_id"] = s.source_id.to_string();
    o["title"] = s.title;
    o["excerpt"] = s.excerpt;
    arr.push_back(std::move(o));
  }
  // Texts cut from documents may hold stray bytes; they are written as
  // U+FFFD rather than refusing the whole answer.
  return arr.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<std::vector<TurnSource>> decode_turn_sources(std::string_view json) {
  // The JSON library would skip a byte-order mark; strict JSON has none.
  if (json.size() >= 3 && json.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  try {
    // The document model keeps only the last of repeated keys, so repeats of
    // a passage's own four keys are caught while parsing.
    int level = 0;
    bool repeated = false;
    unsigned seen = 0;
    auto watch = [&](int, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
      using E = nlohmann::json::parse_event_t;
      if (ev == E::object_start || ev == E::array_start) {
        ++level;
        if (level == 2) seen = 0;
      } else if (ev == E::object_end || ev == E::array_end) {
        --level;
      } else if (ev == E::key && level == 2 && parsed.is_string()) {
        const auto& k = parsed.get_ref<const std::string&>();
        unsigned bit = k == "n" ? 1 : k == "source_id" ? 2 : k == "title" ? 4 : k == "excerpt" ? 8 : 0;
        if (seen & bit) repeated = true;
        seen |= bit;
      }
      return true;
    };
    auto doc = nlohmann::json::parse(json.begin(), json.end(), watch, /*allow_exceptions=*/false);
    if (repeated || !doc.is_array()) return std::nullopt;
    std::vector<TurnSource> out;
    out.reserve(doc.size());
    for (const auto& el : doc) {
      auto s = turn_source_from(el);
      if (!s) return std::nullopt;
      out.push_back(std::move(*s));
    }
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

StoreResult<ChatThread> Store::create_thread(const std::string& title, const std::optional<Uuid>& meeting_id) {
  ChatThread t;
  t.id = Uuid::new_v4();
  t.title = title;
  t.meeting_id = meeting_id;
  t.created_at = t.updated_at = utc_now();
  std::optional<std::string> meeting;
  if (meeting_id) meeting = meeting_id->to_string();
  STORE_TRY(keep_listed(
      WriteKind::Other, t.id,
      [id = t.id.to_string(), title, meeting, at = unix_seconds(t.created_at)](Store& s) -> StoreResult<void> {
        STORE_TRY(
            s.conn_.run("INSERT INTO chat_threads (id, title, meeting_id, created_at, updated_at)\n"
                        "VALUES (?1, ?2, ?3, ?4, ?4)",
                        id, title, meeting, at));
        return {};
      },
      NewThread{t}));
  return t;
}

StoreResult<std::vector<ChatThread>> Store::list_threads() {
  auto st = conn_.prepare(
      "SELECT id, title, meeting_id, created_at, updated_at, archived, title_kind FROM chat_threads\n"
      "ORDER BY updated_at DESC, created_at DESC");
  if (!st) return Err(std::move(st).error());
  size_t skipped = 0;
  auto list = st->collect_readable<ChatThread>(read_thread, skipped);
  if (!list) return list;
  note_skipped("chat_threads", skipped);
  apply_waiting(*list);
  return list;
}

StoreResult<void> Store::rename_thread(const Uuid& id, const std::string& title) {
  return keep_listed(
      WriteKind::Other, id,
      [id = id.to_string(), title](Store& s) -> StoreResult<void> {
        STORE_TRY(s.conn_.run("UPDATE chat_threads SET title = ?2, title_kind = 'user' WHERE id = ?1", id, title));
        return {};
      },
      ThreadTitle{title, TitleKind::User, true});
}

StoreResult<bool> Store::set_thread_title(const Uuid& id, const std::string& title, TitleKind kind) {
  auto changed =
      keep_changes(WriteKind::Other, id, ThreadTitle{title, kind, false},
                   "UPDATE chat_threads SET title = ?2, title_kind = ?3 WHERE id = ?1 AND title_kind != 'user'",
                   id.to_string(), title, std::string(title_kind_key(kind)));
  STORE_TRY(changed);
  if (*changed) return **changed > 0;
  auto user =
      conn_.query_int("SELECT count(*) FROM chat_threads WHERE id = ?1 AND title_kind = 'user'", id.to_string());
  return user && *user == 0;
}

StoreResult<void> Store::set_thread_archived(const Uuid& id, bool archived) {
  return keep_listed(
      WriteKind::Other, id,
      [id = id.to_string(), a = int64_t(archived ? 1 : 0)](Store& s) -> StoreResult<void> {
        STORE_TRY(s.conn_.run("UPDATE chat_threads SET archived = ?2 WHERE id = ?1", id, a));
        return {};
      },
      ThreadArchived{archived});
}

StoreResult<void> Store::delete_thread(const Uuid& id) {
  forget_waiting(id);
  return keep(WriteKind::Delete, id, [id = id.to_string()](Store& s) -> StoreResult<void> {
    STORE_TRY(s.conn_.run("DELETE FROM chat_threads WHERE id = ?1", id));
    return {};
  });
}

StoreResult<int64_t> Store::append_turn(const Uuid& thread_id, const ChatTurn& turn) {
  const int64_t key = next_turn_key_--;
  bool queued = false;
  STORE_TRY(keep(
      WriteKind::Other, thread_id, [key, thread_id, turn](Store& s) { return s.write_turn(key, thread_id, turn); },
      &queued));
  if (queued) {
    waiting_.back().turn = turn;
    waiting_.back().turn_key = key;
    return key;
  }
  // Written at once (or refused for good behind writes that were waiting):
  // the caller keeps the row itself.
  auto row = turn_rows_.find(key);
  if (row == turn_rows_.end()) return Err(StoreError::sqlite(StoreError::kNoRow, "the conversation is gone"));
  const int64_t id = row->second;
  turn_rows_.erase(row);
  ++next_turn_key_;
  return id;
}

StoreResult<void> Store::write_turn(int64_t key, const Uuid& thread_id, const ChatTurn& turn) {
  // The turn and the conversation's new activity time go in together: a
  // turn stored twice would show up twice.
  auto tx = sql::Transaction::begin(conn_);
  if (!tx) return Err(std::move(tx).error());
  const std::string id = thread_id.to_string();
  const int64_t at = unix_seconds(turn.created_at);
  STORE_TRY(
      conn_.run("INSERT INTO chat_turns (thread_id, kind, question, answer, sources, created_at)\n"
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                id, turn.kind == TurnKind::Live ? "live" : "asked", turn.question, turn.answer,
                encode_turn_sources(turn.sources), at));
  const int64_t row = sqlite3_last_insert_rowid(conn_.handle());
  STORE_TRY(conn_.run("UPDATE chat_threads SET updated_at = ?2 WHERE id = ?1", id, at));
  STORE_TRY(tx->commit());
  turn_rows_[key] = row;
  return {};
}

std::optional<int64_t> Store::turn_row(int64_t turn) const {
  if (turn >= 0) return turn;
  auto it = turn_rows_.find(turn);
  if (it == turn_rows_.end()) return std::nullopt;
  return it->second;
}

StoreResult<void> Store::set_turn_answer(int64_t turn, const std::string& answer,
                                         const std::vector<TurnSource>& sources) {
  // A turn whose conversation was deleted meanwhile has no row: the answer
  // is then dropped.
  bool queued = false;
  STORE_TRY(keep(
      WriteKind::Other, std::nullopt,
      [turn, answer, sources](Store& s) -> StoreResult<void> {
        auto row = s.turn_row(turn);
        if (!row) return Err(StoreError::sqlite(StoreError::kNoRow, "the question's turn is gone"));
        return s.write_turn_answer(*row, answer, sources);
      },
      &queued));
  if (queued) {
    waiting_.back().turn = ChatTurn{.answer = answer, .sources = sources};
    waiting_.back().turn_key = turn;
  }
  return {};
}

StoreResult<void> Store::write_turn_answer(int64_t turn, const std::string& answer,
                                           const std::vector<TurnSource>& sources) {
  auto n = conn_.run("UPDATE chat_turns SET answer = ?2, sources = ?3 WHERE id = ?1", turn, answer,
                     encode_turn_sources(sources));
  if (!n) return Err(std::move(n).error());
  if (*n == 0) return Err(StoreError::sqlite(StoreError::kNoRow, "the question's turn is gone"));
  return {};
}

StoreResult<std::vector<ChatTurn>> Store::turns(const Uuid& thread_id) {
  auto st = conn_.prepare(
      "SELECT kind, question, answer, sources, created_at, id FROM chat_turns\n"
      "WHERE thread_id = ?1 ORDER BY id");
  if (!st) return Err(std::move(st).error());
  STORE_TRY(st->bind_all(thread_id.to_string()));
  size_t skipped = 0;
  // Each turn with its row, or while it waits its key, for the answers
  // that wait.
  std::vector<int64_t> rows;
  auto list = st->collect_readable<ChatTurn>(
      [&rows](const sql::Statement& row) -> StoreResult<ChatTurn> {
        auto kind = row.text_view(0);
        auto question = row.text(1);
        auto answer = row.text(2);
        auto sources = row.text_view(3);
        auto created = row.int64(4);
        STORE_TRY(kind);
        STORE_TRY(question);
        STORE_TRY(answer);
        STORE_TRY(sources);
        STORE_TRY(created);
        ChatTurn t;
        t.kind = *kind == "live" ? TurnKind::Live : TurnKind::Asked;
        // Damaged citation lists cost the citations, never the answer.
        t.sources = decode_turn_sources(*sources).value_or(std::vector<TurnSource>{});
        auto at = stored::read_time(*created);
        if (!at) return Err(std::move(at).error());
        t.created_at = *at;
        t.question = std::move(*question);
        t.answer = std::move(*answer);
        auto id = row.int64(5);
        STORE_TRY(id);
        rows.push_back(*id);
        return t;
      },
      skipped);
  if (!list) return list;
  note_skipped("chat_turns:" + thread_id.to_string(), skipped);
  for (const WaitingWrite& w : waiting_) {
    if (!w.turn) continue;
    if (w.subject == thread_id) {
      list->push_back(*w.turn);
      rows.push_back(w.turn_key);
      continue;
    }
    if (w.subject) continue;
    const std::optional<int64_t> row = turn_row(w.turn_key);
    for (size_t i = 0; i < list->size(); ++i)
      if (rows[i] == w.turn_key || (row && rows[i] == *row)) {
        (*list)[i].answer = w.turn->answer;
        (*list)[i].sources = w.turn->sources;
      }
  }
  return list;
}

}  // namespace brindlemark
