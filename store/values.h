// How stored values are read back and written, shared by the store's
// operations: ids, times and embedding vectors.
#pragma once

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

// Evaluates an expression giving a Result; on failure returns its error
// from the enclosing function.
#define STORE_TRY(expr)                                                                                       \
  do {                                                                                                        \
    if (auto&& store_try_r = (expr); !store_try_r) return ::brindlemark::Err(std::move(store_try_r).error()); \
  } while (0)

namespace brindlemark::stored {

// Ids are written hyphenated and lower-case, but earlier writers and
// hand-made rows may hold the 32-digit, braced or "urn:uuid:" forms, in
// either case; all of them read.
std::optional<Uuid> parse_id(std::string_view text);
// parse_id, or a corrupt row carrying the text as stored.
Result<Uuid, StoreError> read_id(std::string_view text);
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
