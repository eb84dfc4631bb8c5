/*
 * Runs download_entry from end to end against a loopback HTTPS server and compares what the server
 * was asked, what the client waited and reported, and which files are left. Entries are built from
 * bytes in memory, so sizes and digests match the served files unless a case changes one side. The
 * Download fixture keeps the real addresses and leads their connections to the server; HubDownload
 * replaces the hub's base address and adds the listing and the pin. A plan gives the server's
 * answers in the order of requests, so it must be set before the call it is meant for.
 */
#include "inference/download/download.h"

#include "inference/download/http.h"
#include "inference/download/listing.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <spdlog/sinks/ostream_sink.h>
#include <zip.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "tests/support/https_server.h"
#include "tests/support/hub_repo.h"
#include "tests/support/scoped_env.h"

using namespace brindlemark;
using namespace brindlemark::download;
using brindlemark::testing::HttpsServer;
using brindlemark::testing::HubRepo;
using brindlemark::testing::ScratchDir;
using brindlemark::testing::ServedStep;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// The plans below name only the knobs each step turns.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Becomes part of the file addresses of test entries, and error texts are matched against it. It
// has the form of a commit: 40 lower-case hex digits.
constexpr std::string_view REVISION = "0123456789abcdef0123456789abcdef01234567";
// The host that redirects lead to. It has to be among the names the fixture's server is created
// with.
constexpr std::string_view MIRROR = "mirror.test";

// Computes the expected digest directly with OpenSSL, so a test doesn't take the downloader's own
// hashing as its yardstick. The array has the 32 bytes of SHA-256, and hex_digest is tested
// separately below.
std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, 32> d{};
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), d.data(), &len, EVP_sha256(), nullptr);
  return hex_digest(d);
}

// The standard fixes the sequence of mt19937, so a seed gives the same bytes on every run. Each
// character takes one output of the generator, cut down to its low byte.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(rng());
  return s;
}

// A missing file reads as an empty string and raises no error, so tests that care whether a file
// exists ask fs::exists as well.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates the folders too, because tests put part files in place before the downloader has run.
// The temporary stream closes at the end of its statement, so the bytes are in the file when this
// returns.
void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Adding 3 steps over "://". With https and mirror.test, start is 8 and the next slash is at 19,
// so 11 characters are taken.
std::string host_of(const std::string& url) {
  const size_t start = url.find("://") + 3;
  return url.substr(start, url.find('/', start) - start);
}
// Searches behind the scheme, so that its two slashes are not taken for the path. The result keeps
// its leading slash and any query. The address must have a path.
std::string path_of(const std::string& url) { return url.substr(url.find('/', url.find("://") + 3)); }

// A catalogue entry of the test's own files; owns the texts its views see.
struct TestEntry {
  // A deque, because adding to its end leaves existing strings where they are. In a vector a
  // reallocation would move short strings and leave the views into them dangling.
  std::deque<std::string> texts;
  // The entry sees this vector and the next through views. A test may therefore change a size or
  // digest here later, and the entry has the new value without being told.
  std::vector<ModelFile> extra;
  std::vector<ModelFile> extract;
  ModelCatalogEntry entry{};

  // Stores the text for as long as the TestEntry lives and returns a view of the stored copy,
  // which is what the catalogue's fields need.
  std::string_view keep(std::string s) { return texts.emplace_back(std::move(s)); }

  // Hub files, the first being the primary file.
  static TestEntry hub(const std::vector<std::pair<std::string, std::string>>& files) {
    TestEntry t;
    t.entry.id = "test-model";
    t.entry.hub_repo = "tester/test-model";
    t.entry.revision = REVISION;
    t.set_files(files);
    // Returning by value keeps the views valid: the deque and the vectors hand over their storage
    // when moved. A copy of a TestEntry would still look at the original's texts.
    return t;
  }
  // Vendor archives holding libraries (name, bytes).
  static TestEntry libraries(const std::vector<std::pair<std::string, std::string>>& archives,
                             const std::vector<std::pair<std::string, std::string>>& libs) {
    // No hub_repo is set, so file_url gives vendor addresses. The archives are the files to
    // download, and the libraries are what has to come out of them.
    TestEntry t;
    t.entry.id = "test-libraries";
    t.entry.kind = ModelKind::RuntimeLibraries;
    t.set_files(archives);
    // Size and digest are those of the unpacked library. The archive has its own, set by
    // set_files.
    for (const auto& [name, bytes] : libs) t.extract.push_back({t.keep(name), t.keep(sha256_hex(bytes)), bytes.size()});
    // Assigned after the last push_back, since a growing vector may move its elements away from
    // under the view.
    t.entry.extract_files = t.extract;
    return t;
  }
  // Needs at least one file: the first becomes the primary one and the rest become extra files. It
  // appends to extra, so it is meant to run once per entry.
  void set_files(const std::vector<std::pair<std::string, std::string>>& files) {
    entry.primary_file = keep(files[0].first);
    entry.primary_sha256 = keep(sha256_hex(files[0].second));
    entry.primary_size = files[0].second.size();
    for (size_t i = 1; i < files.size(); ++i)
      extra.push_back({keep(files[i].first), keep(sha256_hex(files[i].second)), files[i].second.size()});
    // Taken after the loop for the same reason as the view of the extracted files: push_back may
    // move the elements.
    entry.extra_files = extra;
  }
};

// A ZIP archive built in memory: (member name, bytes, stored or deflated).
struct Member {
  std::string name;
  std::string bytes;
  bool deflate = false;
};
std::string make_zip(const std::vector<Member>& members) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_t* z = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  // Closing the archive gives up libzip's reference to the source. This second one keeps the
  // buffer alive so that the finished bytes can be read back.
  zip_source_keep(src);
  for (const Member& m : members) {
    // The last argument 0 tells libzip not to free the bytes. It reads them during zip_close, so
    // the members have to live until then.
    zip_source_t* data = zip_source_buffer(z, m.bytes.data(), m.bytes.size(), 0);
    const zip_int64_t i = zip_file_add(z, m.name.c_str(), data, ZIP_FL_ENC_UTF_8);
    // Set for stored members too, as libzip would otherwise choose the compression itself, and
    // RefusedArchives changes a data byte on the premise that the member is stored.
    zip_set_file_compression(z, zip_uint64_t(i), m.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
  }
  // The archive is written into the source here; before this call the buffer has nothing to read.
  zip_close(z);
  zip_source_open(src);
  // The length is found by seeking to the end and asking for the position; then the source is
  // rewound for the read.
  zip_source_seek(src, 0, SEEK_END);
  const zip_int64_t size = zip_source_tell(src);
  zip_source_seek(src, 0, SEEK_SET);
  std::string out(size_t(size), '\0');
  zip_source_read(src, out.data(), zip_uint64_t(size));
  zip_source_close(src);
  // Gives back the reference taken with zip_source_keep.
  zip_source_free(src);
  return out;
}

// Captures the download module's warnings.
class LogCapture {
 public:
  // Adds a sink to the logger the downloader uses, so what is caught is its real output. The
  // pattern "%v" leaves just the message, without time or level, which lets a test compare whole
  // lines.
  LogCapture() : logger_(brindlemark::log::get("brindlemark::inference::download")) {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink_->set_pattern("%v");
    logger_->sinks().push_back(sink_);
    level_ = logger_->level();
    logger_->set_level(spdlog::level::warn);
  }
  ~LogCapture() {
    // The logger outlives this object while the sink writes into out_, so the sink must be taken
    // off here. pop_back relies on no other sink having been added since.
    logger_->sinks().pop_back();
    logger_->set_level(level_);
  }
  // Splits the captured text into lines. Call it when the download has returned, since the text is
  // read without the sink's lock.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(out_.str());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  // Declared before sink_, which keeps a reference to it, so the stream is destroyed after this
  // object's hold on the sink is gone.
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  spdlog::level::level_enum level_;
};

class Download : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so a server that did not start
  // gives one clear message and not a row of connection errors.
  void SetUp() override { ASSERT_EQ(server.error(), "") << "the loopback HTTPS server could not start"; }

  // Serves every file of the entry at its real address.
  void serve(const TestEntry& t, const std::vector<std::pair<std::string, std::string>>& files) {
    // Just the path is registered: the connections for the hub, the vendor and the mirror all end
    // at this one server.
    for (const auto& [name, bytes] : files) server.serve(path_of(t.entry.file_url(name)), bytes);
  }
  ConnectionSettings settings() {
    ConnectionSettings s;
    // Leads connections for the real host names to the loopback server, so addresses and error
    // texts stay those a user would see.
    s.connect_to = server.connect_to();
    s.ca_file = server.ca_file();
    // A short window keeps the tests of quiet and slow servers quick. The texts that say "for 1
    // seconds" depend on it.
    s.stall_limit = std::chrono::seconds(1);
    // Takes the place of the sleep between attempts: the delay is recorded and the next attempt
    // starts at once.
    s.wait = [this](std::chrono::milliseconds d) { waits.push_back(int(d.count())); };
    return s;
  }
  // Uses the fixture's shared cancel flag and appends to reports and waits. A test with several
  // runs has to clear them itself when it compares their contents.
  Result<void, ModelError> run(const TestEntry& t) {
    return download_entry(
        t.entry, models.path(), cancel, [this](DownloadProgress p) { reports.push_back(p); }, settings());
  }
  // The Range header of each request since the server was created; an empty string stands for a
  // request without one.
  std::vector<std::string> ranges() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.range);
    return out;
  }
  fs::path folder(const TestEntry& t) const { return models.path() / std::string(t.entry.id); }

  // The hub's host and the redirect target; both resolve to the server.
  HttpsServer server{{host_of(TestEntry::hub({{"x", ""}}).entry.file_url("x")), std::string(MIRROR),
                      host_of(TestEntry::libraries({{"a-windows-x.zip", ""}}, {}).entry.file_url("a-windows-x.zip"))}};
  ScratchDir models;
  // Atomic because downloads read it while callbacks, or in other tests a second thread, set it.
  // The downloader does not lower it again, so a test that goes on after a cancel does that
  // itself.
  std::atomic<bool> cancel{false};
  std::vector<DownloadProgress> reports;
  std::vector<int> waits;
};

const std::string FILE_BYTES = random_bytes(700000, 1);
// Has to stay the length of FILE_BYTES. The table below computes offsets from it: a copy 2144
// bytes short ends at 700000 - 2144 = 697856, which is also the byte in the Range of the next
// request.
constexpr uint64_t SIZE = 700000;

