// What a zeroed page costs a year-sized store: builds 300 hour-long
// meetings (600 lines each), 300 library sources of 20 passages (768
// floats each) and 300 conversations of 10 questions, then for each kind of
// page (a leaf of the passages, of the sources, of the meetings, of the
// conversations, an interior page of the lines) zeroes one, and
// prints per table the rows that read by rowid and the rows a salvage
// copies, whether the file opens, what a search still finds and how long
// it, the salvage and the repaired file's open take. The folder is removed
// at the end.
//
//   bench_damage
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "store/damage.h"
#include "store/store.h"
#include "store/values.h"

using namespace brindlemark;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// These give 180,000 lines, 6,000 passages and 3,000 questions in all.
constexpr int kMeetings = 300, kLines = 600, kSources = 300, kPassages = 20, kThreads = 300, kTurns = 10;
constexpr size_t kDim = 768;

// The steady clock is immune to changes of the system time. What f returns is dropped, so the
// lambdas passed here leave their results in captured variables.
template <class F>
double ms(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Fills the file through plain SQL, stopping at the first statement that fails. Store::open runs
// first and is closed again at once: the inserts need its tables, and the connection below is
// opened without the flag that would create a file.
bool build(const fs::path& file) {
  { auto created = Store::open(file); }
  auto conn = sql::Connection::open(file.string(), SQLITE_OPEN_READWRITE);
  if (!conn || !conn->execute_batch("PRAGMA journal_mode = WAL; PRAGMA synchronous = OFF; BEGIN;")) return false;
  // The fixed seed repeats the same filler text and vectors from run to run, so timings can be
  // compared; the ids are not drawn from it.
  std::mt19937 rng{3};
  std::normal_distribution<float> nd;
  auto text = [&](size_t n) {
    std::string s;
    while (s.size() < n) s += std::to_string(rng() % 100000) + " ";
    s.resize(n);
    return s;
  };
  for (int m = 0; m < kMeetings; ++m) {
    const std::string id = Uuid::new_v4().to_string();
    if (!conn->run("INSERT INTO meetings (id, title, started_at, ended_at) VALUES (?1, ?2, ?3, ?4)", id,
                   "Meeting " + std::to_string(m), int64_t(1700000000 + m * 86400),
                   int64_t(1700000000 + m * 86400 + 3600)))
      return false;
    // Without a column list the values must match the table's columns in number and order. 600
    // lines, one every 6,000 ms, fill the 3,600 seconds the meeting lasts.
    for (int l = 0; l < kLines; ++l)
      if (!conn->run("INSERT INTO segments VALUES (?1, ?2, ?3, 'me', ?4)", id, int64_t(l * 6000),
                     int64_t(l * 6000 + 5000), text(90)))
        return false;
  }
  std::vector<float> v(kDim);
  for (int s = 0; s < kSources; ++s) {
    const std::string id = Uuid::new_v4().to_string();
    if (!conn->run("INSERT INTO sources (id, kind, title, location, added_at, text) VALUES (?1, 'file', ?2, ?3, 0, ?4)",
                   id, "Doc " + std::to_string(s), "/docs/" + std::to_string(s), text(2000)))
      return false;
    for (int p = 0; p < kPassages; ++p) {
      for (float& x : v) x = nd(rng);
      if (!conn->run("INSERT INTO chunks (source_id, text, embedding, dim) VALUES (?1, ?2, ?3, ?4)", id, text(800),
                     stored::encode_embedding(v), int64_t(kDim)))
        return false;
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    const std::string id = Uuid::new_v4().to_string();
    const int64_t at = 1700000000 + int64_t(t) * 86400;
    if (!conn->run("INSERT INTO chat_threads (id, title, created_at, updated_at) VALUES (?1, ?2, ?3, ?4)", id,
                   "Conversation " + std::to_string(t) + " " + text(60), at, at + kTurns * 60))
      return false;
    // Questions are a minute apart, the last at 540 seconds, which stays before the updated_at of
    // 600.
    for (int q = 0; q < kTurns; ++q)
      if (!conn->run("INSERT INTO chat_turns (thread_id, kind, question, answer, created_at) VALUES (?1, 'asked', ?2, "
                     "?3, ?4)",
                     id, text(80), text(400), at + q * 60))
        return false;
  }
  // The counter row follows COMMIT and so commits by itself. Its table is not among the six that
  // main counts row by row.
  return bool(conn->execute_batch("COMMIT; INSERT INTO counters VALUES ('chat_questions', 12);"));
}

// Gives -1 when the statement cannot be prepared or yields no row: SQLite leaves st null on a
// failed prepare, and stepping or finalizing null does no harm. max(rowid) of an empty table is
// NULL and reads as 0.
int64_t one(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
  const int64_t v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
  sqlite3_finalize(st);
  return v;
}

// Counts the rows still reachable one at a time. Each lookup descends from the root, so a bad leaf
// costs only its own rows, where a plain scan would end at the first bad page. NOT INDEXED rules
// out ordinary indexes but still lets SQLite seek by rowid.
int64_t by_rowid(sqlite3* db, const std::string& table, int64_t last) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, ("SELECT * FROM " + table + " NOT INDEXED WHERE rowid = ?1").c_str(), -1, &st, nullptr);
  int64_t n = 0;
  for (int64_t r = 1; r <= last; ++r) {
    // A statement must be reset before it is bound again. The result is ignored because it repeats
    // the error of the previous step, which has already been counted as an unread row.
    sqlite3_reset(st);
    sqlite3_bind_int64(st, 1, r);
    n += sqlite3_step(st) == SQLITE_ROW;
  }
  sqlite3_finalize(st);
  return n;
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "bm-damage-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so the path is taken from tmpl
  // afterwards.
  if (!mkdtemp(tmpl.data())) return 1;
  const fs::path dir = tmpl, base = dir / "base.sqlite";
  if (!build(base)) {
    std::fprintf(stderr, "could not build the store\n");
    return 1;
  }
  { auto folded = Store::open(base); }
  std::printf("store: %d meetings x %d lines, %d sources x %d passages of %zu floats, %.1f MiB\n", kMeetings, kLines,
              kSources, kPassages, kDim, double(fs::file_size(base)) / (1 << 20));
  const char* tables[] = {"meetings", "segments", "sources", "chunks", "chat_threads", "chat_turns"};
  struct Case {
    const char* table;
    const char* type;
  };
  // Each case starts from a new copy of the base file, so the damage does not add up.
  for (const Case c : {Case{"chunks", "leaf"}, Case{"sources", "leaf"}, Case{"meetings", "leaf"},
                       Case{"segments", "internal"}, Case{"chat_threads", "leaf"}}) {
    const fs::path file = dir / "brindlemark.sqlite", repaired = dir / "repaired.sqlite";
    // Leftovers of the previous round must go: copy_file throws when its target exists, and SQLite
    // could replay an old -wal into the new copy. Removing a file that is not there is no error.
    for (const char* s : {"", "-wal", "-shm", ".damaged", ".damaged-wal"}) {
      fs::remove(file.string() + s);
      fs::remove(repaired.string() + s);
    }
    // The main file alone is copied, so this relies on the base's log having been folded in by the
    // open and close before the loop.
    fs::copy_file(base, file);
    std::map<std::string, int64_t> last, readable;
    int64_t page = 0;
    {
      sqlite3* db = nullptr;
      sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
      // Taken before the damage, as the upper bound for by_rowid and the figure to compare with.
      // The build only inserts, so the highest rowid also serves as the row count.
      for (const char* t : tables) last[t] = one(db, std::string("SELECT max(rowid) FROM ") + t);
      // dbstat is SQLite's table of pages, and path "/" is the root, left out because losing it
      // would cut off the whole table.
      const std::string where =
          std::string("FROM dbstat WHERE name = '") + c.table + "' AND pagetype = '" + c.type + "' AND path <> '/'";
      const int64_t n = one(db, "SELECT count(*) " + where);
      // Takes the page in the middle of the tree's order: with 9 matching pages the offset is 4,
      // leaving four on either side.
      page = one(db, "SELECT pageno " + where + " ORDER BY path LIMIT 1 OFFSET " + std::to_string(n / 2));
      sqlite3_close(db);
    }
    {
      std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
      // SQLite numbers pages from 1, so page 3 starts at byte 8192. Both this offset and the write
      // below presume pages of 4096 bytes. Opening for in and out keeps the rest of the file.
      f.seekp(std::streamoff((page - 1) * 4096));
      f.write(std::string(4096, '\0').data(), 4096);
    }
    {
      // A new connection reads the page from the file, not from what the earlier one had cached.
      sqlite3* db = nullptr;
      sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
      for (const char* t : tables) readable[t] = by_rowid(db, t, last[t]);
      sqlite3_close(db);
    }
    std::printf("\nzeroed: a %s page of %s (page %lld)\n", c.type, c.table, static_cast<long long>(page));
    StoreResult<Store> store = Err(StoreError::sqlite(1, ""));
    const double open_ms = ms([&] { store = Store::open(file); });
    std::printf("  open: %s in %.0f ms\n",
                store ? (store->library_damage() ? "opens, library damage noted" : "opens")
                      : ("refused: " + store.error().display()).c_str(),
                open_ms);
    if (store) {
      std::vector<float> q(kDim, 0.01f);
      StoreResult<std::vector<SearchHit>> hits = Err(StoreError::sqlite(1, ""));
      const double search_ms = ms([&] { hits = store->search(q, 32); });
      std::printf("  search: %s, %lld passages left out, %.0f ms\n",
                  hits ? (std::to_string(hits->size()) + " hits").c_str() : hits.error().display().c_str(),
                  static_cast<long long>(store->unreadable_passages()), search_ms);
      Meeting m = new_meeting("after");
      // The line is tried only if the meeting was saved. Both come after last and readable were
      // taken, so the copied counts further down can include one meeting and one line more than
      // those.
      const bool saved = store->save_meeting(m) && store->add_segment(m.id, {"kept", 0, 1, Speaker::Me, true});
      std::printf("  saving a meeting and a line: %s; file damaged: %s\n", saved ? "saved" : "refused",
                  store->damage() ? "yes" : "no");
      // Overwriting the result destroys the open store, so the next open meets the file as a new
      // start would.
      store = Err(StoreError::sqlite(1, "closed"));
      auto next = Store::open(file);
      std::printf("  the next start: %s\n", next ? "opens" : next.error().display().c_str());
    }
    SalvageCounts got;
    double salvage_ms = 0;
    {
      // The block closes the repaired store before its file is put in place below. If the salvage
      // fails, got keeps its initial values and the report still goes on.
      auto into = Store::open(repaired);
      if (!into) return 1;
      salvage_ms = ms([&] {
        if (auto r = into->salvage_from(file)) got = *r;
      });
    }
    std::printf("  salvage in %.0f ms; per table, rows read by rowid / of / copied:\n", salvage_ms);
    // The three figures are rows readable after the damage, the highest rowid before it, and rows
    // the salvage copied; rebuilt rows are counted apart, in the brackets.
    std::printf("    meetings %lld / %lld / %lld (+%lld made again from their lines)\n",
                static_cast<long long>(readable["meetings"]), static_cast<long long>(last["meetings"]),
                static_cast<long long>(got.meetings), static_cast<long long>(got.meetings_recovered));
    std::printf("    segments %lld / %lld / %lld\n", static_cast<long long>(readable["segments"]),
                static_cast<long long>(last["segments"]), static_cast<long long>(got.lines));
    std::printf("    sources  %lld / %lld / %lld (+%lld made again from their passages)\n",
                static_cast<long long>(readable["sources"]), static_cast<long long>(last["sources"]),
                static_cast<long long>(got.sources), static_cast<long long>(got.sources_recovered));
    std::printf("    chunks   %lld / %lld / %lld\n", static_cast<long long>(readable["chunks"]),
                static_cast<long long>(last["chunks"]), static_cast<long long>(got.passages));
    std::printf("    chat_threads %lld / %lld / %lld (+%lld made again from their questions)\n",
                static_cast<long long>(readable["chat_threads"]), static_cast<long long>(last["chat_threads"]),
                static_cast<long long>(got.threads), static_cast<long long>(got.threads_recovered));
    std::printf("    chat_turns %lld / %lld / %lld\n", static_cast<long long>(readable["chat_turns"]),
                static_cast<long long>(last["chat_turns"]), static_cast<long long>(got.turns));
    std::printf("    other tables: %lld rows copied, %lld lost\n", static_cast<long long>(got.other_rows),
                static_cast<long long>(got.other_lost));
    auto moved = put_repaired_in_place(file, repaired);
    StoreResult<Store> whole = Err(StoreError::sqlite(1, ""));
    // Opens the same path as before, which now should hold the repaired file, so this time can be
    // set beside the first open's.
    const double reopen_ms = ms([&] { whole = Store::open(file); });
    std::printf("  repaired file in place: %s; opens %s in %.0f ms\n", moved ? "yes" : moved.error().c_str(),
                whole ? (whole->library_damage() ? "with library damage" : "whole") : "refused", reopen_ms);
  }
  fs::remove_all(dir);
  return 0;
}
