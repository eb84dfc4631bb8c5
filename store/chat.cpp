// Conversations, their turns and the JSON of the passages a turn cites.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "store/store.h"
#include "store/values.h"

namespace brindlemark {

namespace {

// The index is the numeric value of a TitleKind, as title_kind_key uses it, so the order here must
// follow the enum's. The words are also what the title_kind column holds: read_thread and the SQL
// of set_thread_title and of the title update compare with them literally, so a changed word has
// to change there too.
constexpr std::string_view kTitleKindKeys[] = {"first", "auto", "user"};

// Reads one row by column position, in the order of the SELECT in list_threads; a column moved
// there must move here. An id or time that can't be read fails the row rather than giving a
// half-filled thread.
StoreResult<ChatThread> read_thread(const sql::Statement& st) {
  auto id = st.text_view(0);
  auto title = st.text(1);
  auto meeting = st.opt_text(2);
  auto created = st.int64(3);
  auto updated = st.int64(4);
  auto archived = st.boolean(5);
  auto kind = st.text_view(6);
  // Checks every column before the first dereference below; without it the stars would open
  // results that hold an error.
  STORE_TRY(stored::all_read(id, title, meeting, created, updated, archived, kind));

  ChatThread t;
  STORE_SET(t.id, stored::read_id(*id));
  // The first star opens the read result, the second the optional inside it; a NULL meeting leaves
  // meeting_id empty and is no error.
  if (*meeting) STORE_SET(t.meeting_id, stored::read_id(**meeting));
  STORE_SET(t.created_at, stored::read_time(*created));
  STORE_SET(t.updated_at, stored::read_time(*updated));
  t.title = std::move(*title);
  t.archived = *archived;
  // Anything but the two exact words, "first" included, is First.
  t.title_kind = *kind == "auto" ? TitleKind::Auto : *kind == "user" ? TitleKind::User : TitleKind::First;
  return t;
}

// Accepts a citation in two shapes, an array of exactly four values in the order n, source_id,
// title, excerpt, or an object with those keys. Both only set the four pointers, so the type
// checks below serve either shape. An object may carry further keys, which are ignored, while a
// fifth array element is refused.
std::optional<TurnSource> turn_source_from(const nlohmann::json& j) {
  const nlohmann::json *n, *id, *title, *excerpt;
  if (j.is_array()) {
    if (j.size() != 4) return std::nullopt;
    n = &j[0], id = &j[1], title = &j[2], excerpt = &j[3];
  } else if (j.is_object()) {
    // The keys are looked for first because at() throws on a missing one.
    for (const char* key : {"n", "source_id", "title", "excerpt"})
      if (!j.contains(key)) return std::nullopt;
    n = &j.at("n"), id = &j.at("source_id"), title = &j.at("title"), excerpt = &j.at("excerpt");
  } else {
    return std::nullopt;
  }
  // The sign is tested only for numbers not stored as unsigned: 2^63 fits uint64_t but would turn
  // negative through get<int64_t>() and be refused. So 7 and 2^63 pass, while -1 and 1.0 do not.
  if (!n->is_number_integer() || (!n->is_number_unsigned() && n->get<int64_t>() < 0)) return std::nullopt;
  if (!id->is_string() || !title->is_string() || !excerpt->is_string()) return std::nullopt;
  auto uuid = stored::parse_id(id->get_ref<const std::string&>());
  if (!uuid) return std::nullopt;
  return TurnSource{n->get<uint64_t>(), *uuid, title->get<std::string>(), excerpt->get<std::string>()};
}

}  // namespace

std::string_view title_kind_key(TitleKind kind) { return kTitleKindKeys[size_t(kind)]; }

// Writes the object shape that decode_turn_sources reads, on one line, with the keys in the order
// given here because ordered_json keeps it. No sources give "[]", which decodes to an empty list
// and not to nullopt.
std::string encode_turn_sources(const std::vector<TurnSource>& sources) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& s : sources)
    arr.push_back(nlohmann::ordered_json{
        {"n", s.n}, {"source_id", s.source_id.to_string()}, {"title", s.title}, {"excerpt", s.excerpt}});
  // Texts cut from documents may hold stray bytes; they are written as
  // U+FFFD rather than refusing the whole answer.
  return arr.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// All or nothing: nullopt for text that isn't valid JSON, for a top level other than an array, for
