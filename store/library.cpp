// Library sources, their chunks, and the search over the chunks' vectors.
#include <limits>
#include <memory>

#include <set>

#include "store/store.h"
#include "store/values.h"

namespace brindlemark {

namespace {

constexpr std::string_view kKindKeys[] = {"file", "folder", "url", "transcript", "audio", "image"};

StoreResult<std::vector<std::string>> ids_at(sql::Connection& conn, const std::string& location) {
  if (location.empty()) return std::vector<std::string>{};
  return stored::collect<std::string>(
      conn, "SELECT id FROM sources WHERE location = ?1 ORDER BY added_at",
      [](const sql::Statement& row) { return row.text(0); }, sql::PathBytes{location});
}

StoreResult<LibrarySource> read_source(const sql::Statement& row) {
  auto id = row.text_view(0);
  auto kind = row.text_view(1);
  auto title = row.text(2);
  auto location = row.path(3);
  auto note = row.text(4);
  STORE_TRY(stored::all_read(id, kind, title, location, note));
  auto uuid = stored::read_id(*id);
  if (!uuid) return Err(std::move(uuid).error());
  auto k = source_kind_from_key(*kind);
  if (!k) return Err(StoreError::corrupt_row(std::string(*kind)));
  return LibrarySource{*uuid, *k, std::move(*title), std::move(*location), std::move(*note)};
}

// The source's row with its text, as the file holds it.
StoreResult<writes::OneSource> stored_source(sql::Connection& conn, const Uuid& id, bool with_text) {
  auto st = conn.prepare(with_text ? "SELECT id, kind, title, location, read_note, text FROM sources WHERE id = ?1"
                                   : "SELECT id, kind, title, location, read_note FROM sources WHERE id = ?1");
  STORE_TRY(st);
  STORE_TRY(st->bind_all(id.to_string()));
  auto row = st->step();
  STORE_TRY(row);
  writes::OneSource out{id, std::nullopt, std::nullopt};
  if (!*row) return out;
  STORE_SET(out.source, read_source(*st));
  if (with_text) STORE_SET(out.text, st->opt_text(5));
  return out;
}

}  // namespace

std::string_view source_kind_key(SourceKind kind) { return kKindKeys[size_t(kind)]; }

std::optional<SourceKind> source_kind_from_key(std::string_view key) {
  for (size_t i = 0; i < std::size(kKindKeys); ++i)
    if (key == kKindKeys[i]) return SourceKind(i);
  return std::nullopt;
}

StoreResult<Uuid> Store::add_source(const PreparedSource& s) {
  return add_source(s.kind, s.title, s.location,
                    std::make_shared<writes::SourceAdded::Body>(writes::SourceAdded::Body{s.text, s.chunks}),
                    s.read_note);
}

StoreResult<Uuid> Store::add_source_taking(PreparedSource& s) {
  auto body =
      std::make_shared<writes::SourceAdded::Body>(writes::SourceAdded::Body{std::move(s.text), std::move(s.chunks)});
  s.text.clear();
  s.chunks.clear();
  return add_source(s.kind, s.title, s.location, std::move(body), s.read_note);
}

std::optional<Uuid> writes::meeting_of_location(std::string_view location) {
  constexpr std::string_view prefix = "meeting:";
  if (location.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  return Uuid::parse(location.substr(prefix.size()));
}

StoreResult<uint64_t> Store::sources_at(const std::string& location) {
  const Snapshot snap(*this);
  auto n = conn_.query_int("SELECT count(*) FROM sources WHERE location = ?1", sql::PathBytes{location});
  STORE_TRY(n);
  writes::SourcesAt there{location, uint64_t(*n)};
  apply_to(there);
  return there.count;
}

StoreResult<Uuid> Store::add_source(SourceKind kind, const std::string& title, const std::string& location,
                                    const std::optional<std::string>& text, const std::vector<EmbeddedChunk>& chunks) {
  return add_source(kind, title, location,
                    std::make_shared<writes::SourceAdded::Body>(writes::SourceAdded::Body{text, chunks}));
}

StoreResult<Uuid> Store::add_source(SourceKind kind, const std::string& title, const std::string& location,
                                    std::shared_ptr<const writes::SourceAdded::Body> body,
                                    const std::string& read_note) {
  // The id is known before the write: the oldest source's at the location
  // as the file will hold it once what waits ahead is in, else a new one.
  // A write that waits takes the oldest one's again when it runs.
  std::optional<Uuid> at;
  if (auto existing = ids_at(conn_, location); existing && !existing->empty())
    if (auto parsed = stored::read_id(existing->front())) at = *parsed;
  for (const WaitingWrite& w : waiting_) {
    if (location.empty()) break;
    if (const auto* added = std::get_if<writes::SourceAdded>(&w.record); added && added->source.location == location) {
      if (!at) at = added->source.id;
    } else if (const auto* gone = std::get_if<writes::SourcesRemovedAt>(&w.record);
               gone && gone->location == location) {
      at.reset();
    } else if (const auto* one = std::get_if<writes::SourceRemoved>(&w.record); one && at && one->id == *at) {
      at.reset();
    }
  }
  const Uuid fresh = at.value_or(Uuid::new_v4());
  STORE_TRY(keep(writes::SourceAdded{LibrarySource{fresh, kind, title, location, read_note}, std::move(body)}));
  return fresh;
}

std::string writes::partial_mark(const Uuid& source) { return "source_partial:" + source.to_string(); }

Result<bool, StoreError> writes::write_piece(const SourceAdded& r, Step& step, SourcePiece& at, size_t bytes) {
  sql::Connection& conn = step.conn;
  const auto& chunks = r.body->chunks;
  if (at.next == 0) {
    const std::string& location = r.source.location;
    auto existing = ids_at(conn, location);
    STORE_TRY(existing);
    // Re-adding a location keeps the id it first had, so citations of it in
    // stored answers still point at it.
    at.id = r.source.id;
    if (!existing->empty()) STORE_SET(at.id, stored::read_id(existing->front()));
    // The replaced sources and their chunks go with the first piece: a
    // failure in it leaves the library exactly as it was.
    for (const auto& old : *existing) STORE_TRY(conn.run("DELETE FROM sources WHERE id = ?1", old));
    STORE_TRY(
        conn.run("INSERT INTO sources (id, kind, title, location, added_at, text, read_note) VALUES (?1, ?2, ?3, ?4, "
                 "?5, ?6, ?7)",
                 at.id.to_string(), source_kind_key(r.source.kind), r.source.title, sql::PathBytes{location},
                 unix_seconds(utc_now()), r.body->text, r.source.read_note));
  }
  const std::string id_text = at.id.to_string();
  auto ins = conn.prepare("INSERT INTO chunks (source_id, text, embedding, dim) VALUES (?1, ?2, ?3, ?4)");
  if (!ins) return Err(std::move(ins).error());
  const bool first = at.next == 0;
  size_t put = 0;
  for (; at.next < chunks.size() && put < bytes; ++at.next) {
    const EmbeddedChunk& chunk = chunks[at.next];
    ins->reset();
    STORE_TRY(
        ins->bind_all(id_text, chunk.text, stored::encode_embedding(chunk.embedding), int64_t(chunk.embedding.size())));
    STORE_TRY(ins->run());
    put += 64 + chunk.text.size() + 4 * chunk.embedding.size();
  }
  const bool whole = at.next == chunks.size();
  // A source not whole yet when the program stops is taken out at the next
  // start (and said), never left to pass for the whole document.
  if (first && !whole)
    STORE_TRY(conn.run("INSERT OR IGNORE INTO counters (name, value) VALUES (?1, 1)", partial_mark(at.id)));
  if (!first && whole) STORE_TRY(conn.run("DELETE FROM counters WHERE name = ?1", partial_mark(at.id)));
  return whole;
}

writes::Written writes::write(const SourceAdded& r, Step& step) {
  SourcePiece at;
  STORE_TRY(write_piece(r, step, at, std::numeric_limits<size_t>::max()));
  return 1;
}

void writes::apply(const SourceAdded& r, std::vector<LibrarySource>& list) {
  const LibrarySource& s = r.source;
  std::erase_if(
      list, [&](const LibrarySource& o) { return o.id == s.id || (!s.location.empty() && o.location == s.location); });
  // The newest first, as the file lists them.
  list.insert(list.begin(), s);
}

void writes::apply(const SourceAdded& r, SourcesAt& view) {
  if (r.source.location == view.location) view.count = 1;
}

StoreResult<std::vector<LibrarySource>> Store::list_sources() {
  const Snapshot snap(*this);
  // Newest first, and among those of one second (a folder's thousands) the
  // last written first, as the window's list puts each on top in turn.
  auto list = readable_rows<LibrarySource>(
      "sources", "SELECT id, kind, title, location, read_note FROM sources ORDER BY added_at DESC, rowid DESC", read_source);
  if (list) apply_waiting(*list);
  return list;
}

StoreResult<std::unordered_map<std::string, int64_t>> Store::file_sources_stored() {
  auto st = conn_.prepare("SELECT location, added_at FROM sources WHERE kind = ?1 AND location != ''");
  if (!st) return Err(std::move(st).error());
  STORE_TRY(st->bind_all(source_kind_key(SourceKind::File)));
  std::unordered_map<std::string, int64_t> out;
  STORE_TRY(st->each_row([&](const sql::Statement& row) -> sql::Res<void> {
    auto location = row.path(0);
    auto at = row.int64(1);
    // A row that does not read is left out: its file is then read again.
    if (location && at) out.insert_or_assign(std::move(*location), *at);
    return {};
  }));
  return out;
}

StoreResult<std::optional<LibrarySource>> Store::find_source(const Uuid& id) {
  const Snapshot snap(*this);
  auto one = stored_source(conn_, id, false);
  STORE_TRY(one);
  apply_to(*one);
  return std::move(one->source);
}

StoreResult<std::optional<std::string>> Store::source_text(const Uuid& id) {
  const Snapshot snap(*this);
  auto one = stored_source(conn_, id, true);
  STORE_TRY(one);
  apply_to(*one);
  if (!one->source) return std::optional<std::string>();
  return std::move(one->text);
}

void writes::apply(const SourceAdded& r, OneSource& view) {
  // Its own addition, or one that replaces it at its location (keeping
  // its id).
  const bool same = r.source.id == view.id ||
                    (view.source && !r.source.location.empty() && view.source->location == r.source.location);
  if (!same) return;
  view.source = r.source;
  view.source->id = view.id;
  view.text = r.body->text;
}

void writes::apply(const SourceRemoved& r, OneSource& view) {
  if (view.source && view.source->id == r.id) view.source.reset();
}

void writes::apply(const SourcesRemovedAt& r, OneSource& view) {
  if (view.source && !view.source->location.empty() && view.source->location == r.location) view.source.reset();
}

void writes::apply(const SourcesRetitledAt& r, OneSource& view) {
  if (view.source && view.source->location == r.location) view.source->title = r.title;
}

void Store::forget_added_sources(const std::function<bool(const LibrarySource&)>& which) {
  forget_waiting_if([&](const writes::Record& r) {
    const auto* added = std::get_if<writes::SourceAdded>(&r);
    return added && which(added->source);
  });
}

StoreResult<void> Store::delete_source(const Uuid& id) {
  // An addition still waiting is dropped: nothing of it reaches the file.
  forget_added_sources([&](const LibrarySource& s) { return s.id == id; });
  return keep(writes::SourceRemoved{id});
}

writes::Written writes::write(const SourceRemoved& r, Step& step) {
  return step.conn.run("DELETE FROM sources WHERE id = ?1", r.id.to_string());
}

void writes::apply(const SourceRemoved& r, std::vector<LibrarySource>& list) {
  std::erase_if(list, [&](const LibrarySource& o) { return o.id == r.id; });
}

StoreResult<uint64_t> Store::delete_sources_at(const std::string& location) {
  // What the library lists there now: the file's rows at the location (by
  // its index, not a read of every source: a watched folder's burst of
  // removals comes here once a file), as the waiting writes leave them.
  auto there = sources_at(location);
  STORE_TRY(there);
  forget_added_sources([&](const LibrarySource& s) { return s.location == location; });
  STORE_TRY(keep(writes::SourcesRemovedAt{location}));
  return *there;
}

writes::Written writes::write(const SourcesRemovedAt& r, Step& step) {
  return step.conn.run("DELETE FROM sources WHERE location = ?1", sql::PathBytes{r.location});
}

void writes::apply(const SourcesRemovedAt& r, std::vector<LibrarySource>& list) {
  std::erase_if(list, [&](const LibrarySource& o) { return o.location == r.location; });
}

void writes::apply(const SourcesRemovedAt& r, SourcesAt& view) {
  if (r.location == view.location) view.count = 0;
}

StoreResult<uint64_t> Store::rename_sources_at(const std::string& location, const std::string& title) {
  auto there = sources_at(location);
  STORE_TRY(there);
  STORE_TRY(keep(writes::SourcesRetitledAt{location, title}));
  return *there;
}

writes::Written writes::write(const SourcesRetitledAt& r, Step& step) {
  return step.conn.run("UPDATE sources SET title = ?2 WHERE location = ?1", sql::PathBytes{r.location}, r.title);
}

void writes::apply(const SourcesRetitledAt& r, std::vector<LibrarySource>& list) {
  for (LibrarySource& o : list)
    if (o.location == r.location) o.title = r.title;
}

void Store::take_out_cut_off_sources() {
  constexpr std::string_view kPrefix = "source_partial:";
  auto st = conn_.prepare(
      "SELECT substr(c.name, ?1), s.title, s.location FROM counters c LEFT JOIN sources s ON s.id = substr(c.name, "
      "?1)\n"
      "WHERE substr(c.name, 1, ?2) = ?3 ORDER BY c.name");
  if (!st || !st->bind_all(int64_t(kPrefix.size() + 1), int64_t(kPrefix.size()), std::string(kPrefix))) return;
  // A source put back whole, from what an ending kept, takes the cut-off
  // one's place: only its mark goes.
  std::set<std::string> put_back;
  for (const WaitingWrite& w : waiting_)
    if (const auto* add = std::get_if<writes::SourceAdded>(&w.record); add && w.put_back)
      put_back.insert(add->source.location);
  std::vector<std::pair<Uuid, std::optional<std::string>>> cut;
  (void)st->each_row([&](const sql::Statement& row) -> StoreResult<void> {
    auto id = row.text_view(0);
    auto title = row.opt_text(1);
    auto location = row.opt_text(2);
    if (id && title && location)
      if (auto uuid = stored::parse_id(*id))
        cut.emplace_back(*uuid, *location && put_back.count(**location) ? std::nullopt : std::move(*title));
    return {};
  });
  for (auto& [id, title] : cut) {
    if (title) {
      cut_off_sources_.push_back(std::move(*title));
      (void)keep(writes::SourceRemoved{id});
    }
    (void)keep(writes::Mark{writes::partial_mark(id), std::nullopt});
  }
}

}  // namespace brindlemark
