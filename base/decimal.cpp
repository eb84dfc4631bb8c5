/*
 * Builds the value digit by digit, checking before each multiplication that the result still fits
 * 64 bits, so too large a number gives none instead of wrapping.
 */
#include "base/decimal.h"

namespace brindlemark {

std::optional<uint64_t> parse_decimal(std::string_view s, DecimalSign sign) {
  if (sign == DecimalSign::PlusAllowed && !s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace brindlemark
