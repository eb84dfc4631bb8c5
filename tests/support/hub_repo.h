// A model hub repository on the loopback HTTPS server: its listing at a
// commit, as the hub's model-info API gives it, and its files under
// /resolve/{commit}/. Digests are computed from the bytes served, so a
// test changes the listing or the bytes to make one disagree.
//
// With a CDN, as the real hub does it, /resolve/ answers 302 with a signed
// address on a second host that expires, and only that host sends bytes
// (with ranges). Refusals carry the hub's X-Error-Code.
//
//   HubRepo repo("openai/whisper-small", COMMIT);
//   repo.add("config.json", bytes, false);        // kept in git
//   repo.cdn = HubRepo::Cdn("https://localhost:" + port);
//   repo.serve(server);
//   repo.refuse_files(server, 403, "GatedRepo");
#pragma once

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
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
  // The host the hub redirects file requests to: another name of the same
  // server, so that the client sees a second host.
  struct Cdn {
    explicit Cdn(std::string b) : base(std::move(b)) {}
    std::string base;     // "https://localhost:PORT"
    std::set<int> stale;  // redirects, counted from 1, that hand out an address already expired
    std::chrono::seconds lifetime{600};
  };
  HubRepo() = default;
  HubRepo(std::string r, std::string c) : repo(std::move(r)), commit(std::move(c)) {}

  std::string repo;
  std::string commit;
  std::vector<File> files;
  std::optional<Cdn> cdn;
  // Redirects made so far.
  std::shared_ptr<std::atomic<int>> redirects = std::make_shared<std::atomic<int>>(0);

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
  std::string cdn_path(const std::string& name) const { return "/cdn/" + repo + "/" + commit + "/" + name; }

  // Serves the listing at `revision` and every file at the commit.
  void serve(HttpsServer& server, const std::string& revision = "main") const {
    server.serve(listing_path(revision), listing().dump());
    for (const File& f : files) {
      if (!cdn) {
        server.serve(file_path(f.name), f.size, f.fill);
        continue;
      }
      const std::string on_cdn = cdn_path(f.name);
      server.serve(on_cdn, f.size, f.fill);
      server.gate(file_path(f.name), [on_cdn, c = *cdn, count = redirects](const ServedRequest&) {
        const int n = ++*count;
        const auto now = std::chrono::system_clock::now();
        const int64_t expires =
            std::chrono::duration_cast<std::chrono::seconds>(
                (c.stale.count(n) ? now - std::chrono::seconds(1) : now + c.lifetime).time_since_epoch())
                .count();
        const std::string query = "?Expires=" + std::to_string(expires) + "&Signature=" + signature(on_cdn, expires);
        return std::optional<GateReply>(GateReply{302, "Location: " + c.base + on_cdn + query + "\r\n"});
      });
      server.gate(on_cdn, [on_cdn](const ServedRequest& r) -> std::optional<GateReply> {
        const auto field = [&](const std::string& key) {
          const size_t at = r.path.find(key + "=");
          if (at == std::string::npos) return std::string();
          const size_t from = at + key.size() + 1;
          return r.path.substr(from, r.path.find('&', from) - from);
        };
        const std::string expires = field("Expires");
        const int64_t now =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        if (expires.empty() || field("Signature") != signature(on_cdn, std::stoll(expires)) ||
            std::stoll(expires) < now)
          return GateReply{403, "Content-Type: application/xml\r\n"};  // as a CDN says "access denied"
        return std::nullopt;
      });
    }
  }

  // Every request for a file answers `status` with the hub's error code
  // (none when empty), as for a gated or missing repository.
  void refuse_files(HttpsServer& server, int status, const std::string& error_code) const {
    for (const File& f : files) server.refuse(file_path(f.name), status, error_header(error_code));
  }
  void refuse_listing(HttpsServer& server, int status, const std::string& error_code,
                      const std::string& revision = "main") const {
    server.refuse(listing_path(revision), status, error_header(error_code));
  }

 private:
  static std::string error_header(const std::string& code) {
    return code.empty() ? std::string() : "X-Error-Code: " + code + "\r\n";
  }
  static std::string signature(const std::string& path, int64_t expires) {
    const std::string text = "loopback-cdn " + path + " " + std::to_string(expires);
    return digest_of(EVP_sha256(), "", text.size(), [&](uint64_t o, char* out, size_t n) { text.copy(out, n, o); })
        .substr(0, 16);
  }
};

}  // namespace brindlemark::testing
