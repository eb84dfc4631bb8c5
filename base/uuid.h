// Random version-4 UUIDs and their text form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brindlemark {

struct Uuid {
  std::array<uint8_t, 16> bytes{};

  // 16 bytes from getrandom(2) with the version nibble 4 and the RFC 4122
  // variant bits.
  static Uuid new_v4();
  // Hyphenated lower-case form ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx").
  std::string to_string() const;
  // Accepts the hyphenated form in either case; anything else is none.
  static std::optional<Uuid> parse(std::string_view text);

  bool is_nil() const;
  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

}  // namespace brindlemark
