/*
 * Brings the longer and shorter spellings of an id to the hyphenated form before Uuid::parse
 * judges it, and turns a failed id or time into a corrupt-row error; the embedding pair only
 * copies bytes and reports no error.
 */
#include "store/values.h"

#include <string>

namespace brindlemark::stored {

std::optional<Uuid> parse_id(std::string_view t) {
  constexpr std::string_view urn = "urn:uuid:";
  // The 9 characters of the prefix plus a 36-character id; only the prefix is case-folded here.
  if (t.size() == 45) {
    for (size_t i = 0; i < urn.size(); ++i)
      if ((t[i] >= 'A' && t[i] <= 'Z' ? char(t[i] + 32) : t[i]) != urn[i]) return std::nullopt;
    t.remove_prefix(urn.size());
  } else if (t.size() == 38) {
    if (t.front() != '{' || t.back() != '}') return std::nullopt;
    t = t.substr(1, 36);
  } else if (t.size() == 32) {
    std::string h;
    h.reserve(36);
    for (size_t i = 0; i < 32; ++i) {
      if (t[i] == '-') return std::nullopt;
      // Counted from 0, these places give groups of 8-4-4-4-12, so 32 digits become 36 characters.
      if (i == 8 || i == 12 || i == 16 || i == 20) h += '-';
      h += t[i];
    }
    return Uuid::parse(h);
  }
  return Uuid::parse(t);
}

Result<Uuid, StoreError> read_id(std::string_view text) {
  if (auto id = parse_id(text)) return *id;
  return Err(StoreError::corrupt_row(std::string(text)));
}

Result<Uuid, StoreError> read_id(const sql::Statement& row, int col) {
  auto text = row.text_view(col);
  STORE_TRY(text);
  return read_id(*text);
}

Result<UtcTime, StoreError> read_time(int64_t seconds) {
  if (auto t = from_unix_seconds(seconds)) return *t;
  return Err(StoreError::corrupt_row("timestamp was not in range"));
}

std::vector<uint8_t> encode_embedding(std::span<const float> values) {
  std::vector<uint8_t> out(values.size() * 4);
  for (size_t i = 0; i < values.size(); ++i) {
    auto bits = std::bit_cast<uint32_t>(values[i]);
    // Swapped so that the stored bytes are the same whatever machine wrote them.
    if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap32(bits);
    std::memcpy(out.data() + 4 * i, &bits, 4);
  }
  return out;
}

void decode_embedding(std::span<const uint8_t> bytes, std::vector<float>& out) {
  // Whatever out held is replaced: 10 bytes leave it with 2 floats.
  out.resize(bytes.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) out[i] = load_float(bytes.data() + 4 * i);
}

}  // namespace brindlemark::stored
