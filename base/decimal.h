// Unsigned decimal numbers as files and settings write them: ASCII digits
// only, no white space, no sign unless the caller takes a leading "+".
//
//   auto n = parse_decimal("+12", DecimalSign::PlusAllowed);  // 12
//   auto m = parse_decimal("1e3");                            // none
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace brindlemark {

enum class DecimalSign : uint8_t { None, PlusAllowed };

// None for an empty text, a sign alone, any other character, or a value
// past 64 bits.
std::optional<uint64_t> parse_decimal(std::string_view s, DecimalSign sign = DecimalSign::None);

}  // namespace brindlemark
