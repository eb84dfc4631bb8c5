// Library sources, their chunks, and the search over the chunks' vectors.
#include <algorithm>
#include <bit>
#include <cstring>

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

StoreResult<Uuid> Store::add_source(SourceKind kind, const std::string& title, const std::string& location,
                                    const std::optional<std::string>& text, const std::vector<EmbeddedChunk>& chunks) {
  // One transaction: a failure anywhere leaves the library exactly as it
  // was, the replaced sources and their chunks included.
  auto tx = sql::Transaction::begin(conn_);
  if (!tx) return Err(std::move(tx).error());

  std::vector<std::string> existing;
  if (!location.empty()) {
    auto st = conn_.prepare("SELECT id FROM sources WHERE location = ?1 ORDER BY added_at");
    if (!st) return Err(std::move(st).error());
    BM_TRY(st->bind_text(1, location));
    while (true) {
      auto row = st->step();
      if (!row) return Err(std::move(row).error());
      if (!*row) break;
      auto id = st->text(0);
      if (!id) return Err(std::move(id).error());
      existing.push_back(std::move(*id));
    }
  }

  // Re-adding a location keeps the id it first had, so citations of it in
  // stored answers still point at it.
  Uuid id;
  if (!existing.empty()) {
    auto parsed = stored::read_id(existing.front());
    if (!parsed) return Err(std::move(parsed).error());
    id = *parsed;
  } else {
    id = Uuid::new_v4();
  }

  if (!existing.empty()) {
    auto del = conn_.prepare("DELETE FROM sources WHERE id = ?1");
    if (!del) return Err(std::move(del).error());
    for (const auto& old : existing) {
      del->reset();
      BM_TRY(del->bind_text(1, old));
      BM_TRY(del->run());
    }
  }

  {
    auto st = conn_.prepare(
        "INSERT INTO sources (id, kind, title, location, added_at, text) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (!st) return Err(std::move(st).error());
    BM_TRY(st->bind_text(1, id.to_string()));
    BM_TRY(st->bind_text(2, source_kind_key(kind)));
    BM_TRY(st->bind_text(3, title));
    BM_TRY(st->bind_text(4, location));
    BM_TRY(st->bind_int(5, unix_seconds(utc_now())));
    BM_TRY(st->bind_opt_text(6, text));
    BM_TRY(st->run());
  }

  auto ins = conn_.prepare("INSERT INTO chunks (source_id, text, embedding, dim) VALUES (?1, ?2, ?3, ?4)");
  if (!ins) return Err(std::move(ins).error());
  const std::string id_text = id.to_string();
  for (const auto& chunk : chunks) {
    ins->reset();
    BM_TRY(ins->bind_text(1, id_text));
    BM_TRY(ins->bind_text(2, chunk.text));
    BM_TRY(ins->bind_blob(3, stored::encode_embedding(chunk.embedding)));
    BM_TRY(ins->bind_int(4, int64_t(chunk.embedding.size())));
    BM_TRY(ins->run());
  }

  BM_TRY(tx->commit());
  return id;
}

StoreResult<std::vector<LibrarySource>> Store::list_sources() {
  auto st = conn_.prepare("SELECT id, kind, title, location FROM sources ORDER BY added_at DESC");
  if (!st) return Err(std::move(st).error());
  std::vector<LibrarySource> out;
  while (true) {
    auto row = st->step();
    if (!row) return Err(std::move(row).error());
    if (!*row) break;
    auto id = st->text_view(0);
    auto kind = st->text_view(1);
    auto title = st->text(2);
    auto location = st->text(3);
    BM_TRY(id);
    BM_TRY(kind);
    BM_TRY(title);
    BM_TRY(location);
    auto uuid = stored::read_id(*id);
    if (!uuid) return Err(std::move(uuid).error());
    auto k = source_kind_from_key(*kind);
    if (!k) return Err(StoreError::corrupt_row(std::string(*kind)));
    out.push_back(LibrarySource{*uuid, *k, std::move(*title), std::move(*location)});
  }
  return out;
}

StoreResult<std::optional<std::string>> Store::source_text(const Uuid& id) {
  auto st = conn_.prepare("SELECT text FROM sources WHERE id = ?1");
  if (!st) return Err(std::move(st).error());
  BM_TRY(st->bind_text(1, id.to_string()));
  auto row = st->step();
  if (!row) return Err(std::move(row).error());
  if (!*row) return std::optional<std::string>();
  return st->opt_text(0);
}

StoreResult<void> Store::delete_source(const Uuid& id) {
  auto st = conn_.prepare("DELETE FROM sources WHERE id = ?1");
  if (!st) return Err(std::move(st).error());
  BM_TRY(st->bind_text(1, id.to_string()));
  BM_TRY(st->run());
  return {};
}

StoreResult<uint64_t> Store::delete_sources_at(const std::string& location) {
  auto st = conn_.prepare("DELETE FROM sources WHERE location = ?1");
  if (!st) return Err(std::move(st).error());
  BM_TRY(st->bind_text(1, location));
  auto n = st->run();
  if (!n) return Err(std::move(n).error());
  return uint64_t(*n);
}

StoreResult<uint64_t> Store::rename_sources_at(const std::string& location, const std::string& title) {
  auto st = conn_.prepare("UPDATE sources SET title = ?2 WHERE location = ?1");
  if (!st) return Err(std::move(st).error());
  BM_TRY(st->bind_text(1, location));
  BM_TRY(st->bind_text(2, title));
  auto n = st->run();
  if (!n) return Err(std::move(n).error());
  return uint64_t(*n);
}

}  // namespace brindlemark
