/*
 * Runs one OpenSSL digest context over file after file: start() or reset() readies it, update()
 * feeds it, and hex() closes the sum and spells it through hex_of().
 */
#include "inference/download/digest.h"

#include <fmt/format.h>
#include <openssl/evp.h>

namespace brindlemark::download {

std::string hex_of(const unsigned char* bytes, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    // High four bits first: byte 0xA7 gives "a7".
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 15]);
  }
  return out;
}

bool is_hex(std::string_view s, std::size_t length) {
  if (s.size() != length) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Hasher::Hasher() : ctx_(EVP_MD_CTX_new()) { reset(); }

Hasher::~Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Hasher::start(DigestKind kind, std::uint64_t size) {
  kind_ = kind;
  size_ = size;
  reset();
}

void Hasher::reset() {
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  EVP_DigestInit_ex(ctx, kind_ == DigestKind::Sha256 ? EVP_sha256() : EVP_sha1(), nullptr);
  // Git hashes the size ahead of the content, so size_ must be set before the first byte; 12 bytes
  // give "blob 12" and a zero, 8 bytes in all.
  if (kind_ == DigestKind::GitBlob) {
    const std::string head = fmt::format("blob {}", size_);
    EVP_DigestUpdate(ctx, head.c_str(), head.size() + 1);  // with its closing zero byte
  }
}

void Hasher::update(const void* data, std::size_t n) { EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, n); }

// Finalises the context, so call reset() or start() before feeding it again.
std::string Hasher::hex() {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d, &len);
  return hex_of(d, len);
}

}  // namespace brindlemark::download
