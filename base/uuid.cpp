/*
 * Makes random version 4 UUIDs and converts between their 16 bytes and the 36-character text form.
 * Text from to_string parses back to the same bytes; parse also takes upper-case hex.
 */
#include "base/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <random>

namespace brindlemark {

Uuid Uuid::new_v4() {
  Uuid u;
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted, so the loop continues from
  // what it has.
  while (got < u.bytes.size()) {
    ssize_t n = getrandom(u.bytes.data() + got, u.bytes.size() - got, 0);
    if (n > 0) {
      got += size_t(n);
    } else if (errno != EINTR) {
      // The kernel's source is unavailable (very old kernels): fall back to
      // the C++ random device rather than produce a fixed id.
      std::random_device rd;
      for (auto& b : u.bytes) b = uint8_t(rd());
      break;
    }
  }
  // Sets the version and variant bits: AB in byte 6 becomes 4B, FF in byte 8 becomes BF.
  u.bytes[6] = uint8_t((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = uint8_t((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

std::string Uuid::to_string() const {
  static const char* hex = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[bytes[i] >> 4];
    s += hex[bytes[i] & 15];
  }
  return s;
}

std::optional<Uuid> Uuid::parse(std::string_view t) {
  if (t.size() != 36) return std::nullopt;
  Uuid u;
  size_t bi = 0;
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (t[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // The groups between hyphens have even lengths, so a pair never spans a hyphen's place and i +
    // 1 is at most 35.
    int hi = nib(t[i]), lo = nib(t[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[bi++] = uint8_t(hi << 4 | lo);
    i += 2;
  }
  return u;
}

bool Uuid::is_nil() const {
  for (auto b : bytes)
    if (b) return false;
  return true;
}

}  // namespace brindlemark
