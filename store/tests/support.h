// Helpers shared by the store's tests: a scratch folder and a second, raw
// connection for writing rows the store itself never would.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "store/sqlite.h"
#include "store/store.h"

namespace brindlemark::testing {

class TempDir {
 public:
  TempDir() {
    // A memory-backed folder where there is one: the tests commit often,
    // and waiting for a disk's flushes would only slow them down.
    std::error_code ec;
    std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0
                                     ? std::filesystem::path("/dev/shm")
                                     : std::filesystem::temp_directory_path();
    std::string tmpl = (base / "bm-store-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path file(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A plain connection to a database file, outside the Store: another
// program, which waits for the store's writer as SQLite's busy handler
// lets it.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& file)
      : conn_(std::move(*sql::Connection::open(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE))) {
    conn_.set_busy_timeout(5000);
  }

  void exec(const std::string& sql) {
    auto r = conn_.execute_batch(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().text;
  }
  // The first column of every row, as text ("NULL" for NULL).
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    auto st = conn_.prepare(sql);
    EXPECT_TRUE(st) << sql << ": " << (st ? "" : st.error().text);
    if (!st) return out;
    while (true) {
      auto row = st->step();
      EXPECT_TRUE(row) << sql;
      if (!row || !*row) break;
      auto p = sqlite3_column_text(st->handle(), 0);
      out.push_back(p ? reinterpret_cast<const char*>(p) : "NULL");
    }
    return out;
  }
  std::string one(const std::string& sql) {
    auto c = column(sql);
    return c.empty() ? "<no row>" : c.front();
  }
  sql::Connection& conn() { return conn_; }

 private:
  sql::Connection conn_;
};

inline Store open_store(const std::filesystem::path& file) {
  auto s = Store::open(file);
  if (!s) ADD_FAILURE() << "open: " << s.error().display();
  return std::move(*s);
}

// A file's bytes, empty when it cannot be read.
inline std::string bytes_of(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline Store memory_store() {
  auto s = Store::open_in_memory();
  if (!s) ADD_FAILURE() << "open: " << s.error().display();
  return std::move(*s);
}

// Waits until every write asked so far has gone through the store's
// writer: in the file, or refused for good (take_lost_writes).
inline ::testing::AssertionResult written(Store& store) {
  if (store.retry_all_waiting()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << store.waiting_writes() << " writes still wait: "
                                       << (store.waiting_error() ? store.waiting_error()->display() : "no error");
}

// What the writer refused for good of the writes asked so far.
inline std::optional<Store::LostWrites> refused(Store& store) {
  EXPECT_TRUE(written(store));
  return store.take_lost_writes();
}

// Fails the test with the error's text when a store call fails.
#define ASSERT_OK(expr)                                             \
  do {                                                              \
    auto&& bm_ok = (expr);                                          \
    ASSERT_TRUE(bm_ok) << #expr << ": " << bm_ok.error().display(); \
  } while (0)

}  // namespace brindlemark::testing