// One request plan per case: what the server does, what was on disk before,
// and what the client must have asked, waited and kept.
TEST_F(Download, RequestPlans) {
  // One step answers one request, so the length of a plan says how many attempts it covers.
  // Sixteen steps for the circle are four attempts of four requests: the hub, a, b and a again.
  std::vector<ServedStep> forty_four_hops, ten_hops, circles;
  for (int i = 0; i < 10; ++i) ten_hops.push_back({.location = "https://mirror.test/hop" + std::to_string(i)});
  // The tenth redirect leads to the real file on the mirror, so the eleventh request gets the
  // bytes. That is the longest chain that still succeeds.
  ten_hops.back().location = "https://mirror.test" + path_of(TestEntry::hub({{"f.bin", ""}}).entry.file_url("f.bin"));
  // Four attempts of eleven hops, each to an address not met before.
  for (int i = 0; i < 44; ++i)
    forty_four_hops.push_back({.location = "https://mirror.test/hop" + std::to_string(i % 11)});
  // The hub, then a, b and a again: the circle shows at the second a.
  for (int i = 0; i < 16; ++i)
    circles.push_back({.location = i % 2 ? "https://mirror.test/b" : "https://mirror.test/a"});
  const std::string page =
      "<!DOCTYPE html><html><head><title>Sign in</title></head><body>Sign in to continue</body></html>";
  // The end that several error texts share. It is built at run time because the scratch folder is
  // part of it.
  const std::string by_hand = "put f.bin into " + (models.path() / "test-model").string() + " yourself.";
  const std::string real_path = path_of(TestEntry::hub({{"f.bin", ""}}).entry.file_url("f.bin"));
  // The same path on the same host as in the accepted redirect, so the scheme is the one
  // difference that can cause the refusal.
  const std::string to_http = "http://mirror.test" + real_path;

  struct Case {
    const char* name;
    // No value means that there is no part file, which is a different start from a part of some
    // length.
    std::optional<std::string> part;  // part file bytes before the call
    // Requests beyond the plan get the file as it is, so an empty plan is a server that behaves.
    // Some plans have a fifth step although four attempts are allowed; it stays unused.
    std::vector<ServedStep> plan;
    std::vector<std::string> ranges;  // Range header of each request, "" for none
    // The delay grows by 500 ms with each failure in a row, and an attempt that brought new bytes
    // starts the row again. Four cuts after 1000 bytes each give 500 four times; one such cut and
    // three 503 answers give 500, 1000, 1500 and then the end.
    std::vector<int> waits;
    std::string error;                  // "" for success; else the start of the display text
    // No value after a failure means that no part file may be left, not even an empty one.
    std::optional<uint64_t> part_left;  // part file size after a failure
    bool restarted = false;             // a report with file_done 0 after a resumed start
  };
  const std::string mine = FILE_BYTES.substr(0, 300000);
  std::string wrong = FILE_BYTES;
  // Flips one bit, so this part has the right length and can be told from the file by its digest
  // alone.
  wrong[123] ^= 1;
  // Fields left out at the end of a row take their defaults: no waits, success, no part left, no
  // restart. In "a copy that ends short" the first answer breaks off at byte 697856, the three
  // further attempts ask from there and gain nothing, and the part stays at that size.
  const std::vector<Case> cases = {
      {"fresh", {}, {}, {""}, {}, ""},
      {"resume with 206", mine, {}, {"bytes=300000-"}, {}, ""},
      // Answers that start before the part's end are read over what it
      // holds; it is never emptied for them.
      {"range ignored: the 200 is read past what the part holds", mine, {{.ignore_range = true}}, {"bytes=300000-"}},
      {"206 for an earlier range is read past what the part holds", mine, {{.range_start = 1000}}, {"bytes=300000-"}},
      {"206 from byte 0 is read past what the part holds", mine, {{.range_start = 0}}, {"bytes=300000-"}},
      {"206 for a later range: the whole file is asked next, the part kept",
       mine,
       {{.range_start = 400000}},
       {"bytes=300000-", ""},
       {500}},
      {"range ignored and drops before the part's end keep the part",
       mine,
       std::vector<ServedStep>(5, {.ignore_range = true, .close_after = 100000}),
       {"bytes=300000-", "bytes=300000-", "bytes=300000-", "bytes=300000-"},
       {500, 1000, 1500},
       "backend error: download failed: f.bin: huggingface.co closed the connection at byte 300000 of 700000.",
       300000},
      {"part longer than the file is emptied", FILE_BYTES + "zz", {}, {""}, {}, ""},
      {"416: the whole file is asked next, the part kept", mine, {{.status = 416}}, {"bytes=300000-", ""}, {500}},
      {"416 and then a 200 that drops before the part's end",
       mine,
       {{.status = 416}, {.close_after = 100000}},
       {"bytes=300000-", "", "bytes=300000-"},
       {500, 1000}},
      {"closed at byte N resumes at N", {}, {{.close_after = 100000}}, {"", "bytes=100000-"}, {500}, ""},
      // Silence that brought nothing is not waited out three times more;
      // silence after bytes is asked again.
      {"stall after the headers ends the download",
       {},
       {{.stall_after = 0}},
       {""},
       {},
       "backend error: download failed: f.bin: the server stopped sending (huggingface.co sent nothing for 1 seconds "
       "at byte 0 of 700000). The server went quiet and did not start again: press Download again later.",
       {}},
      {"stall mid-body", {}, {{.stall_after = 200000}}, {"", "bytes=200000-"}, {500}, ""},
      {"too many bytes", {}, {{.extra = 5000}}, {""}, {}, ""},
      {"HTTP 500 then fine", {}, {{.status = 500}}, {"", ""}, {500}, ""},
      {"cuts that each bring bytes never run out of attempts",
       {},
       {{.close_after = 1000}, {.close_after = 1000}, {.close_after = 1000}, {.close_after = 1000}},
       {"", "bytes=1000-", "bytes=2000-", "bytes=3000-", "bytes=4000-"},
       {500, 500, 500, 500},
       ""},
      {"four failures in a row after the last progress keep the part",
       {},
       {{.close_after = 1000}, {.status = 503}, {.status = 503}, {.status = 503}},
       {"", "bytes=1000-", "bytes=1000-", "bytes=1000-"},
       {500, 1000, 1500},
       "backend error: download failed: f.bin: HTTP 503 from https://huggingface.co/tester/test-model/resolve/",
       1000},
      {"four HTTP errors",
       {},
       {{.status = 503}, {.status = 503}, {.status = 503}, {.status = 503}},
       {"", "", "", ""},
       {500, 1000, 1500},
       "backend error: download failed: f.bin: HTTP 503 from https://",
       {}},  // no empty part is left
      {"wrong bytes: nothing kept, no retry",
       {},
       {{.corrupt_at = 12345}},
       {""},
       {},
       "backend error: f.bin failed "
       "verification: SHA-256 "},
      {"redirect https to https", {}, {{.location = "https://mirror.test" + real_path}}, {"", ""}, {}, ""},
      {"ten hops are followed", {}, ten_hops, std::vector<std::string>(11, ""), {}, ""},
      {"eleven hops are refused",
       {},
       forty_four_hops,
       std::vector<std::string>(44, ""),
       {500, 1000, 1500},
       "backend error: The download was sent on more than 10 times without reaching the file. Press Download again "
       "later; if the same happens, " +
           by_hand},
      {"a circle of redirects is refused at its first return",
       {},
       circles,
       std::vector<std::string>(16, ""),
       {500, 1000, 1500},
       "backend error: The download went round in a circle of redirects: mirror.test sent it back to "
       "https://mirror.test/a, where it had been before, so the file can't be reached there now. Press Download again "
       "later; if the same happens, " +
           by_hand},
      {"redirect to http is refused",
       {},
       {{.location = to_http}, {.location = to_http}, {.location = to_http}, {.location = to_http}},
       {"", "", "", ""},
       {500, 1000, 1500},
       "backend error: huggingface.co sent the download on to " + to_http +
           ", which is not an https address; Brindlemark downloads only over https, where nothing on the way can "
           "change the bytes. A proxy or network filter may be rewriting the address. Press Download again later; if "
           "the same happens, " +
           by_hand},
      // A sign-in or error page never reaches the part file, with a length
      // or sent chunked, and what the part held stays as it was.
      {"a web page with a length is refused unwritten",
       {},
       std::vector<ServedStep>(4, {.page = page}),
       {"", "", "", ""},
       {500, 1000, 1500},
       "backend error: The model hub sent a web page instead of f.bin (a sign-in, error or block page, not the "
       "model), so none of it was saved. Open https://huggingface.co/tester/test-model/resolve/" +
           std::string(REVISION) +
           "/f.bin in a browser to see the page: if the network wants you to sign in or blocks the model hub, sort "
           "that out and press Download again; or " +
           by_hand},
      {"a chunked web page over a part leaves the part as it was",
       mine,
       std::vector<ServedStep>(4, {.page = page, .chunked = true}),
       std::vector<std::string>(4, "bytes=300000-"),
       {500, 1000, 1500},
       "backend error: The model hub sent a web page instead of f.bin",
       300000},
      {"a chunked web page once, then the file", {}, {{.page = page, .chunked = true}}, {"", ""}, {500}, ""},
      // A body in a content coding is not the bytes the digest speaks of:
      // refused at its headers. A range answered so (a CDN that compresses
      // only those) drops the part and asks for the whole file, once.
      {"a gzipped answer is refused unwritten",
       {},
       std::vector<ServedStep>(4, {.headers = "Content-Encoding: gzip\r\n"}),
       std::vector<std::string>(4, ""),
       {500, 1000, 1500},
       "backend error: The server huggingface.co sent f.bin compressed (gzip) instead of as it is stored, so it could "
       "not be checked; none of it was saved. Press Download again later; if the same happens, a proxy or filter on "
       "this network may be compressing downloads, or " +
           by_hand},
      {"a range gzipped, then the whole file as it is",
       mine,
       {{.headers = "Content-Encoding: gzip\r\n"}},
       {"bytes=300000-", ""},
       {},
       "",
       {},
       true},
      {"a range gzipped, and the whole file too",
       mine,
       std::vector<ServedStep>(5, {.headers = "Content-Encoding: gzip\r\n"}),
       {"bytes=300000-", "", "", "", ""},
       {500, 1000, 1500},
       "backend error: The server huggingface.co sent f.bin compressed (gzip)",
       {},
       true},
      {"an answer said to be in no coding is the file",
       {},
       {{.headers = "Content-Encoding: Identity\r\n"}},
       {""},
       {},
       ""},
      {"a complete part is checked, not fetched", FILE_BYTES, {}, {}, {}, ""},
      {"a complete part with wrong bytes is fetched once more", wrong, {}, {""}, {}, "", {}, true},
      {"a complete part with wrong bytes, fetched wrong again",
       wrong,
       {{.corrupt_at = 9}},
       {""},
       {},
       "backend error: f.bin failed verification: SHA-256 ",
       {},
       true},
      // The listed size, a body that stops short of it, and then a server
      // that knows its copy is shorter: 416 for the rest, which is kept.
      {"a copy that ends short",
       {},
       {{.close_after = SIZE - 2144}, {.short_by = 2144}, {.short_by = 2144}, {.short_by = 2144}, {.short_by = 2144}},
       {"", "bytes=697856-", "bytes=697856-", "bytes=697856-"},
       {500, 1000, 1500},
       "backend error: f.bin on the model hub ends 2144 bytes before the size this build expects; the hub's copy may "
       "have changed: try again later, or put the file at ",
       SIZE - 2144},
      // A stale copy shorter than what the part holds says so and leaves
      // the part as it was.
      {"a copy shorter than the part",
       mine,
       std::vector<ServedStep>(5, {.short_by = SIZE - 100000}),
       {"bytes=300000-", "bytes=300000-", "bytes=300000-", "bytes=300000-"},
       {500, 1000, 1500},
       "backend error: f.bin on the model hub ends 600000 bytes before the size this build expects",
       300000},
      {"a copy listed short is not read",
       {},
       std::vector<ServedStep>(5, {.short_by = 2144}),
       {"", "", "", ""},
       {500, 1000, 1500},
       "backend error: f.bin on the model hub ends 2144 bytes before"},
      {"range ignored and a drop at the same byte",
       {},
       std::vector<ServedStep>(5, {.ignore_range = true, .close_after = 100000}),
       {"", "bytes=100000-", "bytes=100000-", "bytes=100000-"},
       {500, 1000, 1500},
       "backend error: download failed: f.bin: huggingface.co closed the connection at byte 100000 of 700000. The "
       "connection keeps "
       "breaking: check it, then press Download again; what has arrived is kept.",
       100000},
      {"Retry-After 0 or a date past waits the back-off",
       {},
       {{.status = 429, .headers = "Retry-After: 0\r\n"},
        {.status = 503, .headers = "Retry-After: Sun, 06 Nov 1994 08:49:37 GMT\r\n"}},
       {"", "", ""},
       {500, 1000},
       ""},
  };
  // Served once for the whole table: each case builds an entry with the same id and bytes, so the
  // address does not change.
  serve(TestEntry::hub({{"f.bin", FILE_BYTES}}), {{"f.bin", FILE_BYTES}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestEntry t = TestEntry::hub({{"f.bin", FILE_BYTES}});
    // The file of the case before has the right size and would be skipped without a request.
    fs::remove_all(folder(t));
    server.plan(c.plan);
    // The server's record of requests grows through the table, so this index marks where the
    // current case begins.
    const size_t before = server.requests().size();
    if (c.part) write_file(folder(t) / "f.bin.part", *c.part);
    reports.clear();
    waits.clear();
    auto got = run(t);
    std::vector<std::string> asked;
    auto all = server.requests();
    for (size_t i = before; i < all.size(); ++i) {
      asked.push_back(all[i].range);
      EXPECT_EQ(all[i].user_agent, "Brindlemark/1.9.1");
      // The digest is that of the stored file, so the client has to ask for the body without
      // compression.
      EXPECT_EQ(all[i].accept_encoding, "identity");
    }
    EXPECT_EQ(asked, c.ranges);
    EXPECT_EQ(waits, c.waits);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().display();
      // Compared inside EXPECT_TRUE so that a failure does not print 700000 random bytes twice.
      EXPECT_TRUE(read_file(folder(t) / "f.bin") == FILE_BYTES);
      EXPECT_FALSE(fs::exists(folder(t) / "f.bin.part"));
      ASSERT_FALSE(reports.empty());
      // The last report must show both the file and the whole entry as complete, in the ordinary
      // phase.
      EXPECT_EQ(reports.back(), (DownloadProgress{"f.bin", SIZE, SIZE, SIZE, SIZE}));
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_THAT(got.error().display(), StartsWith(c.error));
      EXPECT_FALSE(fs::exists(folder(t) / "f.bin"));
      // With an error code a missing part file becomes a failed comparison with a message, and no
      // exception ends the table early.
      std::error_code ec;
      if (c.part_left)
        EXPECT_EQ(fs::file_size(folder(t) / "f.bin.part", ec), *c.part_left) << ec.message();
      else
        EXPECT_FALSE(fs::exists(folder(t) / "f.bin.part"));
    }
    // What a part held is read again first, and the bar says so.
    if (c.part && !c.part->empty() && c.part->size() <= SIZE) {
      // A part longer than the file is left out by the condition above: it is emptied and not
      // checked, so no such report is due.
      ASSERT_FALSE(reports.empty());
      EXPECT_EQ(reports.front().phase, DownloadPhase::Checking);
      EXPECT_EQ(reports.front().checking, c.part->size());
    }
    // A report of 0 bytes after the checking phase means that the part was given up. The condition
    // on c.part is needed because a download without a part begins at 0 anyway.
    const bool restarted =
        std::any_of(reports.begin(), reports.end(),
                    [](const DownloadProgress& p) { return p.file_done == 0 && p.phase != DownloadPhase::Checking; }) &&
        c.part && c.part->size() <= SIZE;
    EXPECT_EQ(restarted, c.restarted);
    // A part dropped for a compressed range says so while the whole file comes.
    const bool refetched = std::any_of(reports.begin(), reports.end(),
                                       [](const DownloadProgress& p) { return p.phase == DownloadPhase::Refetching; });
    // The expectation is derived from the plan: a compressed first answer causes a refetch only
    // where there was a part to drop. The same answer to a fresh download is an ordinary failed
    // attempt.
    EXPECT_EQ(refetched, c.plan.size() > 0 && c.plan[0].headers.find("gzip") != std::string::npos && c.part == mine);
    server.plan({});
  }
}

