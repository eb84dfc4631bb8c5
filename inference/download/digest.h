// The digests a downloaded file is checked against: the SHA-256 of its
// bytes, or, for a small file the hub keeps in git and lists only by its
// blob id, the SHA-1 git computes over "blob {size}\0" and the bytes.
//
//   Hasher h;
//   h.start(DigestKind::Sha256, size);
//   h.update(bytes, n);            // every byte, in order
//   if (h.hex() != expected) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brindlemark::download {

enum class DigestKind : std::uint8_t { Sha256, GitBlob };

// The length of a digest of that kind in hexadecimal characters.
constexpr std::size_t hex_length(DigestKind kind) { return kind == DigestKind::Sha256 ? 64 : 40; }

// Lower-case hexadecimal, two characters per byte.
std::string hex_of(const unsigned char* bytes, std::size_t n);

// Exactly `length` characters, each 0-9 or a-f.
bool is_hex(std::string_view s, std::size_t length);

class Hasher {
 public:
  Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  ~Hasher();
  // Hashes, in the given way, the file of `size` bytes that comes next.
  void start(DigestKind kind, std::uint64_t size);
  // Forgets every byte fed since start().
  void reset();
  void update(const void* data, std::size_t n);
  std::string hex();

 private:
  void* ctx_ = nullptr;  // EVP_MD_CTX
  DigestKind kind_ = DigestKind::Sha256;
  std::uint64_t size_ = 0;
};

}  // namespace brindlemark::download
