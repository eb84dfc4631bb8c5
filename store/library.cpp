// Library sources, their chunks, and the search over the chunks' vectors.
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include "store/store.h"
#include "store/values.h"

namespace brindlemark {

namespace {

constexpr std::string_view kKindKeys[] = {"file", "folder", "url", "transcript", "audio", "image"};

}  // namespace

std::string_view source_kind_key(SourceKind kind) { return kKindKeys[size_t(kind)]; }

std::optional<SourceKind> source_kind_from_key(std::string_view key) {
  for (size_t i = 0; i < std::size(kKindKeys); ++i)
    if (key == kKindKeys[i]) return SourceKind(i);
  return std::nullopt;
}

StoreResult<Uuid> Store::add_source(const PreparedSource& s) {
  return add_source(s.kind, s.title, s.location, s.text, s.chunks);
}

namespace {

std::optional<Uuid> meeting_of(std::string_view location) {
  constexpr std::string_view prefix = "meeting:";
  if (location.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  return Uuid::parse(location.substr(prefix.size()));
}

StoreResult<std::vector<std::string>> ids_at(sql::Connection& conn, const std::string& location) {
  if (location.empty()) return std::vector<std::string>{};
  auto st = conn.prepare("SELECT id FROM sources WHERE location = ?1 ORDER BY added_at");
  if (!st) return Err(std::move(st).error());
  STORE_TRY(st->bind_all(sql::PathBytes{location}));
  return st->collect<std::string>([](const sql::Statement& row) { return row.text(0); });
}

StoreResult<uint64_t> count_at(sql::Connection& conn, const std::string& location) {
  auto n = conn.query_int("SELECT count(*) FROM sources WHERE location = ?1", sql::PathBytes{location});
  if (!n) return Err(std::move(n).error());
  return uint64_t(*n);
}

}  // namespace

StoreResult<Uuid> Store::add_source(SourceKind kind, const std::string& title, const std::string& location,
                                    const std::optional<std::string>& text, const std::vector<EmbeddedChunk>& chunks) {
  // The id is known before the write: the oldest source's at the location
  // as the file holds it now, else a new one. A write that waits takes the
  // oldest one's again when it runs.
  Uuid fresh = Uuid::new_v4();
  if (auto existing = ids_at(conn_, location); existing && !existing->empty())
    if (auto parsed = stored::read_id(existing->front())) fresh = *parsed;
  // A meeting's transcript leaves with its meeting, waiting or not.
  STORE_TRY(keep_listed(
      WriteKind::Other, meeting_of(location),
      [fresh, kind, title, location, text, chunks](Store& s) -> StoreResult<void> {
        return s.write_source(fresh, kind, title, location, text, chunks);
      },
      AddedSource{LibrarySource{fresh, kind, title, location}}));
  return fresh;
}

StoreResult<void> Store::write_source(const Uuid& fresh, SourceKind kind, const std::string& title,
                                      const std::string& location, const std::optional<std::string>& text,
                                      const std::vector<EmbeddedChunk>& chunks) {
  // One transaction: a failure anywhere leaves the library exactly as it
  // was, the replaced sources and their chunks included.
  auto tx = sql::Transaction::begin(conn_);
  if (!tx) return Err(std::move(tx).error());
  auto existing = ids_at(conn_, location);
  if (!existing) return Err(std::move(existing).error());

  // Re-adding a location keeps the id it first had, so citations of it in
  // stored answers still point at it.
  Uuid id = fresh;
  if (!existing->empty()) {
    auto parsed = stored::read_id(existing->front());
    if (!parsed) return Err(std::move(parsed).error());
    id = *parsed;
  }
  for (const auto& old : *existing) STORE_TRY(conn_.run("DELETE FROM sources WHERE id = ?1", old));

  const std::string id_text = id.to_string();
  STORE_TRY(conn_.run("INSERT INTO sources (id, kind, title, location, added_at, text) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                      id_text, source_kind_key(kind), title, sql::PathBytes{location}, unix_seconds(utc_now()), text));

  auto ins = conn_.prepare("INSERT INTO chunks (source_id, text, embedding, dim) VALUES (?1, ?2, ?3, ?4)");
  if (!ins) return Err(std::move(ins).error());
  for (const auto& chunk : chunks) {
    ins->reset();
    STORE_TRY(
        ins->bind_all(id_text, chunk.text, stored::encode_embedding(chunk.embedding), int64_t(chunk.embedding.size())));
    STORE_TRY(ins->run());
  }

  STORE_TRY(tx->commit());
  return {};
}

namespace {

StoreResult<LibrarySource> read_source(const sql::Statement& row) {
  auto id = row.text_view(0);
  auto kind = row.text_view(1);
  auto title = row.text(2);
  auto location = row.path(3);
  STORE_TRY(id);
  STORE_TRY(kind);
  STORE_TRY(title);
  STORE_TRY(location);
  auto uuid = stored::read_id(*id);
  if (!uuid) return Err(std::move(uuid).error());
  auto k = source_kind_from_key(*kind);
  if (!k) return Err(StoreError::corrupt_row(std::string(*kind)));
  return LibrarySource{*uuid, *k, std::move(*title), std::move(*location)};
}

}  // namespace

StoreResult<std::vector<LibrarySource>> Store::list_sources() {
  auto st = conn_.prepare("SELECT id, kind, title, location FROM sources ORDER BY added_at DESC");
  if (!st) return Err(std::move(st).error());
  size_t skipped = 0;
  auto list = st->collect_readable<LibrarySource>(read_source, skipped);
  if (!list) return list;
  note_skipped("sources", skipped);
  apply_waiting(*list);
  return list;
}

StoreResult<std::optional<LibrarySource>> Store::find_source(const Uuid& id) {
  auto st = conn_.prepare("SELECT id, kind, title, location FROM sources WHERE id = ?1");
  if (!st) return Err(std::move(st).error());
  STORE_TRY(st->bind_all(id.to_string()));
  auto row = st->step();
  if (!row) return Err(std::move(row).error());
  if (!*row) return std::optional<LibrarySource>();
  auto source = read_source(*st);
  if (!source) return Err(std::move(source).error());
  return std::optional<LibrarySource>(std::move(*source));
}

StoreResult<std::optional<std::string>> Store::source_text(const Uuid& id) {
  auto st = conn_.prepare("SELECT text FROM sources WHERE id = ?1");
  if (!st) return Err(std::move(st).error());
  STORE_TRY(st->bind_all(id.to_string()));
  auto row = st->step();
  if (!row) return Err(std::move(row).error());
  if (!*row) return std::optional<std::string>();
  return st->opt_text(0);
}

void Store::forget_added_sources(const std::function<bool(const LibrarySource&)>& which) {
  std::erase_if(waiting_, [&](const WaitingWrite& w) {
    const auto* added = std::get_if<AddedSource>(&w.edit);
    return added && which(added->source);
  });
  if (waiting_.empty() && !held_) waiting_error_.reset();
}

StoreResult<void> Store::delete_source(const Uuid& id) {
  // An addition still waiting is dropped: nothing of it reaches the file.
  forget_added_sources([&](const LibrarySource& s) { return s.id == id; });
  return keep_listed(
      WriteKind::Other, std::nullopt,
      [id = id.to_string()](Store& s) -> StoreResult<void> {
        STORE_TRY(s.conn_.run("DELETE FROM sources WHERE id = ?1", id));
        return {};
      },
      SourceRemoved{id});
}

StoreResult<uint64_t> Store::delete_sources_at(const std::string& location) {
  // What the library lists there now, additions that wait included: the
  // file's rows at the location (by its index, not a read of every source:
  // a watched folder's burst of removals comes here once a file), as the
  // waiting writes leave them.
  auto in_file = count_at(conn_, location);
  STORE_TRY(in_file);
  uint64_t there = *in_file;
  for (const WaitingWrite& w : waiting_) {
    if (const auto* added = std::get_if<AddedSource>(&w.edit); added && added->source.location == location)
      there = 1;
    else if (const auto* at = std::get_if<SourcesRemovedAt>(&w.edit); at && at->location == location)
      there = 0;
  }
  forget_added_sources([&](const LibrarySource& s) { return s.location == location; });
  auto n = keep_changes(WriteKind::Other, std::nullopt, SourcesRemovedAt{location},
                        "DELETE FROM sources WHERE location = ?1", sql::PathBytes{location});
  STORE_TRY(n);
  if (!*n) return there;
  return std::max(there, uint64_t(**n));
}

StoreResult<uint64_t> Store::rename_sources_at(const std::string& location, const std::string& title) {
  auto n = keep_changes(WriteKind::Other, std::nullopt, SourcesRetitledAt{location, title},
                        "UPDATE sources SET title = ?2 WHERE location = ?1", sql::PathBytes{location}, title);
  STORE_TRY(n);
  if (!*n) return count_at(conn_, location);
  return uint64_t(**n);
}

}  // namespace brindlemark