TEST_F(Download, RetryIsLoggedWithTheResumePoint) {
  // Created before the download so that its warnings are caught. The exact comparison below also
  // shows that the successful second attempt warns of nothing.
  LogCapture log;
  TestEntry t = TestEntry::hub({{"f.bin", FILE_BYTES}});
  serve(t, {{"f.bin", FILE_BYTES}});
  server.plan({{.close_after = 100000}});
  ASSERT_TRUE(run(t).ok());
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"f.bin: backend error: download failed: f.bin: huggingface.co closed the "
                                     "connection at byte 100000 of 700000; resuming at byte 100000"});
}

// A server that trickles is cut off by the low-speed rule and resumed on a
// new connection; the bar follows the bytes as they come, not whole pieces.
// One that never sends faster ends the download with its first attempt,
// which brought next to nothing: it is not asked three times more.
TEST_F(Download, ATrickleIsCutOffAndResumed) {
  TestEntry t = TestEntry::hub({{"f.bin", FILE_BYTES}});
  serve(t, {{"f.bin", FILE_BYTES}});
  // The first 100000 bytes come at full speed and the rest slowly. The second request is beyond
  // the plan and gets the remainder normally.
  server.plan({{.trickle_after = 100000}});
  // Storing the number of requests with each report makes it possible to tell later which reports
  // belong to the first answer.
  std::vector<std::pair<uint64_t, size_t>> seen;  // file_done, requests made by then
  auto got = download_entry(
      t.entry, models.path(), cancel,
      [&](DownloadProgress p) { seen.emplace_back(p.file_done, server.requests().size()); }, settings());
  ASSERT_TRUE(got.ok()) << got.error().display();
  EXPECT_TRUE(read_file(folder(t) / "f.bin") == FILE_BYTES);
  const auto asked = ranges();
  ASSERT_EQ(asked.size(), 2u);
  // Position 6 is just behind "bytes=", and stoull stops at the dash: "bytes=1000-" would give
  // 1000. The exact number depends on timing, so it is only compared with the 100000 fast bytes.
  const uint64_t resumed = std::stoull(asked[1].substr(6));
  EXPECT_GT(resumed, 100000u);  // the trickled bytes were kept
  EXPECT_EQ(waits, std::vector<int>{500});
  // While the first answer trickled, the bar moved with the bytes that
  // came, though they never made a whole piece.
  std::set<uint64_t> trickled;
  for (const auto& [done, requests] : seen)
    if (requests == 1 && done > 100000) trickled.insert(done);
  // A set counts distinct values, so repeated reports of one position do not pass for movement.
  EXPECT_GE(trickled.size(), 2u);

  fs::remove_all(folder(t));
  waits.clear();
  // With no listed steps, the last argument answers the requests, so a retry would meet the same
  // trickle. The count at the end shows that none was made.
  server.plan({}, "", {.trickle_after = 0});
  got = run(t);
  ASSERT_FALSE(got.ok());
  // The amount and the time in the middle of the text depend on the run, so just the fixed
  // stretches around them are compared.
  EXPECT_THAT(got.error().display(), StartsWith("backend error: download failed: f.bin: only "));
  EXPECT_THAT(got.error().display(), HasSubstr(" seconds at byte "));
  EXPECT_THAT(got.error().display(),
              ::testing::EndsWith(". The connection is too slow to finish the download: check it, or press Download "
                                  "again later; what has arrived is kept."));
  EXPECT_EQ(waits, std::vector<int>{});
  EXPECT_EQ(server.requests().size(), 3u);  // two of the first download, one of this
  server.plan({});
}

