// How stored values are read back and written, shared by the store's
// operations: ids, times and embedding vectors.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/uuid.h"
#include "store/error.h"
#include "store/meeting.h"
#include "store/sqlite.h"

// Evaluates an expression giving a Result; on failure returns its error
// from the enclosing function.
#define STORE_TRY(expr)                                                                                       \
  do {                                                                                                        \
    if (auto&& store_try_r = (expr); !store_try_r) return ::brindlemark::Err(std::move(store_try_r).error()); \
  } while (0)

// The same, moving the value into lhs when there is one.
#define STORE_SET(lhs, expr)                                                     \
  do {                                                                           \
    auto&& store_set_r = (expr);                                                 \
    if (!store_set_r) return ::brindlemark::Err(std::move(store_set_r).error()); \
    lhs = std::move(*store_set_r);                                               \
  } while (0)

namespace brindlemark::stored {

// The first error of the results in order, if any: a row's columns are all
// read with their types before any value is judged.
template <class... Read>
Result<void, StoreError> all_read(const Read&... read) {
  Result<void, StoreError> r;
  ((r = r && !read ? Result<void, StoreError>(Err(read.error())) : r), ...);
  return r;
}

// The query's rows, with the values bound to ?1, ?2, ..., each made into a
// T by read; the first failure fails the whole list.
template <class T, class Read, class... Values>
Result<std::vector<T>, StoreError> collect(sql::Connection& conn, std::string_view sql, Read&& read,
                                           const Values&... values) {
  auto st = conn.prepare(sql);
  STORE_TRY(st);
  STORE_TRY(st->bind_all(values...));
  return st->collect<T>(std::forward<Read>(read));
}

// The item of the list with the id, or null.
template <class T>
T* find_id(std::vector<T>& list, const Uuid& id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const T& item) { return item.id == id; });
  return it == list.end() ? nullptr : &*it;
}

// The rows a write changed; none means what it wrote to is gone (kNoRow).
inline Result<int64_t, StoreError> some_rows(Result<int64_t, StoreError> n, const char* gone) {
  if (n && *n == 0) return Err(StoreError::sqlite(StoreError::kNoRow, gone));
  return n;
}

// Ids are written hyphenated and lower-case, but earlier writers and
// hand-made rows may hold the 32-digit, braced or "urn:uuid:" forms, in
// either case; all of them read.
std::optional<Uuid> parse_id(std::string_view text);
// parse_id, or a corrupt row carrying the text as stored.
Result<Uuid, StoreError> read_id(std::string_view text);
// The same for the text in a column of the row.
Result<Uuid, StoreError> read_id(const sql::Statement& row, int col);
// from_unix_seconds, or a corrupt row "timestamp was not in range".
Result<UtcTime, StoreError> read_time(int64_t seconds);

// Names read from a file become SQL text only when they are plain.
inline bool plain_name(std::string_view name) {
  return !name.empty() && name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") == std::string_view::npos;
}

// The little-endian 32-bit float stored at p.
inline float load_float(const uint8_t* p) {
  uint32_t bits;
  std::memcpy(&bits, p, 4);
  if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap32(bits);
  return std::bit_cast<float>(bits);
}

// Little-endian 32-bit floats, 4 bytes each, in order.
std::vector<uint8_t> encode_embedding(std::span<const float> values);
// As many whole floats as the bytes hold; trailing bytes are ignored.
void decode_embedding(std::span<const uint8_t> bytes, std::vector<float>& out);

}  // namespace brindlemark::stored
