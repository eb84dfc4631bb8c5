// A compact copy in memory of every stored passage vector, so that a search
// rules most passages out without reading them from the file.
//
// Each vector is kept as two layers of 8-bit codes (the vector's, then
// those of what the first left over) with their scales, along with bounds
// that make the rule exact (a vector of d floats, d a multiple of 32,
// takes 2d + 32 bytes; as passages are added and removed, up to an eighth
// more room is held, and removed rows until they are an eighth of the
// rows): for a query, integer dot products of the codes
// give an interval that holds the passage's exact score (products rounded
// to 32 bits and added in order), whatever the rounding. The first layer
// alone rules out most passages; both layers narrow the rest. A passage
// whose interval lies wholly below the k-th best lower end cannot rank, so
// only the others are read from the file and scored exactly: the hits and
// their scores are those of a scan of every row.
//
// One copy serves every connection of this process to the same database.
// The connections that write it report the rows of `chunks` they touched
// once their transaction has ended (committed or rolled back); a search
// reads those rows again from its own connection before it scans. A
// database changed by another program while this one runs is seen once
// the copy is made again (at the next start).
//
//   auto index = PassageIndex::shared(place.uri);
//   PassageWatch watch(conn.handle(), index);     // on each writing connection
//   auto rows = index->candidates(conn, query, 32);  // ids of chunks to score
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "store/error.h"
#include "store/sqlite.h"

namespace brindlemark {

// Memory for the copy's arrays: a large block straight from the system,
// asked to be backed by 2 MiB pages where it allows them. A copy of 150,000
// passages touches some 230 MB once, and page by page that first touch
// costs more than the coding (most of all in a virtual machine).
void* take_pages(size_t bytes);  // never null: throws std::bad_alloc
void give_pages(void* p, size_t bytes);

template <class T>
struct PageAllocator {
  using value_type = T;
  PageAllocator() = default;
  template <class U>
  PageAllocator(const PageAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(take_pages(n * sizeof(T))); }
  void deallocate(T* p, size_t n) { give_pages(p, n * sizeof(T)); }
  friend bool operator==(const PageAllocator&, const PageAllocator&) { return true; }
};

class PassageIndex {
 public:
  // The copy of the database at `place` (the uri its readers open), shared
  // by every Store of this process on it while any holds it.
  static std::shared_ptr<PassageIndex> shared(const std::string& place);

  // Rows of `chunks` whose state may have changed: read again before the
  // next search. From any thread.
  void touched(std::span<const int64_t> rows);

  // The ids of the chunks of the query's dimension that may be among its k
  // best, in id order (the order a scan reads them); every other chunk of
  // that dimension scores below k of them. None when the copy cannot
  // decide for this query (a value not finite, or too large to bound): the
  // caller then scans every row. Brings the copy up to date first, on
  // `conn`, which should read one snapshot (a read transaction) for this
  // and the reads that follow. Serialised: one search at a time uses the
  // copy. None as well while another thread makes the copy: a scan of
  // every row takes less than the rest of the making.
  Result<std::optional<std::vector<int64_t>>, StoreError> candidates(sql::Connection& conn,
                                                                     std::span<const float> query, size_t k);

  // Makes the copy, or brings it up to date, on `conn` (see candidates):
  // so that the first question of a run need not wait for it. The first
  // making reads on this thread and codes on another, while a third makes
  // the copy's memory present, the two at this thread's priority.
  Result<void, StoreError> bring_up_to_date(sql::Connection& conn);

  // What the copy takes in memory now.
  size_t bytes() const;
  // Passages it holds, over every dimension.
  size_t passages() const;

 private:
  // A vector v is kept as v = s1 * c1 + s2 * c2 + e: codes c1 of the
  // vector, codes c2 of what c1 left over, and bounds on the norms of v,
  // of the first rest (v - s1 * c1) and of e.
  struct Meta {
    float scale = 0, scale2 = 0;
    float norm = 0, rest = 0, error = 0;
    uint8_t state = 0;  // kLive, kExact (scored in any case) or kDead
  };
  struct Group {
    explicit Group(size_t d) : dim(d), stride((d + 31) / 32 * 32) {}
    size_t dim, stride;  // stride: codes per row, a multiple of 32
    template <class T>
    using Array = std::vector<T, PageAllocator<T>>;
    Array<int64_t> rows;   // ascending
    Array<int8_t> codes;   // c1, stride per row, zero padded
    Array<int8_t> codes2;  // c2, the same way
    Array<Meta> meta;
    size_t dead = 0;
  };
  static constexpr uint8_t kLive = 0, kExact = 1, kDead = 2;

  Result<void, StoreError> build(sql::Connection& conn);
  Result<void, StoreError> sync(sql::Connection& conn);  // search_mu_ held
  Result<void, StoreError> refresh(sql::Connection& conn, std::vector<int64_t> rows);
  static void encode(Group& g, size_t at, std::span<const uint8_t> blob);
  void add(int64_t row, std::span<const uint8_t> blob, size_t dim);
  void remove(int64_t row);
  static void compact(Group& g);
  // Room for `more` rows beyond those held, and the room given back once
  // the rows held take much less of it.
  static void make_room(Group& g, size_t more);
  static void fit(Group& g);
  static constexpr size_t kGrowRows = 64;

  mutable std::mutex search_mu_;  // held by a search, over the groups
  std::map<size_t, Group> groups_;
  bool built_ = false;
  std::atomic<bool> making_{false};  // build() runs

  mutable std::mutex touched_mu_;  // over the two below
  std::vector<int64_t> touched_;
  bool watching_ = false;  // false until the first search: nothing to keep in step
};

// Reports the rows of `chunks` a connection writes to its PassageIndex once
// each transaction has ended. Holds SQLite's update, commit and rollback
// hooks and its statement trace on the connection; the connection must
// drop them before it closes (sql::Connection does).
class PassageWatch {
 public:
  PassageWatch(sqlite3* db, std::shared_ptr<PassageIndex> index);
  PassageWatch(const PassageWatch&) = delete;
  PassageWatch& operator=(const PassageWatch&) = delete;

  PassageIndex& index() const { return *index_; }

 private:
  static void on_update(void* self, int op, const char* db, const char* table, sqlite3_int64 row);
  static int on_commit(void* self);
  static void on_rollback(void* self);
  static int on_statement(unsigned type, void* self, void* statement, void* ns);
  void publish(std::vector<int64_t>& rows);

  sqlite3* db_;
  std::shared_ptr<PassageIndex> index_;
  std::vector<int64_t> pending_;     // written in the open transaction
  std::vector<int64_t> committing_;  // its commit has begun
};

}  // namespace brindlemark