// What a misbehaving CDN sends, judged by its bytes and its pace: the hub
// redirects every request to a signed address on another host, which
// answers. A page labelled as the file never reaches the part file; a part
// that starts with one is dropped; a stall or a trickle is cut one window
// (the test's 1 s) after it starts, even after a fast first megabyte. A
// quiet server ends the download with that cut, unless the attempt brought
// the file forward (the megabyte): then it is asked once more, and ends
// with the next quiet window. Every final text names the cause and the
// host, never the signature.
TEST_F(Download, CdnAnswersAreJudgedByTheirBytesAndPace) {
  // The file is larger than the fast megabyte of 1048576 bytes, so in the slow cases 451424 bytes
  // are still missing when the server changes its pace.
  const uint64_t big = 1500000, megabyte = 1 << 20;
  const std::string bytes = random_bytes(big, 7);
  TestEntry t = TestEntry::hub({{"f.bin", bytes}});
  const std::string path = path_of(t.entry.file_url("f.bin"));
  serve(t, {{"f.bin", bytes}});
  // The query plays the signed part of the address. The server is asked with it, while the error
  // texts below must not contain it.
  const std::string signed_path = path + "?X-Amz-Signature=5ec2e7&Expires=1999999999";
  const std::string page = "<!DOCTYPE html><html><body>Access denied</body></html>";
  const std::string by_hand = "; or put f.bin into " + folder(t).string() + " yourself.";
  const std::string web_page =
      "backend error: mirror.test sent a web page instead of f.bin (a sign-in, error or block page, not the model), "
      "so none of it was saved. Open https://huggingface.co" +
      path + " in a browser to see the page";
  // The label promises a plain file, so the downloader can recognise the page by its first bytes
  // alone.
  const std::string octets = "application/octet-stream";
  // Each request: the hub's redirect, then the CDN's answer.
  auto via_cdn = [&](std::vector<ServedStep> answers) {
    // Puts a redirect in front of each answer, because each attempt starts again at the hub. Four
    // answers become eight steps, which fits the count of two requests per attempt checked below.
    std::vector<ServedStep> plan;
    for (ServedStep& a : answers) {
      plan.push_back({.location = "https://mirror.test" + signed_path});
      plan.push_back(std::move(a));
    }
    return plan;
  };
  struct Case {
    const char* name;
    std::optional<std::string> part;    // the part file before the call
    std::vector<ServedStep> answers;    // the CDN's, one a request
    std::string error;                  // the start of the final text; "" for success
    std::string ends;                   // and its end
    // A lower bound, not an exact size: a trickle adds some bytes before it is cut off.
    std::optional<uint64_t> part_left;  // the part's size after a failure, none: no part
    std::optional<uint64_t> cut_from;   // file_done from which the server went slow: the cut follows a window later
    // Three retries are four attempts. The cases with a quiet or slow server set fewer, as those
    // end early.
    size_t retries = 3;                 // times the bar said it was retrying
  };
  const std::string mine = bytes.substr(0, 300000);
  // The slow and silent cases hold more answers than the client should ask for. If it did try
  // again it would meet another slow answer, and the number of requests would show it.
  const std::vector<Case> cases = {
      {"an octet-stream page, chunked",
       {},
       std::vector<ServedStep>(4, {.page = page, .chunked = true, .page_type = octets}),
       web_page,
       by_hand},
      {"an octet-stream page with its length is a page, not a short copy",
       {},
       std::vector<ServedStep>(4, {.page = page, .page_type = octets}),
       web_page,
       by_hand},
      {"a page after a BOM and white space leaves the part as it was", mine,
       std::vector<ServedStep>(4, {.page = "\xEF\xBB\xBF \r\n\t" + page, .chunked = true, .page_type = octets}),
       web_page, by_hand, 300000},
      {"a JSON error in a 200",
       {},
       std::vector<ServedStep>(4, {.page = "{\"error\":\"Repository not found\"}", .page_type = octets}),
       web_page,
       by_hand},
      {"a signed address that leaves https is shown without its signature",
       {},
       std::vector<ServedStep>(4, {.location = "http://mirror.test" + signed_path}),
       "backend error: mirror.test sent the download on to http://mirror.test" + path +
           ", which is not an https address",
       "Press Download again later; if the same happens, put f.bin into " + folder(t).string() + " yourself."},
      {"a part that starts with a page is dropped and fetched from byte 0",
       "<!doctype html><html><body>Sign in</body></html>",
       {{}},
       ""},
      {"silent after the headers",
       {},
       std::vector<ServedStep>(4, {.stall_after = 0}),
       "backend error: download failed: f.bin: the server stopped sending (mirror.test sent nothing for 1 seconds at "
       "byte 0 of 1500000)",
       ". The server went quiet and did not start again: press Download again later.",
       {},
       0,
       0},
      {"a trickle after a fast megabyte",
       {},
       {{.trickle_after = megabyte}, {.trickle_after = 0}, {.trickle_after = 0}, {.trickle_after = 0}},
       "backend error: download failed: f.bin: only ",
       " from mirror.test. The connection is too slow to finish the download: check it, or press Download again "
       "later; what has arrived is kept.",
       megabyte,
       megabyte,
       1},
      {"silent after a fast megabyte",
       {},
       {{.stall_after = megabyte}, {.stall_after = 0}, {.stall_after = 0}, {.stall_after = 0}},
       "backend error: download failed: f.bin: the server stopped sending (mirror.test sent nothing for 1 seconds at "
       "byte 1048576 of 1500000)",
       ". The server went quiet and did not start again: press Download again later; what has arrived is kept.",
       megabyte,
       megabyte,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder(t));
    if (c.part) write_file(folder(t) / "f.bin.part", *c.part);
    server.plan(via_cdn(c.answers));
    const size_t before = server.requests().size();
    using Clock = std::chrono::steady_clock;
    // Pairs each report with a steady clock time, so the pace can be measured without being
    // disturbed by changes of the system time.
    std::vector<std::pair<Clock::time_point, DownloadProgress>> seen;
    std::optional<Clock::time_point> first_wait;
    ConnectionSettings s = settings();
    s.wait = [&](std::chrono::milliseconds) {
      // Only the first wait is noted: it is the moment the first slow answer was given up. The
      // hook returns at once, so the back-off does not enter the measured times.
      if (!first_wait) first_wait = Clock::now();
    };
    auto got = download_entry(
        t.entry, models.path(), cancel, [&](DownloadProgress p) { seen.emplace_back(Clock::now(), p); }, s);
    const Clock::time_point ended = Clock::now();
    const auto all = server.requests();
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().display();
      EXPECT_TRUE(read_file(folder(t) / "f.bin") == bytes);
      // The planted part began with a page. A Range header here would mean that the file was being
      // continued behind those bytes.
      EXPECT_EQ(all[before].range, "");  // nothing of the page was resumed
      continue;
    }
    ASSERT_FALSE(got.ok());
    const std::string text = got.error().display();
    EXPECT_THAT(text, StartsWith(c.error));
    EXPECT_THAT(text, ::testing::EndsWith(c.ends));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("Signature")));
    const fs::path part = folder(t) / "f.bin.part";
    if (!c.part_left) {
      EXPECT_FALSE(fs::exists(part));
    } else {
      const std::string left = read_file(part);
      EXPECT_GE(left.size(), *c.part_left);
      // Compares with a prefix of the file of the same length, whatever that length is.
      EXPECT_TRUE(left == bytes.substr(0, left.size()));  // the file's own bytes, nothing of a page
    }
    // The bar said it was retrying before each retry.
    size_t retrying = 0;
    // The comparison adds 1 for each report in the retrying phase and 0 for the others.
    for (const auto& [at, p] : seen) retrying += p.phase == DownloadPhase::Retrying;
    EXPECT_EQ(retrying, c.retries);
    // Three retries give 8 requests, one gives 4 and none gives 2.
    EXPECT_EQ(all.size() - before, 2 * (c.retries + 1));  // a redirect and an answer per attempt
    if (c.cut_from) {
      // The first report at or beyond cut_from is taken as the moment the fast part ended and the
      // server went slow.
      auto slow =
          std::find_if(seen.begin(), seen.end(), [&](const auto& r) { return r.second.file_done >= *c.cut_from; });
      ASSERT_TRUE(slow != seen.end());
      // Without a retry there is no wait, so the end of the download stands for the cut. With one
      // retry the cut comes first and the end roughly a second window later.
      const double cut = std::chrono::duration<double>(first_wait.value_or(ended) - slow->first).count();
      const double end = std::chrono::duration<double>(ended - slow->first).count();
      std::printf("[ figure ] %s: cut %.2f s and the download ended %.2f s after the server went slow (window 1 s)\n",
                  c.name, cut, end);
      // A little under the one-second window, because the report used as the start can arrive
      // slightly after the last fast bytes.
      EXPECT_GE(cut, 0.9);
      EXPECT_LT(cut, 1.6);  // one window, not the two that fixed windows from the first byte take
    }
  }
  server.plan({});
}

// Two downloads of one file into one folder (two Brindlemarks, say): the
// second waits for the first, following its bytes, and then finds the file
// in place; it neither fetches it again nor fails.
TEST_F(Download, ASecondDownloadOfAFileWaitsForTheFirst) {
  TestEntry t = TestEntry::hub({{"f.bin", FILE_BYTES}});
  serve(t, {{"f.bin", FILE_BYTES}});
  // Two flags bring the threads into the order the test needs: the second starts when the first
  // has bytes, and the first goes on when the second has shown some.
  std::atomic<bool> first_writing{false}, second_waiting{false};
  std::vector<DownloadProgress> second_saw;
  // Starts as an error, so the test fails if the other thread ends without storing a result.
  Result<void, ModelError> second = Err(ModelError::backend("not run"));
  std::thread other([&] {
    while (!first_writing) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The second download has its own cancel flag, as a separate process would. The folder is all
    // the two downloads share.
    std::atomic<bool> never{false};
    second = download_entry(
        t.entry, models.path(), never,
        [&](DownloadProgress p) {
          second_saw.push_back(p);
          if (p.file_done > 0) second_waiting = true;
        },
        settings());
  });
  auto first = download_entry(
      t.entry, models.path(), cancel,
      [&](DownloadProgress p) {
        // Holds the first download at its first bytes, once. Reports of 0 bytes are passed over
        // because nothing is on disk that the second could follow.
        if (p.file_done == 0 || first_writing) return;
        first_writing = true;
        // The hold is limited to 500 rounds of 10 ms, about five seconds, so a second download
        // that shows nothing leads to a failed check and not to a hang.
        for (int i = 0; i < 500 && !second_waiting; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      },
      settings());
  // The other thread writes second and second_saw without a lock, so they may be read only after
  // the join.
  other.join();
  ASSERT_TRUE(first.ok()) << first.error().display();
  ASSERT_TRUE(second.ok()) << second.error().display();
  EXPECT_TRUE(read_file(folder(t) / "f.bin") == FILE_BYTES);
  EXPECT_FALSE(fs::exists(folder(t) / "f.bin.part"));
  // One request for two downloads: the second found the finished file and asked for nothing.
  EXPECT_EQ(server.requests().size(), 1u);
  ASSERT_GE(second_saw.size(), 2u);
  EXPECT_TRUE(second_waiting);  // it showed the first one's bytes while it waited
  EXPECT_TRUE(std::any_of(second_saw.begin(), second_saw.end(), [](const DownloadProgress& p) {
    return p.phase == DownloadPhase::Waiting && p.file_done > 0;
  }));  // and said whose bytes they were
  EXPECT_EQ(second_saw.back(), (DownloadProgress{"f.bin", SIZE, SIZE, SIZE, SIZE}));
}

TEST_F(Download, WrongDigestNamesBothDigests) {
  TestEntry t = TestEntry::hub({{"f.bin", FILE_BYTES}});
  serve(t, {{"f.bin", FILE_BYTES}});
  server.plan({{.corrupt_at = 5}});
  std::string bad = FILE_BYTES;
  // Makes the same change to a local copy that corrupt_at makes to the served bytes, so the digest
  // of what arrived can be named exactly.
  bad[5] ^= 0x5a;
  auto got = run(t);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().display(), "backend error: f.bin failed verification: SHA-256 " + sha256_hex(bad) +
                                       ", expected " + sha256_hex(FILE_BYTES) +
                                       ". Press Download again; if the same happens, put f.bin into " +
                                       folder(t).string() + " yourself.");
}

// Entries that no listing can complete are refused before any request,
// each naming the folder and files to put in by hand.
TEST_F(Download, EntriesWithoutASourceAreRefusedBeforeAnyRequest) {
  TestEntry libs = TestEntry::libraries({{"a-windows-x.zip", "zip"}}, {{"a.dll", "dll"}});
  // The entry sees the change through its view. The archive keeps its digest, so the unpacked
  // library is the one thing that cannot be checked.
  libs.extract[0].sha256 = "";
  libs.entry.display_name = "Test libraries";
  TestEntry no_repo = TestEntry::hub({{"f.bin", "f"}, {"g.json", "g"}});
  no_repo.entry.display_name = "Test model";
  // A repository that is set but empty counts as no source; the entry is not taken for one with
  // vendor addresses.
  no_repo.entry.hub_repo = "";
  struct Case {
    const ModelCatalogEntry* entry;
    std::string text;
  };
  // In the second case just one of three libraries lacks a digest, yet the text names all three,
  // since the user has to supply the whole set by hand.
  const Case cases[] = {
      {&libs.entry,
       "backend error: No checksum for Test libraries is known in this build, so it can't be downloaded and checked. "
       "To use it, put a.dll into " +
           (models.path() / "test-libraries").string() + " yourself."},
      {catalog_entry("nvidia-cuda-libraries"),
       "backend error: No checksum for NVIDIA CUDA libraries (cuBLAS, cuRAND) is known in this build, so it can't be "
       "downloaded and checked. To use it, put cublas64_13.dll, cublasLt64_13.dll and curand64_10.dll into " +
           (models.path() / "nvidia-cuda-libraries").string() + " yourself."},
      {&no_repo.entry,
       "backend error: Test model has no download source in this build. To use it, get its files elsewhere and put "
       "f.bin and g.json into " +
           (models.path() / "test-model").string() + " yourself."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry->id);
    // An empty progress callback is accepted, here and in other tests below.
    auto got = download_entry(*c.entry, models.path(), cancel, {}, settings());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().display(), c.text);
    // Checked after each case, which works because none of them makes a request.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(fs::exists(models.path() / std::string(c.entry->id)));  // nothing left behind
  }
}

