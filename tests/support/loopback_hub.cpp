// A loopback model hub for checking the program's downloads by hand: it
// serves, for every catalogue entry with a folder in SOURCE, a listing and
// the entry's files at one commit (the catalogue's revision when it has
// one, else a made-up one with the listing at "main"), each file grown to
// its catalogue size (JSON files with spaces, others with zero bytes).
// Files whose digest the catalogue pins verify only with their real bytes;
// the others are pinned from this listing. Test use only: the certificate
// is made at start and trusted through the program's test-only settings,
// which it prints.
//
//   loopback_hub SOURCE [--cdn] [--cut BYTES]... [--gated ID] [--missing ID] [--listing ID=STATUS]
//                       [--wrong-size ID] [--corrupt ID] [--short ID=BYTES] [--no-file ID] [--ignore-range]
//                       [--page ID [--page-type TYPE] [--page-length]] [--json-error ID] [--silent ID]
//                       [--trickle ID=BYTES] [--quiet-after ID=BYTES] [--gzip ID]
//
//   --cdn             /resolve/ answers 302 to a signed address on a second host (localhost), as the hub does
//   --cut BYTES       with --cdn: one more file answer closes after BYTES bytes (give it twice to cut twice)
//   --gated ID        the entry's files answer 403 with the hub's GatedRepo marker
//   --missing ID      the entry's listing and files answer 401 with the hub's RepoNotFound marker
//   --listing ID=N    the entry's listing answers status N
//   --wrong-size ID   the listing gives the entry's first file one byte more than the catalogue
//   --corrupt ID      one byte of the entry's first file is served wrong
//   --short ID=BYTES  the entry's first file ends BYTES early while its answers claim the full size (a stale
//                     CDN object): the connection closes at that end, and a range from there gets 416
//   --no-file ID      the entry's first file answers 404 with the hub's EntryNotFound marker
//   --ignore-range    file answers ignore Range and send the whole file (with --cut: a drop every time)
//   --page ID         the entry's first file answers 200 with a sign-in web page, sent chunked
//   --page-type TYPE  the page's Content-Type instead of text/html (application/octet-stream: a page that lies)
//   --page-length     the page is sent with its length instead of chunked
//   --json-error ID   the entry's first file answers 200 application/octet-stream {"error":"Repository not found"}
//   --silent ID       the entry's first file sends its headers and then nothing, on every answer
//   --trickle ID=BYTES the entry's first file sends BYTES, then one byte every 100 ms, on every answer
//   --quiet-after ID=BYTES the entry's first file sends BYTES and then nothing; every later answer sends its
//                     headers and nothing
//   --gzip ID         the entry's first file answers with Content-Encoding: gzip, as a CDN that compresses does
// (--page, --json-error, --silent, --trickle, --quiet-after and --gzip take the place of --cut and
// --ignore-range, one entry at a time)
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "inference/download/catalog.h"
#include "tests/support/https_server.h"
#include "tests/support/hub_repo.h"

using namespace brindlemark;
namespace fs = std::filesystem;