// a repeated key or for one bad citation. An empty array is a valid list of none.
std::optional<std::vector<TurnSource>> decode_turn_sources(std::string_view json) {
  // The JSON library would skip a byte-order mark; strict JSON has none.
  if (json.size() >= 3 && json.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  try {
    // The document model keeps only the last of repeated keys, so repeats of
    // a passage's own four keys are caught while parsing.
    int level = 0;
    // Set in the callback and looked at after the parse, as the finished document no longer shows
    // that a key came twice.
    bool repeated = false;
    unsigned seen = 0;
    // Level 1 is the outer array and level 2 a citation, so seen starts afresh with each citation.
    // Keys of an object nested inside a value are at level 3 and don't count; closing it returns
    // to level 2 with seen intact.
    auto watch = [&](int, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
      using E = nlohmann::json::parse_event_t;
      if (ev == E::object_start || ev == E::array_start) {
        ++level;
        if (level == 2) seen = 0;
      } else if (ev == E::object_end || ev == E::array_end) {
        --level;
      } else if (ev == E::key && level == 2 && parsed.is_string()) {
        const auto& k = parsed.get_ref<const std::string&>();
        // Each of the four keys has its own bit. In {"n":1,"n":2} the first n makes seen 1 and the
        // second finds that bit set, which marks the repeat. Other keys give 0, so their repeats
        // pass.
        unsigned bit = k == "n" ? 1 : k == "source_id" ? 2 : k == "title" ? 4 : k == "excerpt" ? 8 : 0;
        if (seen & bit) repeated = true;
        seen |= bit;
      }
      // True keeps the value in the document; the callback only watches and filters nothing.
      return true;
    };
    // With exceptions off, a syntax error yields a discarded value, which is_array() refuses on
    // the next line.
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

// The thread is returned once keep has taken the record, which may be before its row is in the
// file; until then list_threads adds it from the waiting writes.
StoreResult<ChatThread> Store::create_thread(const std::string& title, const std::optional<Uuid>& meeting_id) {
  const UtcTime now = utc_now();
  const ChatThread t{Uuid::new_v4(), title, meeting_id, now, now, false, TitleKind::First};
  STORE_TRY(keep(writes::ThreadMade{t}));
  return t;
}

// The fourth value fills both created_at and updated_at, as create_thread sets them equal. The
// archived and title_kind columns are left to the table's defaults, which have to agree with the
// false and First that create_thread hands to its caller.
writes::Written writes::write(const ThreadMade& r, Step& step) {
  const ChatThread& t = r.thread;
  std::optional<std::string> meeting;
  if (t.meeting_id) meeting = t.meeting_id->to_string();
  return step.conn.run(
      "INSERT INTO chat_threads (id, title, meeting_id, created_at, updated_at)\n"
      "VALUES (?1, ?2, ?3, ?4, ?4)",
      t.id.to_string(), t.title, meeting, unix_seconds(t.created_at));
}

// The id is looked up first so that a conversation already in the list isn't shown twice.
void writes::apply(const ThreadMade& r, std::vector<ChatThread>& list) {
  if (!stored::find_id(list, r.thread.id)) list.push_back(r.thread);
}

// The snapshot is taken before the query and lives until the return, so it spans both the rows
// read and the waiting writes laid over them.
StoreResult<std::vector<ChatThread>> Store::list_threads() {
  const Snapshot snap(*this);
  auto list = readable_rows<ChatThread>("chat_threads",
                                        "SELECT id, title, meeting_id, created_at, updated_at, archived, title_kind\n"
                                        "FROM chat_threads ORDER BY updated_at DESC, created_at DESC",
                                        read_thread);
  if (list) apply_waiting(*list);
  return list;
}

StoreResult<void> Store::rename_thread(const Uuid& id, const std::string& title) {
  return keep(writes::ThreadTitled{id, title, TitleKind::User, true});
}

// Returns true if the title will take, and false both for a conversation that isn't there and for
// one the user named. In the second case the record is still kept, but its write and its apply
// leave a user's title alone.
StoreResult<bool> Store::set_thread_title(const Uuid& id, const std::string& title, TitleKind kind) {
  // Taken by a conversation there (in the file, or on its way) unless the
  // user named it: in the file, or by a rename still on its way there.
  auto st = conn_.prepare("SELECT title_kind = 'user' FROM chat_threads WHERE id = ?1");
  STORE_TRY(st);
  STORE_TRY(st->bind_all(id.to_string()));
  auto row = st->step();
  STORE_TRY(row);
  bool there = *row, named = *row && st->int64(0).value_or(0) != 0;
  // The waiting writes are walked in order over what the file said, so the last rename decides.
  // With 'first' in the file and a rename by the user waiting, named becomes true and the result
  // is false.
  for (const WaitingWrite& w : waiting_) {
    if (const auto* made = std::get_if<writes::ThreadMade>(&w.record); made && made->thread.id == id) there = true;
    if (const auto* t = std::get_if<writes::ThreadTitled>(&w.record); t && t->id == id && t->over_user)
      named = t->kind == TitleKind::User;
  }
  if (!there) return false;
  STORE_TRY(keep(writes::ThreadTitled{id, title, kind, false}));
  return !named;
}

// The guard against replacing a user's title is in the UPDATE itself, so it is judged by the row
// as it stands when written, not by what set_thread_title saw earlier. A rename has over_user set
// and skips the guard.
writes::Written writes::write(const ThreadTitled& r, Step& step) {
  return step.conn.run(
      r.over_user ? "UPDATE chat_threads SET title = ?2, title_kind = ?3 WHERE id = ?1"
                  : "UPDATE chat_threads SET title = ?2, title_kind = ?3 WHERE id = ?1 AND title_kind != 'user'",
      r.id.to_string(), r.title, std::string(title_kind_key(r.kind)));
}

// Must keep the same rule as the UPDATE above, or the list would show a title that the file then
// refuses.
void writes::apply(const ThreadTitled& r, std::vector<ChatThread>& list) {
  ChatThread* t = stored::find_id(list, r.id);
  if (!t || (!r.over_user && t->title_kind == TitleKind::User)) return;
  t->title = r.title;
  t->title_kind = r.kind;
}

StoreResult<void> Store::set_thread_archived(const Uuid& id, bool archived) {
  return keep(writes::ThreadArchived{id, archived});
}

// Leaves updated_at alone, so archiving doesn't move a conversation in the order of list_threads.
writes::Written writes::write(const ThreadArchived& r, Step& step) {
  return step.conn.run("UPDATE chat_threads SET archived = ?2 WHERE id = ?1", r.id.to_string(),
                       int64_t(r.archived ? 1 : 0));
}

void writes::apply(const ThreadArchived& r, std::vector<ChatThread>& list) {
  if (ChatThread* t = stored::find_id(list, r.id)) t->archived = r.archived;
}

StoreResult<void> Store::delete_thread(const Uuid& id) {
  // Its turns and their answers that wait leave with it.
  forget_waiting(id);
  return keep(writes::ThreadDeleted{id});
}

writes::Written writes::write(const ThreadDeleted& r, Step& step) {
  return step.conn.run("DELETE FROM chat_threads WHERE id = ?1", r.id.to_string());
}

void writes::apply(const ThreadDeleted& r, std::vector<ChatThread>& list) {
  std::erase_if(list, [&](const ChatThread& t) { return t.id == r.id; });
}

// Turns and rows are matched by index, so both are emptied together.
void writes::apply(const ThreadDeleted& r, ThreadTurns& view) {
  if (r.id != view.thread) return;
  view.turns.clear();
  view.rows.clear();
}

// Returns the turn's row id if it was written at once, otherwise a temporary key that
// set_turn_answer accepts in its place. Keys count down and stay below zero, apart from row ids.
// With next_turn_key_ at -1, a waiting turn returns -1 and leaves -2 for the next; one written at
// once as row 57 returns 57 and puts the counter back to -1.
StoreResult<int64_t> Store::append_turn(const Uuid& thread_id, const ChatTurn& turn) {
  const int64_t key = next_turn_key_--;
  STORE_TRY(keep(writes::Turn{key, thread_id, turn}));
  // Written at once (a store in memory writes on the caller's thread): the
  // caller keeps the row itself.
  auto row = turn_rows_.find(key);
  // No row for the key means one of two things: the turn still waits, and the key is its name for
  // now, or it is neither written nor waiting and the caller gets an error.
  if (row == turn_rows_.end()) {
    if (std::any_of(waiting_.begin(), waiting_.end(), [&](const WaitingWrite& w) {
          const auto* t = std::get_if<writes::Turn>(&w.record);
          return t && t->key == key;
        }))
      return key;
    return Err(StoreError::sqlite(StoreError::kNoRow, "the conversation is gone"));
  }
  const int64_t id = row->second;
  // The key was never handed out, so its entry can go and the number can be used again.
  turn_rows_.erase(row);
  ++next_turn_key_;
  return id;
}

writes::Written writes::write(const Turn& r, Step& step) {
  // The turn and the conversation's new activity time go in together (one
  // write of the step): a turn stored twice would show up twice.
  const std::string id = r.thread.to_string();
  // The conversation's activity time is the turn's own creation time, not the moment of writing,
  // which may be later; apply uses the same time for the list.
  const int64_t at = unix_seconds(r.turn.created_at);
  STORE_TRY(
      step.conn.run("INSERT INTO chat_turns (thread_id, kind, question, answer, sources, created_at)\n"
                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                    id, r.turn.kind == TurnKind::Live ? "live" : "asked", r.turn.question, r.turn.answer,
                    encode_turn_sources(r.turn.sources), at));
  // Read straight after the INSERT, before another insert on this connection could replace it.
  const int64_t row = sqlite3_last_insert_rowid(step.conn.handle());
  STORE_TRY(step.conn.run("UPDATE chat_threads SET updated_at = ?2 WHERE id = ?1", id, at));
  // Ties the temporary key to the real row, for answers that still name the turn by its key.
  step.rows[r.key] = row;
  return 1;
}

void writes::apply(const Turn& r, std::vector<ChatThread>& list) {
  if (ChatThread* t = stored::find_id(list, r.thread)) t->updated_at = r.turn.created_at;
}

// A waiting turn has no row yet, so its key stands in the rows, where a waiting answer with the
// same key finds it.
void writes::apply(const Turn& r, ThreadTurns& view) {
  if (r.thread != view.thread) return;
  view.turns.push_back(r.turn);
  view.rows.push_back(r.key);
}

StoreResult<void> Store::set_turn_answer(int64_t turn, const std::string& answer,
                                         const std::vector<TurnSource>& sources) {
  // The answer belongs to its turn's conversation: it leaves the queue with
  // that conversation's delete, and is never written on another's turn
  // that took a freed row.
  std::optional<Uuid> thread;
  // A turn still waiting has no row to ask, so its conversation comes from the queued record.
  for (const WaitingWrite& w : waiting_)
    if (const auto* t = std::get_if<writes::Turn>(&w.record); t && t->key == turn) thread = t->thread;
  // A turn's own id, or the row its key was given by a committed step.
  std::optional<int64_t> row;
  // Zero and above is a row id as it stands; a key gets its row from turn_rows_, or none while its
  // turn waits.
  if (turn >= 0) row = turn;
  if (auto it = turn_rows_.find(turn); it != turn_rows_.end()) row = it->second;
  // Best effort: if the lookup finds nothing or fails, thread stays empty and the answer is kept
  // all the same, to be matched by its turn alone.
  if (!thread && row) {
    auto st = conn_.prepare("SELECT thread_id FROM chat_turns WHERE id = ?1");
    if (st && st->bind_all(*row) && st->step().value_or(false))
      if (auto id = st->text_view(0)) thread = stored::parse_id(*id);
  }
  // Keeps the number the caller gave, not the row found above; the write looks the row up again in
  // its own step.
  return keep(writes::Answer{turn, thread, answer, sources});
}

writes::Written writes::write(const Answer& r, Step& step) {
  // A turn whose conversation was deleted meanwhile has no row: the answer
  // is then dropped.
  const auto row = step.turn_row(r.turn);
  if (!row) return Err(StoreError::sqlite(StoreError::kNoRow, "the question's turn is gone"));
  std::optional<std::string> thread;
  if (r.thread) thread = r.thread->to_string();
  // An empty thread binds NULL and switches the conversation test off; otherwise the row must
  // belong to that conversation as well as have the id.
  return stored::some_rows(
      step.conn.run("UPDATE chat_turns SET answer = ?2, sources = ?3 WHERE id = ?1 AND (?4 IS NULL OR thread_id = ?4)",
                    *row, r.answer, encode_turn_sources(r.sources), thread),
      "the question's turn is gone");
}

void writes::apply(const Answer& r, ThreadTurns& view) {
  if (r.thread && *r.thread != view.thread) return;
  // The answer may name its turn by key after the turn has been committed and read back under its
  // row. If key -3 became row 57, the view holds 57 and committed_rows leads from -3 to it; while
  // the turn waits, the view holds -3 and matches directly.
  std::optional<int64_t> row;
  if (auto it = view.committed_rows.find(r.turn); it != view.committed_rows.end()) row = it->second;
  for (size_t i = 0; i < view.turns.size(); ++i)
    if (view.rows[i] == r.turn || (row && view.rows[i] == *row)) {
      view.turns[i].answer = r.answer;
      view.turns[i].sources = r.sources;
    }
}

StoreResult<std::vector<ChatTurn>> Store::turns(const Uuid& thread_id) {
  const Snapshot snap(*this);
  // Each turn with its row, or while it waits its key, for the answers
  // that wait.
  std::vector<int64_t> rows;
  auto list = readable_rows<ChatTurn>(
      "chat_turns:" + thread_id.to_string(),
      "SELECT kind, question, answer, sources, created_at, id FROM chat_turns WHERE thread_id = ?1 ORDER BY id",
      [&rows](const sql::Statement& row) -> StoreResult<ChatTurn> {
        auto kind = row.text_view(0);
        auto question = row.text(1);
        auto answer = row.text(2);
        auto sources = row.text_view(3);
        auto created = row.int64(4);
        STORE_TRY(stored::all_read(kind, question, answer, sources, created));
        ChatTurn t;
        t.kind = *kind == "live" ? TurnKind::Live : TurnKind::Asked;
        // Damaged citation lists cost the citations, never the answer.
        t.sources = decode_turn_sources(*sources).value_or(std::vector<TurnSource>{});
        STORE_SET(t.created_at, stored::read_time(*created));
        t.question = std::move(*question);
        t.answer = std::move(*answer);
        auto id = row.int64(5);
        STORE_TRY(id);
        // Comes after everything that can fail, so a row that can't be read adds no entry and rows
        // stays in step with the turns.
        rows.push_back(*id);
        return t;
      },
      thread_id.to_string());
  if (!list) return list;
  // The map of committed keys goes along with the turns and rows, so an answer queued under a key
  // still meets its turn after that turn has been written.
  writes::ThreadTurns view{thread_id, *list, rows, turn_rows_};
  apply_to(view);
  return list;
}

}  // namespace brindlemark