TEST_F(Download, CompleteFilesAreSkippedAndShortOnesFetchedAgain) {
  const std::string small = random_bytes(5000, 2);
  TestEntry t = TestEntry::hub({{"f.bin", FILE_BYTES}, {"g.json", small}});
  serve(t, {{"f.bin", FILE_BYTES}, {"g.json", small}});
  // The content is wrong on purpose. If the file were hashed or fetched again, there would be a
  // second request below.
  write_file(folder(t) / "f.bin", std::string(SIZE, 'z'));  // right size: trusted as it stands
  // One byte short is enough for the file to count as missing.
  write_file(folder(t) / "g.json", small.substr(0, small.size() - 1));
  ASSERT_TRUE(run(t).ok());
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_THAT(server.requests()[0].path, ::testing::EndsWith("/g.json"));
  EXPECT_TRUE(read_file(folder(t) / "g.json") == small);
  // A skipped file still gets a report as complete, and its bytes count toward the total of
  // 705000, so the bar starts at the right place.
  EXPECT_EQ(reports.front(), (DownloadProgress{"f.bin", SIZE, SIZE, SIZE, SIZE + 5000}));
  EXPECT_EQ(reports.back(), (DownloadProgress{"g.json", 5000, 5000, SIZE + 5000, SIZE + 5000}));

  reports.clear();
  ASSERT_TRUE(run(t).ok());
  EXPECT_EQ(server.requests().size(), 1u);  // everything in place: no request
  // One report for each of the two files, both already at their full size.
  EXPECT_EQ(reports.size(), 2u);
  for (const DownloadProgress& p : reports) EXPECT_EQ(p.file_done, p.file_total);
}

// A server that never answers is as quiet as one that stops sending: the
// download ends with that one wait, and Download again finds it answering.
TEST_F(Download, HeadersThatNeverComeEndTheDownload) {
  TestEntry t = TestEntry::hub({{"f.bin", FILE_BYTES}});
  serve(t, {{"f.bin", FILE_BYTES}});
  server.plan({{.silent = true}});
  ConnectionSettings s = settings();
  // A limit of its own for the response headers, apart from the one for a body that stops. Both
  // give one second here.
  s.header_limit = std::chrono::seconds(1);
  auto got = download_entry(t.entry, models.path(), cancel, {}, s);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().display(),
            "backend error: download failed: huggingface.co sent no response headers within 1 seconds. The server "
            "did not answer: press Download again later.");
  // No wait was recorded, so the silence was not followed by another attempt.
  EXPECT_EQ(waits, std::vector<int>{});
  EXPECT_FALSE(fs::exists(folder(t) / "f.bin.part"));
  // The plan had a single step, which the first call used up, so this call is answered normally.
  // It starts at byte 0 because the first left no part.
  ASSERT_TRUE(download_entry(t.entry, models.path(), cancel, {}, s).ok());
  EXPECT_EQ(ranges(), (std::vector<std::string>{"", ""}));
  EXPECT_TRUE(read_file(folder(t) / "f.bin") == FILE_BYTES);
}

TEST_F(Download, CancelMidFileAndBetweenFiles) {
  const std::string small = random_bytes(5000, 3);
  TestEntry t = TestEntry::hub({{"f.bin", FILE_BYTES}, {"g.json", small}});
  serve(t, {{"f.bin", FILE_BYTES}, {"g.json", small}});
  auto got = download_entry(
      t.entry, models.path(), cancel,
      [&](DownloadProgress p) {
        // The callback runs during the transfer, so the flag goes up with the file half done. The
        // downloader has to notice it before the remaining bytes are in.
        if (p.file_done > 300000) cancel = true;
      },
      settings());
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(is_cancellation(got.error()));
  EXPECT_EQ(got.error().display(), "download cancelled");
  // A cancel is not a failed attempt: there is no back-off and no second try.
  EXPECT_TRUE(waits.empty());
  EXPECT_GT(fs::file_size(folder(t) / "f.bin.part"), 300000u);  // kept for the next run
  EXPECT_EQ(server.requests().size(), 1u);

  cancel = false;
  // The second run resumes f.bin and is cancelled when that file is complete. The finished file
  // has to stay, and the next must not be started.
  got = download_entry(
      t.entry, models.path(), cancel,
      [&](DownloadProgress p) {
        if (p.file_name == "f.bin" && p.file_done == p.file_total) cancel = true;
      },
      settings());
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(is_cancellation(got.error()));
  EXPECT_TRUE(read_file(folder(t) / "f.bin") == FILE_BYTES);
  EXPECT_FALSE(fs::exists(folder(t) / "g.json"));
  ASSERT_EQ(server.requests().size(), 2u);  // the resume of f.bin; nothing for g.json
  EXPECT_THAT(server.requests()[1].range, StartsWith("bytes="));
}

TEST(DownloadNames, PartPathAndHexDigest) {
  // The suffix is added to the whole name and does not replace the extension, so files that differ
  // only in their extension get different part files.
  EXPECT_EQ(part_path("/m/whisper-small/model.safetensors"), fs::path("/m/whisper-small/model.safetensors.part"));
  std::array<unsigned char, 32> d{};
  // A first byte below 16 shows that its leading zero is written, and different bytes at both ends
  // show the order: 2 + 60 + 2 gives 64 characters.
  d[0] = 0x0f;
  d[31] = 0xa0;
  EXPECT_EQ(hex_digest(d), "0f" + std::string(60, '0') + "a0");
  EXPECT_EQ(unpack_error("Not a zip archive").display(), "backend error: unpacking failed: Not a zip archive");
  // The word "interrupted" in an I/O error's text must not make it count as a cancel by the user.
  EXPECT_FALSE(is_cancellation(ModelError::io("Interrupted system call (os error 4)")));
}

// Archives of runtime libraries: where members hide, and what is refused.
TEST_F(Download, UnpacksLibrariesFromArchives) {
  const std::string liba = random_bytes(300000, 4), libb = random_bytes(1000, 5), libc = random_bytes(70000, 6);
  // The first archive hides its members in folders and has libc in another letter case. The second
  // has it again in another folder, with the same bytes, so the result is the same whichever of
  // them is used.
  const std::string zip1 = make_zip({{"pkg/bin/liba.so", liba}, {"pkg/bin/LIBC.so", libc}});
  const std::string zip2 = make_zip({{"libb.so", libb, true}, {"x/libc.so", libc, true}});
  const std::vector<std::pair<std::string, std::string>> archives = {{"liba-windows-x86_64-1.0-archive.zip", zip1},
                                                                     {"libb-windows-x86_64-2.0-archive.zip", zip2}};
  TestEntry t = TestEntry::libraries(archives, {{"liba.so", liba}, {"libb.so", libb}, {"libc.so", libc}});
  serve(t, archives);
  ASSERT_TRUE(run(t).ok());
  EXPECT_TRUE(read_file(folder(t) / "liba.so") == liba);
  EXPECT_TRUE(read_file(folder(t) / "libb.so") == libb);
  EXPECT_TRUE(read_file(folder(t) / "libc.so") == libc);
  // An archive is removed once its libraries are out. That is why a missing library later means
  // fetching again.
  EXPECT_FALSE(fs::exists(folder(t) / archives[0].first));
  EXPECT_FALSE(fs::exists(folder(t) / archives[1].first));
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_THAT(server.requests()[0].path,
              ::testing::EndsWith("/compute/cuda/redist/liba/windows-x86_64/" + archives[0].first));
  EXPECT_THAT(server.requests()[1].path, ::testing::EndsWith("/libb/windows-x86_64/" + archives[1].first));

  // Installed: one report at 100 %, no request.
  reports.clear();
  ASSERT_TRUE(run(t).ok());
  EXPECT_EQ(server.requests().size(), 2u);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].file_done, reports[0].file_total);

  // One library missing: both archives again, only that one unpacked.
  const std::string marker(libb.size(), 'm');
  // Has the right size but other bytes. If it is still there after the run, libraries already in
  // place were neither hashed nor overwritten.
  write_file(folder(t) / "libb.so", marker);
  fs::remove(folder(t) / "liba.so");
  ASSERT_TRUE(run(t).ok());
  // Two more requests although one library is missing, because both archives had been deleted
  // after the first run.
  EXPECT_EQ(server.requests().size(), 4u);
  EXPECT_TRUE(read_file(folder(t) / "liba.so") == liba);
  EXPECT_TRUE(read_file(folder(t) / "libb.so") == marker);
  EXPECT_FALSE(fs::exists(folder(t) / archives[0].first));
}

// A cancel while unpacking drops the library being written and keeps the
// verified archive, so the next run unpacks again without downloading.
TEST_F(Download, CancelWhileUnpacking) {
  // The second library is longer than one piece of 262144 bytes, so a cancel after its first piece
  // finds it half written.
  const std::string liba = random_bytes(300000, 8), libb = random_bytes(600000, 9);
  const std::vector<std::pair<std::string, std::string>> archives = {
      {"libs-windows-x86_64-1.0-archive.zip", make_zip({{"bin/liba.so", liba, true}, {"bin/libb.so", libb, true}})}};
  TestEntry t = TestEntry::libraries(archives, {{"liba.so", liba}, {"libb.so", libb}});
  serve(t, archives);
  ConnectionSettings s = settings();
  uint64_t part_seen = 0;
  s.unpacked = [&](std::string_view lib, uint64_t written) {
    // Lets the first library finish, so the test can tell finished work, which is kept, from the
    // library in progress, which is dropped.
    if (lib != "libb.so") return;
    part_seen = fs::file_size(folder(t) / "libb.so.part");
    cancel = true;
    // Also shows that the cancel acts before another piece is written: a second call would bring
    // 524288 and fail here.
    EXPECT_EQ(written, 262144u);
  };
  auto got = download_entry(t.entry, models.path(), cancel, {}, s);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(is_cancellation(got.error()));
  EXPECT_EQ(part_seen, 262144u);
  EXPECT_TRUE(read_file(folder(t) / "liba.so") == liba);
  EXPECT_FALSE(fs::exists(folder(t) / "libb.so"));
  EXPECT_FALSE(fs::exists(folder(t) / "libb.so.part"));
  // The archive must be unchanged, since the next run unpacks from it again.
  EXPECT_TRUE(read_file(folder(t) / archives[0].first) == archives[0].second);

  cancel = false;
  ASSERT_TRUE(run(t).ok());
  // Still the one request from the first run: the kept archive was enough.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(read_file(folder(t) / "libb.so") == libb);
  EXPECT_FALSE(fs::exists(folder(t) / archives[0].first));
}

TEST_F(Download, RefusedArchives) {
  const std::string lib = random_bytes(20000, 7);
  std::string stored = make_zip({{"lib.so", lib}});
  std::string bad_crc = stored;
  // ZIP stores its numbers with the low byte first. The cast to uint8_t keeps bytes above 127 from
  // turning negative where char is signed.
  auto le16 = [&](size_t at) { return size_t(uint8_t(stored[at])) | size_t(uint8_t(stored[at + 1])) << 8; };
  // A local header has 30 fixed bytes, then the name and an extra field whose lengths stand at
  // offsets 26 and 28. For "lib.so" the data starts at 36 plus the extra field, and the byte 100
  // further on is changed.
  bad_crc[30 + le16(26) + le16(28) + 100] ^= 1;  // a byte of the member's data
  std::string bad_method = stored;
  for (size_t i = 0; i + 4 < bad_method.size(); ++i) {
    // The compression method is recorded twice: at offset 8 of the local header and at offset 10
    // of the central directory record. Both are changed, so the result does not depend on which
    // one the reader uses.
    if (bad_method.compare(i, 4, "PK\x03\x04") == 0) bad_method[i + 8] = 99;
    if (bad_method.compare(i, 4, "PK\x01\x02") == 0) bad_method[i + 10] = 99;
  }
  struct Case {
    const char* name;
    std::string zip;
    // The size the entry claims for the library. Against 20000 real bytes, 1000 makes the member
    // too long while the archive itself stays valid.
    uint64_t catalogue_size;
    std::string error;  // the start of the display text
  };
  const Case cases[] = {
      {"longer than the catalogue says", stored, 1000, "backend error: lib.so failed verification: SHA-256 "},
      {"checksum failure", bad_crc, lib.size(), "CRC error"},
      {"unsupported method", bad_method, lib.size(), "backend error: unpacking failed: "},
      {"not in the archive", make_zip({{"lib.so.1", lib}}), lib.size(),
       "backend error: unpacking failed: lib.so is not in the download"},
      {"not a ZIP", "this is not an archive", lib.size(), "backend error: unpacking failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::pair<std::string, std::string>> archives = {{"lib-windows-x86_64-1-archive.zip", c.zip}};
    // The archive's digest is computed from the altered bytes, so the download passes its own
    // check and the refusal has to come from unpacking.
    TestEntry t = TestEntry::libraries(archives, {{"lib.so", lib}});
    t.extract[0].size = c.catalogue_size;
    fs::remove_all(folder(t));
    serve(t, archives);
    auto got = run(t);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().display(), StartsWith(c.error));
    EXPECT_FALSE(fs::exists(folder(t) / "lib.so"));
    EXPECT_FALSE(fs::exists(folder(t) / "lib.so.part"));
    // Although unpacking failed, the archive matched its digest, so it is kept and need not be
    // fetched again.
    EXPECT_TRUE(fs::exists(folder(t) / archives[0].first));  // kept for the next try
  }
}