namespace {

constexpr const char* COMMIT = "5e1f0c4a9b2d7e3f8a6c1b0d9e8f7a6b5c4d3e2f";

testing::HttpsServer::Fill padded(const fs::path& file, bool json, bool corrupt) {
  std::ifstream in(file, std::ios::binary);
  auto bytes = std::make_shared<std::string>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  const char pad = json ? ' ' : '\0';
  return [bytes, pad, corrupt](uint64_t off, char* out, size_t n) {
    const size_t have = off < bytes->size() ? std::min<size_t>(n, bytes->size() - size_t(off)) : 0;
    if (have) bytes->copy(out, have, size_t(off));
    std::memset(out + have, pad, n - have);
    if (corrupt && off <= 100 && off + n > 100) out[100 - off] ^= 0x5a;
  };
}

int usage() {
  std::fprintf(stderr,
               "usage: loopback_hub SOURCE [--cdn] [--cut BYTES]... [--gated ID] [--missing ID] [--listing ID=STATUS] "
               "[--wrong-size ID] [--corrupt ID] [--short ID=BYTES] [--no-file ID] [--ignore-range] [--page ID] "
               "[--page-type TYPE] [--page-length] [--json-error ID] [--silent ID] [--trickle ID=BYTES] "
               "[--quiet-after ID=BYTES] [--gzip ID]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const fs::path source = argv[1];
  std::set<std::string> gated, missing, wrong_size, corrupt, no_file;
  std::map<std::string, int> listing_status;
  std::map<std::string, uint64_t> short_by;
  std::optional<std::pair<std::string, testing::ServedStep>> odd;  // the one entry whose first file misbehaves
  std::vector<testing::ServedStep> odd_first;                      // its first answers, before `odd`'s
  bool cdn = false, ignore_range = false, page_length = false;
  std::optional<std::string> page_type;
  std::vector<testing::ServedStep> cuts;
  for (int i = 2; i < argc; ++i) {
    const std::string opt = argv[i];
    if (opt == "--cdn" || opt == "--ignore-range" || opt == "--page-length") {
      (opt == "--cdn" ? cdn : opt == "--ignore-range" ? ignore_range : page_length) = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (opt == "--gated") {
      gated.insert(value);
    } else if (opt == "--missing") {
      missing.insert(value);
    } else if (opt == "--wrong-size") {
      wrong_size.insert(value);
    } else if (opt == "--corrupt") {
      corrupt.insert(value);
    } else if (opt == "--no-file") {
      no_file.insert(value);
    } else if (opt == "--short" && value.find('=') != std::string::npos) {
      short_by[value.substr(0, value.find('='))] = std::strtoull(value.c_str() + value.find('=') + 1, nullptr, 10);
    } else if (opt == "--page" && !odd) {
      testing::ServedStep page;
      page.page =
          "<!DOCTYPE html><html><head><title>Sign in</title></head><body><form>Sign in to continue</form>"
          "</body></html>";
      page.chunked = true;
      odd.emplace(value, page);
    } else if (opt == "--page-type") {
      page_type = value;
    } else if (opt == "--json-error" && !odd) {
      testing::ServedStep page;
      page.page = "{\"error\":\"Repository not found\"}";
      page.page_type = "application/octet-stream";
      odd.emplace(value, page);
    } else if (opt == "--silent" && !odd) {
      testing::ServedStep silent;
      silent.stall_after = 0;
      odd.emplace(value, silent);
    } else if (opt == "--quiet-after" && !odd && value.find('=') != std::string::npos) {
      testing::ServedStep first, then;
      first.stall_after = std::strtoull(value.c_str() + value.find('=') + 1, nullptr, 10);
      then.stall_after = 0;
      odd_first.push_back(first);
      odd.emplace(value.substr(0, value.find('=')), then);
    } else if (opt == "--trickle" && !odd && value.find('=') != std::string::npos) {
      testing::ServedStep trickle;
      trickle.trickle_after = std::strtoull(value.c_str() + value.find('=') + 1, nullptr, 10);
      odd.emplace(value.substr(0, value.find('=')), trickle);
    } else if (opt == "--gzip" && !odd) {
      testing::ServedStep coded;
      coded.headers = "Content-Encoding: gzip\r\n";
      odd.emplace(value, coded);
    } else if (opt == "--cut") {
      testing::ServedStep cut;
      cut.close_after = std::strtoull(value.c_str(), nullptr, 10);
      cuts.push_back(cut);
    } else if (opt == "--listing" && value.find('=') != std::string::npos) {
      listing_status[value.substr(0, value.find('='))] = std::atoi(value.c_str() + value.find('=') + 1);
    } else {
      return usage();
    }
  }
  if ((!cuts.empty() && !cdn) || (odd && (!cuts.empty() || ignore_range))) return usage();
  if (odd && odd->second.page) {
    if (page_type) odd->second.page_type = *page_type;
    if (page_length) odd->second.chunked = false;
  }

  // Blocked before the server's threads start, so that only sigwait takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  testing::HttpsServer server({"hub.test", "localhost"});
  if (!server.error().empty()) {
    std::fprintf(stderr, "loopback_hub: %s\n", server.error().c_str());
    return 1;
  }
  for (const download::ModelCatalogEntry& e : download::catalog()) {
    if (!e.hub_repo || e.hub_repo->empty() || !fs::is_directory(source / std::string(e.id))) continue;
    const std::string id(e.id);
    const auto pinned = e.pinned_revision();
    const std::string revision = pinned ? std::string(*pinned) : "main";
    testing::HubRepo repo(std::string(*e.hub_repo), pinned ? std::string(*pinned) : COMMIT);
    if (cdn) repo.cdn = testing::HubRepo::Cdn("https://localhost:" + std::to_string(server.port()));
    for (const download::ModelFile& f : e.files()) {
      const fs::path file = source / id / std::string(f.name);
      if (!fs::exists(file)) {
        std::fprintf(stderr, "loopback_hub: %s is missing\n", file.c_str());
        return 1;
      }
      const bool json = file.extension() == ".json" || file.extension() == ".txt";
      repo.add(std::string(f.name), f.size, padded(file, json, false), !json);
    }
    repo.serve(server, revision);
    if (corrupt.count(id)) {
      const std::string& first = repo.files[0].name;
      const fs::path file = source / id / first;
      server.serve(cdn ? repo.cdn_path(first) : repo.file_path(first), repo.files[0].size,
                   padded(file, file.extension() == ".json", true));
    }
    if (auto it = short_by.find(id); it != short_by.end()) {
      const testing::HubRepo::File& first = repo.files[0];
      const fs::path file = source / id / first.name;
      server.serve(cdn ? repo.cdn_path(first.name) : repo.file_path(first.name),
                   first.size - std::min(it->second, first.size), padded(file, file.extension() == ".json", false),
                   first.size);
    }
    if (no_file.count(id)) server.refuse(repo.file_path(repo.files[0].name), 404, "X-Error-Code: EntryNotFound\r\n");
    if (wrong_size.count(id)) {
      nlohmann::json listing = repo.listing();
      listing["siblings"][0]["size"] = repo.files[0].size + 1;
      server.serve(repo.listing_path(revision), listing.dump());
    }
    if (gated.count(id)) repo.refuse_files(server, 403, "GatedRepo");
    if (missing.count(id)) {
      repo.refuse_files(server, 401, "RepoNotFound");
      repo.refuse_listing(server, 401, "RepoNotFound", revision);
    }
    if (odd && odd->first == id) {
      const std::string& first = repo.files[0].name;
      server.plan(odd_first, cdn ? repo.cdn_path(first) : repo.file_path(first), odd->second);
    }
    if (auto it = listing_status.find(id); it != listing_status.end())
      server.refuse(repo.listing_path(revision), it->second);
    std::fprintf(stderr, "loopback_hub: serving %s as %s\n", id.c_str(), repo.repo.c_str());
  }
  for (testing::ServedStep& cut : cuts) cut.ignore_range = ignore_range;
  testing::ServedStep then;
  then.ignore_range = ignore_range;
  if (!cuts.empty() || ignore_range) server.plan(cuts, cdn ? "/cdn/" : "/", then);
  std::printf("BRINDLEMARK_TEST_HUB=https://127.0.0.1:%u\nBRINDLEMARK_TEST_CA_FILE=%s\n", unsigned(server.port()),
              server.ca_file().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  for (const auto& r : server.requests())
    std::fprintf(stderr, "loopback_hub: asked %s %s%s%s\n", r.host.c_str(), r.path.c_str(), r.range.empty() ? "" : " ",
                 r.range.c_str());
  return 0;
}
