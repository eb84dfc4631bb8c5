// A model hub repository on the loopback HTTPS server: its listing at a
// commit, as the hub's model-info API gives it, and its files under
// /resolve/{commit}/. Digests are computed from the bytes served, so a
// test changes the listing or the bytes to make one disagree.
//
//   HubRepo repo{"openai/whisper-small", COMMIT};
//   repo.add("config.json", bytes, false);        // kept in git
//   repo.serve(server, "https://127.0.0.1:" + port);
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/https_server.h"

namespace brindlemark::testing {

inline std::string hex_text(const unsigned char* d, unsigned n) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(HEX[d[i] >> 4]);
    out.push_back(HEX[d[i] & 15]);
  }
  return out;
}

// The digest of `size` bytes from `fill`, with `head` hashed first.
inline std::string digest_of(const EVP_MD* md, const std::string& head, uint64_t size, const HttpsServer::Fill& fill) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  EVP_DigestUpdate(ctx, head.data(), head.size());
  std::vector<char> buf(1 << 20);
  for (uint64_t at = 0; at < size;) {
    const size_t n = size_t(std::min<uint64_t>(buf.size(), size - at));
    fill(at, buf.data(), n);
    EVP_DigestUpdate(ctx, buf.data(), n);
    at += n;
  }
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, d, &len);
  EVP_MD_CTX_free(ctx);
  return hex_text(d, len);
}

// The id git gives a blob: SHA-1 of "blob {size}\0" and the bytes.
inline std::string git_blob_id(uint64_t size, const HttpsServer::Fill& fill) {
  return digest_of(EVP_sha1(), "blob " + std::to_string(size) + std::string(1, '\0'), size, fill);
}

struct HubRepo {
  struct File {
    std::string name;
    uint64_t size = 0;
    HttpsServer::Fill fill;
    bool lfs = true;
  };
  std::string repo;
  std::string commit;
  std::vector<File> files;

  void add(std::string name, std::string bytes, bool lfs) {
    auto shared = std::make_shared<std::string>(std::move(bytes));
    const uint64_t size = shared->size();
    add(
        std::move(name), size, [shared](uint64_t off, char* out, size_t n) { shared->copy(out, n, off); }, lfs);
  }
  void add(std::string name, uint64_t size, HttpsServer::Fill fill, bool lfs) {
    files.push_back({std::move(name), size, std::move(fill), lfs});
  }

  // The listing, with the fields the program reads and a few it ignores.
  nlohmann::json listing() const {
    nlohmann::json siblings = nlohmann::json::array();
    for (const File& f : files) {
      nlohmann::json s{{"rfilename", f.name}, {"size", f.size}};
      if (f.lfs) {
        const std::string sha = digest_of(EVP_sha256(), "", f.size, f.fill);
        const std::string pointer =
            "version https://git-lfs.github.com/spec/v1\noid sha256:" + sha + "\nsize " + std::to_string(f.size) + "\n";
        s["blobId"] = git_blob_id(pointer.size(), [&](uint64_t o, char* out, size_t n) { pointer.copy(out, n, o); });
        s["lfs"] = {{"sha256", sha}, {"size", f.size}, {"pointerSize", pointer.size()}};
      } else {
        s["blobId"] = git_blob_id(f.size, f.fill);
      }
      siblings.push_back(std::move(s));
    }
    return {{"_id", "0123456789abcdef01234567"},
            {"id", repo},
            {"sha", commit},
            {"private", false},
            {"gated", false},
            {"siblings", siblings},
            {"lastModified", "2025-01-01T00:00:00.000Z"}};
  }

  std::string listing_path(const std::string& revision) const {
    return "/api/models/" + repo + "/revision/" + revision + "?blobs=true";
  }
  std::string file_path(const std::string& name) const { return "/" + repo + "/resolve/" + commit + "/" + name; }

  // Serves the listing at `revision` and every file at the commit.
  void serve(HttpsServer& server, const std::string& revision = "main") const {
    server.serve(listing_path(revision), listing().dump());
    for (const File& f : files) server.serve(file_path(f.name), f.size, f.fill);
  }
};

}  // namespace brindlemark::testing