// ---- Pinning from the hub's listing

constexpr std::string_view COMMIT = "c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00";

// A hub entry whose catalogue row leaves the revision and every digest to
// the listing: a weights file kept in LFS and two JSON files kept in git.
class HubDownload : public ::testing::Test {
 public:  // the refusal table's cases arrange it from outside
  // Runs after the member initialisers, so the file contents that reset uses exist by then,
  // although they are declared further down.
  HubDownload() { reset(); }
  void reset() {
    repo = HubRepo{};
    waits.clear();
    repo.repo = "tester/test-model";
    repo.commit = COMMIT;
    // The last argument says whether the file is kept in LFS. It decides the digest the listing
    // offers: a SHA-256 for LFS, a git blob id otherwise.
    repo.add("weights.bin", WEIGHTS, true);
    repo.add("config.json", CONFIG, false);
    repo.add("tokenizer.json", TOKENIZER, false);
    t = TestEntry::hub({{"weights.bin", WEIGHTS}, {"config.json", CONFIG}, {"tokenizer.json", TOKENIZER}});
    t.entry.display_name = "Test model";
    // Empty text, not an absent value: the entry still names a hub repository, and its revision is
    // left to the listing. The sizes stay filled in, so a listing with another size can be
    // noticed.
    t.entry.revision = "";
    t.entry.primary_sha256 = "";
    for (ModelFile& f : t.extra) f.sha256 = "";
  }
  void SetUp() override { ASSERT_EQ(server->error(), ""); }
  // A case of a table: a fresh server, entry and folder.
  void start_case() {
    // A new server has a new port and an empty record, so requests can be compared from the first
    // one. Settings and hub addresses have to be made after this call.
    server = new_server();
    reset();
    // The folder also holds the pin. One left by the case before would keep the listing from being
    // asked.
    fs::remove_all(folder());
  }

  ConnectionSettings settings() {
    ConnectionSettings s;
    // The hub's base address is replaced by the loopback one, unlike in the Download fixture. The
    // error texts of these tests therefore name the loopback host.
    s.hub_base = "https://127.0.0.1:" + std::to_string(server->port());
    s.ca_file = server->ca_file();
    s.stall_limit = std::chrono::seconds(1);
    s.wait = [this](std::chrono::milliseconds d) { waits.push_back(int(d.count())); };
    return s;
  }
  Result<void, ModelError> run() { return download_entry(t.entry, models.path(), cancel, {}, settings()); }
  fs::path folder() const { return models.path() / "test-model"; }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : server->requests()) out.push_back(r.path);
    return out;
  }
  std::vector<std::string> listing_requests() const {
    std::vector<std::string> out;
    // Listings are asked under /api/ and files under other paths, so the prefix is enough to tell
    // them apart.
    for (const std::string& p : paths())
      if (p.rfind("/api/", 0) == 0) out.push_back(p);
    return out;
  }

  const std::string WEIGHTS = random_bytes(600000, 11);
  const std::string CONFIG = "{\"d_model\": 8}\n";
  const std::string TOKENIZER = random_bytes(30000, 12);
  HubRepo repo;
  TestEntry t;
  static std::unique_ptr<HttpsServer> new_server() {
    // Two names for one server: the second serves as the CDN's host, so a redirect there is a
    // change of host for the client.
    return std::make_unique<HttpsServer>(std::vector<std::string>{"hub.test", "localhost"});
  }
  // The CDN the hub redirects to: the same server under another name.
  std::string cdn_base() const { return "https://localhost:" + std::to_string(server->port()); }
  std::unique_ptr<HttpsServer> server = new_server();
  ScratchDir models;
  std::atomic<bool> cancel{false};
  std::vector<int> waits;
};

// Pinned once, fetched from the pinned commit and verified; the call
// after a cut resumes from the pin, and a check of the installed entry
// asks nothing.
TEST_F(HubDownload, PinsOnceThenResumesFromThePin) {
  repo.serve(*server);
  // The empty first step lets the listing through. Then come a cut after 1000 bytes and three 503
  // answers, four failures in a row, which end the first call with a pin and a part on disk.
  server->plan({{}, {.close_after = 1000}, {.status = 503}, {.status = 503}, {.status = 503}});
  auto got = run();
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().display(), HasSubstr("download failed: weights.bin: HTTP 503 from "));
  EXPECT_EQ(paths(), (std::vector<std::string>{repo.listing_path("main"), repo.file_path("weights.bin"),
                                               repo.file_path("weights.bin"), repo.file_path("weights.bin"),
                                               repo.file_path("weights.bin")}));
  EXPECT_EQ(fs::file_size(folder() / "weights.bin.part"), 1000u);

  const auto pin = nlohmann::json::parse(read_file(pin_path(t.entry, models.path())));
  EXPECT_EQ(pin["commit"], COMMIT);
  // The pin keeps the kind of digest the hub gave: sha256 for the LFS file and git_blob for the
  // JSON files.
  EXPECT_EQ(pin["files"]["weights.bin"]["sha256"], sha256_hex(WEIGHTS));
  // Index 1 is config.json, because the listing has the files in the order reset added them.
  EXPECT_EQ(pin["files"]["config.json"]["git_blob"], repo.listing()["siblings"][1]["blobId"]);
  EXPECT_EQ(pin["files"]["tokenizer.json"]["size"], TOKENIZER.size());

  // The listing is gone from the hub: the pin is all the next calls use.
  server->refuse(repo.listing_path("main"), 500);
  server->plan({});
  ASSERT_TRUE(run().ok()) << "resumed";
  const auto asked = server->requests();
  // Five requests from the first call and three now: the rest of the weights and the two JSON
  // files.
  ASSERT_EQ(asked.size(), 8u);
  for (size_t i = 5; i < asked.size(); ++i) EXPECT_NE(asked[i].path, repo.listing_path("main"));
  EXPECT_EQ(asked[5].range, "bytes=1000-");
  EXPECT_TRUE(read_file(folder() / "weights.bin") == WEIGHTS);
  EXPECT_EQ(read_file(folder() / "config.json"), CONFIG);
  EXPECT_TRUE(read_file(folder() / "tokenizer.json") == TOKENIZER);
  EXPECT_TRUE(t.entry.is_installed(models.path()));  // the pin is no file of the entry

  ASSERT_TRUE(run().ok()) << "checked again";
  // With the files in place nothing is asked, neither for the listing nor for a file.
  EXPECT_EQ(server->requests().size(), 8u);
}

// What the listing or the bytes can get wrong, and what each leaves on disk.
TEST_F(HubDownload, Refusals) {
  enum class Left { Nothing, Pin };
  struct Case {
    const char* name;
    // Prepares server and entry after start_case has renewed both. It takes the fixture as an
    // argument, which is why that class has public members.
    std::function<void(HubDownload&)> arrange;
    std::string error;  // a part of the display text
    Left left;
    std::vector<std::string> asked;  // request paths; empty: not checked
    std::vector<int> waits;
  };
  auto listing_with = [](HubDownload& h, const std::function<void(nlohmann::json&)>& change) {
    nlohmann::json j = h.repo.listing();
    change(j);
    // Serves the whole repository first and then puts the changed listing over its own. In the
    // other order the change would be overwritten.
    h.repo.serve(*h.server);
    h.server->serve(h.repo.listing_path("main"), j.dump());
  };
  const std::string weights = "/tester/test-model/resolve/" + std::string(COMMIT) + "/weights.bin";
  const std::string listing = "/api/models/tester/test-model/revision/main?blobs=true";
  const std::vector<Case> cases = {
      {"tampered LFS file",
       [](HubDownload& h) {
         h.repo.serve(*h.server);
         // The first step is for the listing, so the damage hits the weights, the first file to be
         // fetched.
         h.server->plan({{}, {.corrupt_at = 77}});
       },
       "weights.bin failed verification: SHA-256 ", Left::Pin},
      {"tampered git file",
       [](HubDownload& h) {
         h.repo.serve(*h.server);
         // Two steps pass, for the listing and the weights, and the third damages config.json,
         // whose digest is a git blob id.
         h.server->plan({{}, {}, {.corrupt_at = 3}});
       },
       "config.json failed verification: git blob SHA-1 ", Left::Pin},
      {"size in the listing differs",
       [&](HubDownload& h) { listing_with(h, [](nlohmann::json& j) { j["siblings"][0]["size"] = 600001; }); },
       "The model hub lists weights.bin of tester/test-model with 600001 bytes, but this build expects 600000 bytes: "
       "the hub's copy may have changed since this build was made, so nothing was downloaded.",
       Left::Nothing,
       {listing}},
      {"file missing from the listing",
       [&](HubDownload& h) { listing_with(h, [](nlohmann::json& j) { j["siblings"].erase(2); }); },
       "tokenizer.json is not in the model hub's listing of tester/test-model at main", Left::Nothing},
      {"a listed name that is not text",
       [&](HubDownload& h) { listing_with(h, [](nlohmann::json& j) { j["siblings"][2]["rfilename"] = nullptr; }); },
       "tokenizer.json is not in the model hub's listing of tester/test-model at main", Left::Nothing},
      {"listing 404",
       [](HubDownload& h) {
         // Serves the files but no listing, so the 404 comes from the listing alone and the files
         // must not be tried.
         for (const auto& f : h.repo.files) h.server->serve(h.repo.file_path(f.name), f.size, f.fill);
       },
       "The model hub has no tester/test-model at revision main (HTTP 404 from https://127.0.0.1:",
       Left::Nothing,
       {listing}},
      {"listing 500",
       [](HubDownload& h) {
         h.repo.serve(*h.server);
         h.server->plan({{.status = 500}, {.status = 500}, {.status = 500}, {.status = 500}});
       },
       "download failed: the model hub's listing of tester/test-model: HTTP 500 from https://",
       Left::Nothing,
       {listing, listing, listing, listing},
       {500, 1000, 1500}},
      {"listing 500 once",
       [](HubDownload& h) {
         h.repo.serve(*h.server);
         h.server->plan({{.status = 500}});
       },
       "",
       Left::Pin,
       {},
       {500}},
      {"listing is not JSON",
       [](HubDownload& h) {
         h.repo.serve(*h.server);
         h.server->serve(h.repo.listing_path("main"), "Moved Permanently");
       },
       "The model hub's listing of tester/test-model can't be used (it is not the hub's JSON)", Left::Nothing},
      // Served without a Content-Type: only its bytes tell.
      {"listing is a page or a JSON error",
       [](HubDownload& h) {
         h.repo.serve(*h.server);
         // A byte order mark and a line break stand before the brace, so the check has to look
         // past them to recognise the JSON error.
         h.server->serve(h.repo.listing_path("main"), "\xEF\xBB\xBF\n{ \"error\": \"Repository not found\" }");
       },
       "The model hub sent a web page instead of its listing of tester/test-model",
       Left::Nothing,
       {},
       {500, 1000, 1500}},
      {"commit is no 40 hex characters",
       [&](HubDownload& h) { listing_with(h, [](nlohmann::json& j) { j["sha"] = "main"; }); },
       "can't be used (it names no 40-character commit)", Left::Nothing},
      {"no checksum for a file",
       [&](HubDownload& h) { listing_with(h, [](nlohmann::json& j) { j["siblings"][1].erase("blobId"); }); },
       "can't be used (it gives no checksum for config.json)", Left::Nothing},
      {"the hub has no such repository",
       [](HubDownload& h) { h.repo.refuse_listing(*h.server, 401, "RepoNotFound"); },
       "The model hub has no tester/test-model at revision main (HTTP 401 from https://127.0.0.1:",
       Left::Nothing,
       {listing}},
      {"a listing refused without the hub's marker is asked again, not taken as gated",
       [](HubDownload& h) { h.server->refuse(h.repo.listing_path("main"), 401); },
       "download failed: the model hub's listing of tester/test-model: HTTP 401 from https://127.0.0.1:",
       Left::Nothing,
       {listing, listing, listing, listing},
       {500, 1000, 1500}},
      {"a file stored in Xet without its SHA-256",
       [&](HubDownload& h) {
         listing_with(h, [](nlohmann::json& j) {
           // Without the lfs block there is no SHA-256, and the other hash in its place must not
           // be taken for one.
           j["siblings"][0].erase("lfs");
           j["siblings"][0]["xetHash"] = std::string(64, 'e');
         });
       },
       "can't be used (it gives no checksum for weights.bin)",
       Left::Nothing,
       {listing}},
      {"digests compiled in: the listing is never asked",
       [](HubDownload& h) {
         // Built anew with its digests and given a full revision, the entry has nothing left open.
         // It then downloads without listing or pin.
         h.t = TestEntry::hub({{"weights.bin", h.WEIGHTS}, {"config.json", h.CONFIG}, {"tokenizer.json", h.TOKENIZER}});
         h.t.entry.revision = COMMIT;
         h.repo.serve(*h.server);
       },
       "", Left::Nothing},
      {"a compiled digest wins over the listing's",
       [](HubDownload& h) {
         h.t.entry.revision = COMMIT;
         // The digest fits no served byte sequence, while the listing has the right one. The
         // failed verification shows which of the two was used. The other files still lack
         // digests, so a pin is made, from the listing at that commit.
         h.t.entry.primary_sha256 = std::string(64, 'a');
         h.repo.serve(*h.server, std::string(COMMIT));
       },
       "weights.bin failed verification: SHA-256 ", Left::Pin},
      {"a hub address that is not https",
       [](HubDownload& h) { h.repo.serve(*h.server); },
       "is not an https address",
       Left::Nothing,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_case();
    // SetUp checked just the first server; each case creates another, which has to be checked
    // here.
    ASSERT_EQ(server->error(), "");
    c.arrange(*this);
    ConnectionSettings s = settings();
    // Recognised by its name because the port is known only after start_case. Renaming the case
    // would switch this off; the same goes for the two name checks below.
    if (std::string_view(c.name).find("not https") != std::string_view::npos)
      s.hub_base = "http://127.0.0.1:" + std::to_string(server->port());
    auto got = download_entry(t.entry, models.path(), cancel, {}, s);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().display();
      EXPECT_TRUE(t.entry.is_installed(models.path()));
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_THAT(got.error().display(), HasSubstr(c.error));
      EXPECT_THAT(got.error().display(), StartsWith("backend error: "));
      // Whatever the reason for the refusal, no part file may stay behind, as a later run would
      // resume from it.
      for (const auto& f : repo.files) EXPECT_FALSE(fs::exists(part_path(folder() / f.name))) << f.name;
    }
    const std::string_view name = c.name;
    if (!c.asked.empty()) {
      EXPECT_EQ(paths(), c.asked);
    }
    if (name.find("not https") != std::string_view::npos) {
      EXPECT_TRUE(paths().empty());
    }
    if (name.find("never asked") != std::string_view::npos) {
      EXPECT_TRUE(listing_requests().empty());
    }
    // A refusal before the pin is written must not even create the model's folder. Successful
    // cases are left out since they have files there.
    if (c.left == Left::Nothing && !c.error.empty()) {
      EXPECT_FALSE(fs::exists(folder()));
    }
    EXPECT_EQ(waits, c.waits);
    // Left::Pin also applies to a success that needed the listing: the pin stays beside the files.
    EXPECT_EQ(fs::exists(pin_path(t.entry, models.path())), c.left != Left::Nothing);
  }
}

// The hub and its CDN as the real ones behave: /resolve/ redirects to a
// signed address on a second host. The hub's own refusals end the download
// with what to do; the CDN's are retried from the hub.
TEST_F(HubDownload, HubAndCdnAnswers) {
  const std::string old_commit = "0a1d0a1d0a1d0a1d0a1d0a1d0a1d0a1d0a1d0a1d";
  struct Case {
    const char* name;
    std::function<void(HubDownload&)> arrange;
    std::string error;  // a part of the display text; "" for success
    std::vector<int> waits;
    // The Range of each request that reached the CDN for weights.bin; not checked when empty.
    std::vector<std::string> cdn_ranges;
    // The usual count is one. It is 0 where a usable pin exists, 2 where the commit is asked for
    // again, and 5 where four failures are followed by a second call.
    size_t listings = 1;  // listing requests
    // Needed because an empty list of ranges otherwise means "not checked"; with this flag it
    // means that there must be none.
    bool no_cdn = false;  // no request for weights.bin reached the CDN
    // After the failure: the size of weights.bin's part, kept with the
    // pin for a second call that then finishes.
    std::optional<uint64_t> part_left;
  };
  const std::string cdn_weights = "/cdn/tester/test-model/" + std::string(COMMIT) + "/weights.bin";
  // An earlier run's pin at `commit` with its part file of weights.bin.
  auto earlier_run = [](HubDownload& h, const std::string& hub, const std::string& commit, const std::string& digest,
                        size_t part = 1000) {
    // Built from the same contents the server has, so the pin is valid except for what a case
    // passes in: the hub, the commit or the digest of the weights.
    Pin pin{hub, "tester/test-model", commit, {}};
    for (const auto& f : h.repo.files)
      pin.files[f.name] = {f.size, f.lfs ? DigestKind::Sha256 : DigestKind::GitBlob,
                           f.lfs ? brindlemark::testing::digest_of(EVP_sha256(), "", f.size, f.fill)
                                 : brindlemark::testing::git_blob_id(f.size, f.fill)};
    // Lets a case decide whether the digest recorded for the part agrees with the one in the new
    // listing, which settles whether the part is kept.
    pin.files["weights.bin"].digest = digest;
    write_file(pin_path(h.t.entry, h.models.path()), pin_json(pin));
    write_file(part_path(h.folder() / "weights.bin"), h.WEIGHTS.substr(0, part));
  };
  const std::vector<Case> cases = {
      {"the CDN refuses an expired address on a resume: asked again from the hub and finished",
       [](HubDownload& h) {
         // The second signed address is refused, which is the one given for the resume. The cut
         // and the refusal cost 500 and 1000 ms, and the third address continues at byte 100000.
         h.repo.cdn->stale = {2};
         h.repo.serve(*h.server);
         // The prefix limits the plan to the CDN's paths, so the listing and the hub's redirects
         // do not use up the step.
         h.server->plan({{.close_after = 100000}}, "/cdn/");
       },
       "",
       {500, 1000},
       {"", "bytes=100000-", "bytes=100000-"}},
      {"the hub has no such repository: 401 with RepoNotFound",
       [](HubDownload& h) {
         h.repo.serve(*h.server);
         h.repo.refuse_files(*h.server, 401, "RepoNotFound");
       },
       "The model hub has no tester/test-model at revision " + std::string(COMMIT) + " (HTTP 401 from https://"},
      {"gated: 403 with GatedRepo",
       [](HubDownload& h) {
         h.repo.serve(*h.server);
         // The status and the hub's marker together mean that terms must be accepted. The next
         // case sends a 403 without a marker, which is treated as an ordinary failed attempt.
         h.repo.refuse_files(*h.server, 403, "GatedRepo");
       },
       "Test model is gated on the model hub: it answered 403 because its makers want each user to sign in and "
       "accept their terms first, and Brindlemark has no hub account. To use it, accept the terms at https://"},
      {"a 403 from the hub without its marker is a failed attempt, not gated",
       [](HubDownload& h) {
         h.repo.serve(*h.server);
         h.repo.refuse_files(*h.server, 403, "");
       },
       "download failed: weights.bin: HTTP 403 from https://127.0.0.1:",
       {500, 1000, 1500}},
      {"404 for the listing's commit: pinned again once, the old pin's part file gone",
       [&](HubDownload& h) {
         // The recorded digest differs from the one in the new listing, so the part belongs to
         // other content and must go. The hub's address has to match the server, or the pin would
         // not be used at all.
         earlier_run(h, "https://127.0.0.1:" + std::to_string(h.server->port()), old_commit, std::string(64, 'b'));
         h.repo.serve(*h.server);
       },
       "",
       {},
       {""}},  // from byte 0: the part file of the old pin was dropped
      {"404 again for the commit the listing names again",
       [&](HubDownload& h) {
         // The listing names a commit whose files are not served. Asking again brings the same
         // commit, so the download has to end after the second listing and not go round.
         HubRepo stale = h.repo;
         stale.commit = old_commit;
         h.repo.serve(*h.server);
         h.server->serve(stale.listing_path("main"), stale.listing().dump());
       },
       "The model hub no longer serves tester/test-model at commit " + old_commit,
       {},
       {},
       2},
      {"404 for the listing's commit, then the listing fails: parts and pin kept for the next call",
       [&](HubDownload& h) {
         earlier_run(h, "https://127.0.0.1:" + std::to_string(h.server->port()), old_commit, sha256_hex(h.WEIGHTS));
         h.repo.serve(*h.server);
         // Four failures end the first call while it asks for a new commit. Part and old pin must
         // survive that; the second call meets no planned failure and resumes at byte 1000.
         h.server->plan(std::vector<ServedStep>(4, {.status = 500}), "/api/");
       },
       "download failed: the model hub's listing of tester/test-model: HTTP 500 from https://",
       {500, 1000, 1500},
       {"bytes=1000-"},  // by the second call
       5,
       false,
       1000},
      {"a pin made against another hub counts as none",
       [&](HubDownload& h) {
         // The pin names another hub, so the listing is asked once. The part stays because its
         // digest is the one the listing gives.
         earlier_run(h, "https://elsewhere.test", std::string(COMMIT), sha256_hex(h.WEIGHTS));
         h.repo.serve(*h.server);
       },
       "",
       {},
       {"bytes=1000-"}},  // the same digest: its part file is still good
      {"a drop every tenth of the file: finished in one call",
       [](HubDownload& h) {
         h.repo.serve(*h.server);
         // 600000 bytes in pieces of 60000 take ten requests and nine cuts. Each brought bytes, so
         // the delay stays at 500 and the limit on failures in a row is not reached.
         h.server->plan({}, "/cdn/", {.close_after = 60000});
       },
       "",
       std::vector<int>(9, 500),
       {"", "bytes=60000-", "bytes=120000-", "bytes=180000-", "bytes=240000-", "bytes=300000-", "bytes=360000-",
        "bytes=420000-", "bytes=480000-", "bytes=540000-"}},
      {"429 with Retry-After: waited for as asked",
       [](HubDownload& h) {
         h.repo.serve(*h.server);
         // The server's two seconds replace the usual first delay of 500 ms, hence the expected
         // 2000.
         h.server->plan({{.status = 429, .headers = "Retry-After: 2\r\n"}}, "/tester/test-model/resolve/");
       },
       "",
       {2000}},
      {"404 for the listing's commit: a part whose digest the new pin records is kept",
       [&](HubDownload& h) {
         earlier_run(h, "https://127.0.0.1:" + std::to_string(h.server->port()), old_commit, sha256_hex(h.WEIGHTS));
         h.repo.serve(*h.server);
       },
       "",
       {},
       {"bytes=1000-"}},
      {"a complete part: checked and finished with no request for it",
       [&](HubDownload& h) {
         earlier_run(h, "https://127.0.0.1:" + std::to_string(h.server->port()), std::string(COMMIT),
                     sha256_hex(h.WEIGHTS), h.WEIGHTS.size());
         // Served in full, although neither the listing nor the weights should be asked for: the
         // pin is valid and the part is complete.
         h.repo.serve(*h.server);
       },
       "",
       {},
       {},
       0,
       true},
      {"the CDN's copy is short for ever: ended, with the hub's size and the file's place",
       [](HubDownload& h) {
         h.repo.serve(*h.server);
         // Applies to each answer from the CDN. The copy announces 597856 bytes, so it is not
         // read, and each attempt starts again without a Range.
         h.server->plan({}, "/cdn/", {.short_by = 2144});
       },
       "weights.bin on the model hub (sent by localhost) ends 2144 bytes before the size this build expects; the "
       "hub's copy may have changed: try again later, or put the file at ",
       {500, 1000, 1500},
       {"", "", "", ""}},
      {"the hub has the repository but not the file",
       [](HubDownload& h) {
         h.repo.serve(*h.server);
         h.server->refuse(h.repo.file_path("weights.bin"), 404, "X-Error-Code: EntryNotFound\r\n");
       },
       "The model hub's tester/test-model has no file weights.bin at revision " + std::string(COMMIT) +
           " (HTTP 404 from https://127.0.0.1:",
       {},
       {},
       1,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_case();
    ASSERT_EQ(server->error(), "");
    // Set before arrange, which may change it and then serves the repository. The address contains
    // the port of the server created for this case.
    repo.cdn = HubRepo::Cdn(cdn_base());
    c.arrange(*this);
    auto got = run();
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().display();
      EXPECT_TRUE(read_file(folder() / "weights.bin") == WEIGHTS);
      EXPECT_TRUE(t.entry.is_installed(models.path()));
      // Whatever pin there was before, a success must leave the one with the commit that the files
      // came from.
      EXPECT_EQ(parse_pin(read_file(pin_path(t.entry, models.path())))->commit, COMMIT);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_THAT(got.error().display(), HasSubstr(c.error));
    }
    // Compared before the second call below, so these are the waits of the first call alone.
    EXPECT_EQ(waits, c.waits);
    if (c.part_left) {
      std::error_code ec;
      EXPECT_EQ(fs::file_size(part_path(folder() / "weights.bin"), ec), *c.part_left) << ec.message();
      // A pin that is missing or cannot be read becomes an empty one, so the comparison fails
      // without an access to an absent value.
      EXPECT_EQ(parse_pin(read_file(pin_path(t.entry, models.path()))).value_or(Pin{}).commit, old_commit);
      ASSERT_TRUE(run().ok()) << "the next call";
      EXPECT_TRUE(t.entry.is_installed(models.path()));
    }
    std::vector<std::string> cdn_ranges;
    // Covers both calls where a case makes two. The signed addresses carry a query, so they are
    // matched by their beginning.
    for (const auto& r : server->requests())
      if (r.path.rfind(cdn_weights, 0) == 0) cdn_ranges.push_back(r.range);
    if (!c.cdn_ranges.empty() || c.no_cdn) {
      EXPECT_EQ(cdn_ranges, c.cdn_ranges);
    }
    EXPECT_EQ(listing_requests().size(), c.listings);
  }
}

// A pin on disk is outside data: asking the hub again for a commit that is
// gone touches only the catalogue's own files in the model's folder,
// whatever other names the old pin holds.
TEST_F(HubDownload, ARepinTouchesOnlyTheCataloguesFiles) {
  Pin pin{"https://127.0.0.1:" + std::to_string(server->port()),
          "tester/test-model",
          "0a1d0a1d0a1d0a1d0a1d0a1d0a1d0a1d0a1d0a1d",
          {}};
  for (const auto& f : repo.files)
    pin.files[f.name] = {f.size, f.lfs ? DigestKind::Sha256 : DigestKind::GitBlob,
                         f.lfs ? brindlemark::testing::digest_of(EVP_sha256(), "", f.size, f.fill)
                               : brindlemark::testing::git_blob_id(f.size, f.fill)};
  pin.files["weights.bin"].digest = std::string(64, 'b');  // its part goes with the old pin
  // Read as a path from the model's folder, this name leads to a file beside it in the models
  // folder. Its digest is in no listing, so a cleanup that went by the pin's names would reach for
  // it.
  pin.files["../victim.txt"] = {7, DigestKind::Sha256, std::string(64, 'c')};
  write_file(pin_path(t.entry, models.path()), pin_json(pin));
  write_file(part_path(folder() / "weights.bin"), WEIGHTS.substr(0, 1000));
  write_file(models.path() / "victim.txt", "keep me");
  // The part file is planted too, since dropping an outdated digest means deleting a part.
  write_file(models.path() / "victim.txt.part", "keep me too");
  repo.serve(*server);
  auto got = run();
  ASSERT_TRUE(got.ok()) << got.error().display();
  EXPECT_TRUE(t.entry.is_installed(models.path()));
  EXPECT_EQ(read_file(models.path() / "victim.txt"), "keep me");
  EXPECT_EQ(read_file(models.path() / "victim.txt.part"), "keep me too");
  // One listing, so the old commit was really given up and the cleanup had its chance to run.
  EXPECT_EQ(listing_requests().size(), 1u);
}

// A real wait for Retry-After, and a cancel that cuts it short.
TEST_F(HubDownload, RetryAfterIsWaitedForAndCancellable) {
  repo.serve(*server);
  ConnectionSettings s = settings();
  // An empty function restores the real wait, which the time measurements here depend on.
  s.wait = {};
  const ServedStep busy{.status = 429, .headers = "Retry-After: 2\r\n"};
  server->plan({busy}, "/api/");
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(download_entry(t.entry, models.path(), cancel, {}, s).ok());
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Slightly under the two seconds asked for, to leave room for clock granularity; the upper limit
  // leaves time for the download itself.
  EXPECT_GE(waited, 1.9);
  EXPECT_LT(waited, 4.0);

  // Without this the files would be in place, no listing would be asked and the planned 429 would
  // not be met.
  fs::remove_all(folder());
  server->plan({busy}, "/api/");
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel = true;
  });
  start = std::chrono::steady_clock::now();
  auto got = download_entry(t.entry, models.path(), cancel, {}, s);
  // Joined before the first fatal check: returning from the test with a joinable thread would end
  // the whole program.
  canceller.join();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(is_cancellation(got.error()));
  // Well below the two seconds of Retry-After, so the wait itself was broken off 300 ms in.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.5);
}

// A hub that is never reached is named for how: only a PC without a
// network is said to be offline.
TEST_F(HubDownload, AHubNotReachedIsNamedForHowItFailed) {
  // A port nothing listens on: taken from the system, then let go.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  // The port stays 0, which lets the system choose a free one; getsockname then tells which. Once
  // the socket is closed, a connection to that port is refused.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  repo.serve(*server);
  struct Case {
    const char* name;
    std::function<void(ConnectionSettings&)> arrange;
    std::string text;  // the start of the display text
  };
  // The second case takes away the test's own certificate authority, so the server is up but not
  // trusted. The third uses a name under .invalid, which is reserved so that it does not resolve.
  const Case cases[] = {
      {"nothing listens",
       [&](ConnectionSettings& s) { s.hub_base = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)); },
       "backend error: 127.0.0.1 refused the connection: the server may be down, or a firewall or proxy turns it "
       "away. Press Download again later, or check the firewall and proxy settings. Details: "},
      {"a certificate this PC does not trust", [](ConnectionSettings& s) { s.ca_file.reset(); },
       "backend error: The secure connection to 127.0.0.1 failed. Check that this PC's date and time are right and "
       "that no proxy or security program replaces the server's certificate, then press Download again. Details: "},
      {"a name that does not resolve", [](ConnectionSettings& s) { s.hub_base = "https://hub.invalid"; },
       "backend error: Couldn't find hub.invalid on the network: this PC may be offline, or its name server (DNS) or "
       "proxy isn't answering. Check the connection, then press Download again. Details: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    waits.clear();
    ConnectionSettings s = settings();
    c.arrange(s);
    auto got = download_entry(t.entry, models.path(), cancel, {}, s);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().display(), StartsWith(c.text));
    // Each of these failures may pass, so it is tried four times before the text is shown.
    EXPECT_EQ(waits, (std::vector<int>{500, 1000, 1500}));
    EXPECT_FALSE(fs::exists(folder()));
  }
}

TEST(DownloadNames, WhyNoAnswerCame) {
  const struct {
    int code;
    long os_errno;
    // Whether the PC has a network. It changes the answer for names that do not resolve, whereas a
    // refusal and a TLS failure each prove that something answered and keep their kind without it.
    bool network;
    NoAnswer kind;
  } cases[] = {
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, true, NoAnswer::Refused},
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, false, NoAnswer::Refused},  // a refusal comes from a network
      {CURLE_COULDNT_CONNECT, EHOSTUNREACH, true, NoAnswer::NoRoute},
      {CURLE_COULDNT_CONNECT, ENETUNREACH, true, NoAnswer::Offline},  // no route out at all
      {CURLE_COULDNT_CONNECT, ETIMEDOUT, false, NoAnswer::Offline},
      {CURLE_OPERATION_TIMEDOUT, 0, true, NoAnswer::NoRoute},
      {CURLE_COULDNT_RESOLVE_HOST, 0, true, NoAnswer::NoName},
      {CURLE_COULDNT_RESOLVE_HOST, 0, false, NoAnswer::Offline},
      {CURLE_COULDNT_RESOLVE_PROXY, 0, true, NoAnswer::NoName},
      {CURLE_PEER_FAILED_VERIFICATION, 0, true, NoAnswer::Tls},
      {CURLE_SSL_CONNECT_ERROR, 0, false, NoAnswer::Tls},
      {CURLE_RECV_ERROR, ECONNRESET, true, NoAnswer::Other},
  };
  for (const auto& c : cases)
    EXPECT_EQ(no_answer(c.code, c.os_errno, c.network), c.kind) << c.code << " " << c.os_errno << " " << c.network;
}

}  // namespace
