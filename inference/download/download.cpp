#include "inference/download/download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/file_replace.h"
#include "base/log.h"
#include "inference/download/curl_api.h"

namespace brindlemark::download {

namespace fs = std::filesystem;

namespace {

constexpr size_t PIECE = 262144;

// Only after download_entry has found the library loaded.
const CurlApi& curl_lib() { return *curl_api(); }
constexpr size_t QUEUED = 16;
constexpr uint64_t WRITEBACK = 8 << 20;
constexpr int MAX_REQUESTS = 4;
constexpr const char* USER_AGENT = "Brindlemark/1.9.1";
constexpr const char* PIN_FILE = ".hub-pin.json";
// A listing is a few kilobytes even for a repository of many files.
constexpr size_t LISTING_LIMIT = 32 << 20;

std::string os_error(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }
ModelError io_error(int e) { return ModelError::io(os_error(e)); }
ModelError io_error(const std::error_code& ec) { return ModelError::io(os_error(ec.value())); }

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// How a file's expected digest is computed: SHA-256 of its bytes, or the
// id git gives a blob, the SHA-1 of "blob {size}\0" followed by the bytes.
enum class DigestKind : uint8_t { Sha256, GitBlob };

std::string hex_of(const unsigned char* d, size_t n) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(HEX[d[i] >> 4]);
    out.push_back(HEX[d[i] & 15]);
  }
  return out;
}

class Hasher {
 public:
  Hasher() { reset(); }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  ~Hasher() { EVP_MD_CTX_free(ctx_); }
  // Hashes the file of `size` bytes that comes next in the given way.
  void start(DigestKind kind, uint64_t size) {
    kind_ = kind;
    size_ = size;
    reset();
  }
  void reset() {
    if (!ctx_) ctx_ = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx_, kind_ == DigestKind::Sha256 ? EVP_sha256() : EVP_sha1(), nullptr);
    if (kind_ == DigestKind::GitBlob) {
      const std::string head = fmt::format("blob {}", size_);
      EVP_DigestUpdate(ctx_, head.c_str(), head.size() + 1);  // with its closing zero byte
    }
  }
  void update(const void* data, size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  std::string hex() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_, d, &len);
    return hex_of(d, len);
  }

 private:
  EVP_MD_CTX* ctx_ = nullptr;
  DigestKind kind_ = DigestKind::Sha256;
  uint64_t size_ = 0;
};

// Writes all of `n` bytes, repeating interrupted and short writes; 0 or errno.
int write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += w;
    n -= size_t(w);
  }
  return 0;
}

// Makes a rename survive a power loss: the file's bytes reach the disk
// before its new name does, and the folder's entry after it.
int fsync_folder(const fs::path& folder) {
  Fd d(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd < 0) return errno;
  return ::fsync(d.fd) == 0 ? 0 : errno;
}

ModelError verification_error(std::string_view name, const std::string& got, std::string_view expected,
                              DigestKind kind = DigestKind::Sha256) {
  return ModelError::backend(fmt::format("{} failed verification: {} {}, expected {}", name,
                                         kind == DigestKind::Sha256 ? "SHA-256" : "git blob SHA-1", got, expected));
}

bool iequals_prefix(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// The first byte of a "bytes START-END/TOTAL" Content-Range value.
std::optional<uint64_t> range_start(std::string_view v) {
  if (v.substr(0, 6) != "bytes ") return std::nullopt;
  v.remove_prefix(6);
  uint64_t n = 0;
  size_t i = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
    if (n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + uint64_t(v[i] - '0');
  }
  if (i == 0 || i >= v.size() || v[i] != '-') return std::nullopt;
  return n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_lib().curl_easy_cleanup(c); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// One file being fetched: what is on disk so far and its digest state.
struct FileFetch {
  std::string name;
  std::string url;
  uint64_t size = 0;
  uint64_t done_before = 0;
  uint64_t entry_total = 0;
  int fd = -1;
  uint64_t have = 0;
  Hasher sha;
  const ProgressFn* progress = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  // What a 401 or 403 means for this file (a hub repository that wants its
  // terms accepted), when it means more than a failed attempt; such an
  // answer is not asked again.
  std::function<std::string(long status)> refused;
  bool give_up = false;

  void report(uint64_t done) const {
    if (*progress) (*progress)(DownloadProgress{name, done, size, done_before + done, entry_total});
  }
  void report() const { report(have); }
  // Empties the part file and the digest: the next bytes are byte 0.
  std::optional<ModelError> restart() {
    if (::ftruncate(fd, 0) != 0) return io_error(errno);
    if (::lseek(fd, 0, SEEK_SET) < 0) return io_error(errno);
    have = 0;
    sha.reset();
    report_progress(*progress, name, size, done_before, entry_total);
    return std::nullopt;
  }
};

// Writes and hashes received pieces on a thread of its own. Hashing costs
// about half as much as receiving and decrypting; on one thread the two
// add up, on two they overlap. Up to 16 pieces (4 MiB) wait, enough to
// ride out the writer losing its core for a while on a busy machine; a
// disk slower than the link then holds the transfer back.
class PieceWriter {
 public:
  // Pieces go to `fd` from byte `offset` on.
  PieceWriter(int fd, uint64_t offset, Hasher& sha) : fd_(fd), offset_(offset), sha_(sha) {
    worker_ = std::thread([this] { run(); });
  }
  PieceWriter(const PieceWriter&) = delete;
  PieceWriter& operator=(const PieceWriter&) = delete;
  ~PieceWriter() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    work_.notify_one();
    worker_.join();
  }

  // Hands `piece` over, leaving an empty buffer in its place; false once a
  // write has failed.
  bool push(std::vector<char>& piece) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [this] { return queue_.size() < QUEUED || error_ != 0; });
    if (error_) return false;
    queue_.push_back(std::move(piece));
    if (spare_.empty()) {
      piece = {};
      piece.reserve(queue_.back().capacity());
    } else {
      piece = std::move(spare_.back());
      spare_.pop_back();
    }
    work_.notify_one();
    return true;
  }
  // Waits for every piece handed over; the errno of the first failed write, or 0.
  int drain() {
    std::unique_lock lock(mu_);
    room_.wait(lock, [this] { return queue_.empty() && !busy_; });
    return error_;
  }
  // Bytes written and hashed so far.
  uint64_t written() const { return written_.load(); }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      work_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::vector<char> p = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      const bool failed = error_ != 0;
      lock.unlock();
      int e = 0;
      if (!failed) {
        // Written at its place, so that bytes of a failed short write are
        // overwritten by the next attempt rather than pushed in front of it.
        e = pwrite_all(p.data(), p.size(), offset_ + written_.load());
        if (!e) {
          sha_.update(p.data(), p.size());
          written_ += p.size();
          start_writeback();
        }
      }
      p.clear();
      lock.lock();
      if (e && !error_) error_ = e;
      spare_.push_back(std::move(p));
      busy_ = false;
      room_.notify_all();
    }
  }
  // The file is synced before its rename; left to itself the system
  // writes a large download back only then, and the wait for the whole
  // file comes after its last byte. Starting the disk on every few
  // mebibytes as they arrive leaves that sync little to do. Failures show
  // in the sync.
  void start_writeback() {
    const uint64_t done = written_.load();
    if (done - synced_ < WRITEBACK) return;
    ::sync_file_range(fd_, off_t(offset_ + synced_), off_t(done - synced_), SYNC_FILE_RANGE_WRITE);
    synced_ = done;
  }
  int pwrite_all(const char* p, size_t n, uint64_t at) const {
    while (n > 0) {
      const ssize_t w = ::pwrite(fd_, p, n, off_t(at));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      p += w;
      n -= size_t(w);
      at += uint64_t(w);
    }
    return 0;
  }

  const int fd_;
  const uint64_t offset_;
  Hasher& sha_;
  std::atomic<uint64_t> written_{0};
  uint64_t synced_ = 0;  // bytes handed to the disk's writeback
  std::mutex mu_;
  std::condition_variable work_, room_;
  std::deque<std::vector<char>> queue_;
  std::vector<std::vector<char>> spare_;
  bool busy_ = false;
  bool stop_ = false;
  int error_ = 0;
  std::thread worker_;
};

// One request and what every request watches: which response is the final
// one (redirects being followed and interim answers come first), the time
// limits and the cancel flag. libcurl pushes the response through the
// callbacks; the verdicts stay here for the request's result.
struct Exchange {
  Exchange(const ConnectionSettings& s, const std::atomic<bool>& c, CURL* h) : settings(s), cancel(c), curl(h) {}
  const ConnectionSettings& settings;
  const std::atomic<bool>& cancel;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_bytes = started;
  CURL* curl;
  bool location = false;  // the response whose headers are arriving redirects
  bool final_headers = false;
  // Verdicts.
  bool cancelled = false;
  bool header_timeout = false;
  bool stalled = false;
  std::optional<ModelError> failure;

  long status() const {
    long code = 0;
    curl_lib().curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  // Takes one header line; true when it ends the final response's headers.
  bool header_line(std::string_view line) {
    last_bytes = std::chrono::steady_clock::now();
    if (line.substr(0, 5) == "HTTP/") {
      location = false;
    } else if (trim(line).empty()) {
      const long code = status();
      if (code < 200 || (code >= 300 && code < 400 && location)) return false;  // more responses follow
      final_headers = true;
      return true;
    } else if (iequals_prefix(line, "location:")) {
      location = true;
    }
    return false;
  }

  // libcurl's progress callback; XFERINFODATA must be the Exchange itself.
  static int on_tick(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& a = *static_cast<Exchange*>(self);
    if (a.cancel.load()) {
      a.cancelled = true;
      return 1;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!a.final_headers && now - a.started > a.settings.header_limit) {
      a.header_timeout = true;
      return 1;
    }
    // A server that goes quiet mid-body would otherwise hold the download
    // until the user cancels; giving up lets the next attempt resume.
    if (a.final_headers && now - a.last_bytes > a.settings.stall_limit) {
      a.stalled = true;
      return 1;
    }
    return 0;
  }

  // Points the client's callbacks at this exchange for `url`.
  void aim(const std::string& url, curl_write_callback on_header, curl_write_callback on_body) {
    const CurlApi& api = curl_lib();
    api.curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    api.curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    api.curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    api.curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
    api.curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    api.curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
  }

  // The error of a request that ended without a verdict of its own.
  ModelError ended(CURLcode rc, const char* errbuf) const {
    if (header_timeout)
      return ModelError::backend(
          fmt::format("download failed: no response headers within {} seconds", settings.header_limit.count()));
    const std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_lib().curl_easy_strerror(rc));
    return ModelError::backend("download failed: " + why);
  }
};

// One request for the rest of a file and its response.
struct Attempt : Exchange {
  Attempt(FileFetch& file, const ConnectionSettings& s, CURL* c) : Exchange(s, *file.cancel, c), f(file) {
    piece.reserve(PIECE + CURL_MAX_WRITE_SIZE);
  }
  FileFetch& f;
  std::optional<std::string> content_range;  // of the response whose headers are arriving
  // Body bytes: `f.have` stays as it was until finish(); `handed` were
  // given to the writer, `piece` is still gathering.
  std::vector<char> piece;
  uint64_t handed = 0;
  std::optional<PieceWriter> writer;

  // False stops the transfer; the verdict says why.
  bool judge(long code) {
    if (code == 206) {
      std::optional<uint64_t> start = content_range ? range_start(*content_range) : std::nullopt;
      if (start && *start == f.have) return true;
      // A range other than the one asked for: appending it would corrupt
      // the file, and resuming from a server that answers so cannot work.
      // Byte 0 onwards is still a usable start.
      if (auto e = f.restart()) {
        failure = *e;
        return false;
      }
      if (start && *start == 0) return true;
      failure = ModelError::backend(fmt::format("download failed: {}: the server sent the wrong range", f.name));
      return false;
    }
    if (code == 200) {
      if (f.have > 0)
        if (auto e = f.restart()) {
          failure = *e;
          return false;
        }
      return true;
    }
    if (code == 416) {
      if (::ftruncate(f.fd, 0) != 0 || ::lseek(f.fd, 0, SEEK_SET) < 0) {
        failure = io_error(errno);
        return false;
      }
      f.have = 0;
      f.sha.reset();
      f.report();
      failure = ModelError::backend(fmt::format("download failed: {}: range not satisfiable", f.name));
      return false;
    }
    if ((code == 401 || code == 403) && f.refused) {
      failure = ModelError::backend(f.refused(code));
      f.give_up = true;
      return false;
    }
    failure = ModelError::backend(fmt::format("download failed: {}: HTTP {} from {}", f.name, code, f.url));
    return false;
  }

  static size_t on_header(char* data, size_t size, size_t n, void* self) {
    auto& a = static_cast<Attempt&>(*static_cast<Exchange*>(self));
    const size_t len = size * n;
    std::string_view line(data, len);
    if (line.substr(0, 5) == "HTTP/")
      a.content_range.reset();
    else if (iequals_prefix(line, "content-range:"))
      a.content_range = std::string(trim(line.substr(14)));
    if (a.header_line(line) && !a.judge(a.status())) return 0;
    return len;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* self) {
    auto& a = static_cast<Attempt&>(*static_cast<Exchange*>(self));
    FileFetch& f = a.f;
    const size_t len = size * n;
    a.last_bytes = std::chrono::steady_clock::now();
    if (!a.final_headers) return len;  // the body of a redirect being followed
    if (f.cancel->load()) {
      a.cancelled = true;
      return 0;
    }
    const uint64_t present = f.have + a.handed + a.piece.size();
    if (present >= f.size) return 0;  // the rest is beyond the catalogue size
    // libcurl hands over one TLS record at a time; writing, hashing and
    // reporting in pieces of up to 256 KiB keeps system calls and progress
    // messages few.
    const size_t keep = size_t(std::min<uint64_t>(len, f.size - present));
    a.piece.insert(a.piece.end(), data, data + keep);
    if (a.piece.size() >= PIECE || present + keep >= f.size) {
      if (!a.flush()) return 0;
      a.last_bytes = std::chrono::steady_clock::now();  // a slow disk is no stalled server
    }
    return keep == len ? len : 0;
  }

  // Hands the gathered bytes to the writer; false once a write has failed.
  bool flush() {
    if (piece.empty()) return true;
    if (!writer) {
      // Nothing may be thrown back into libcurl.
      try {
        writer.emplace(f.fd, f.have, f.sha);
      } catch (const std::system_error& e) {
        failure = io_error(e.code());
        return false;
      }
    }
    const size_t n = piece.size();
    if (!writer->push(piece)) {
      piece.clear();
      failure = io_error(writer->drain());
      return false;
    }
    handed += n;
    // Reported as received: the writer is at most two pieces behind, and
    // finish() waits for it before anything relies on the count.
    f.report(f.have + handed);
    return true;
  }

  // Ends the body: what arrived is on disk and hashed, also after a cancel
  // or a failure, and `f.have` counts it.
  void finish() {
    if (!failure) flush();
    if (!writer) return;
    if (const int e = writer->drain(); e && !failure) failure = io_error(e);
    const uint64_t written = writer->written();
    writer.reset();
    f.have += written;
    if (written != handed) f.report();  // a write failed: back to what is on disk
  }
};

// A request whose body is kept in memory: the hub's listing.
struct TextExchange : Exchange {
  using Exchange::Exchange;
  std::string body;
  bool too_large = false;

  static size_t on_header(char* data, size_t size, size_t n, void* self) {
    static_cast<Exchange*>(self)->header_line(std::string_view(data, size * n));
    return size * n;
  }
  static size_t on_body(char* data, size_t size, size_t n, void* self) {
    auto& a = static_cast<TextExchange&>(*static_cast<Exchange*>(self));
    const size_t len = size * n;
    a.last_bytes = std::chrono::steady_clock::now();
    if (!a.final_headers) return len;
    if (a.cancel.load()) {
      a.cancelled = true;
      return 0;
    }
    if (a.body.size() + len > LISTING_LIMIT) {
      a.too_large = true;
      return 0;
    }
    a.body.append(data, len);
    return len;
  }
};

// The client settings shared by every request of one call.
CurlHandle make_client(const ConnectionSettings& s, curl_slist** connect_to, char* errbuf) {
  const CurlApi& api = curl_lib();
  static std::once_flag once;
  std::call_once(once, [&api] { api.curl_global_init(CURL_GLOBAL_DEFAULT); });
  CurlHandle h(api.curl_easy_init());
  if (!h) return h;
  CURL* c = h.get();
  api.curl_easy_setopt(c, CURLOPT_USERAGENT, USER_AGENT);
  api.curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  api.curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Every request and every redirect stays on HTTPS.
  api.curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  api.curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  api.curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 20000L);
  api.curl_easy_setopt(c, CURLOPT_BUFFERSIZE, long(PIECE));
  api.curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api.curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  api.curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  api.curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  api.curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (s.ca_file) api.curl_easy_setopt(c, CURLOPT_CAINFO, s.ca_file->c_str());
  for (const std::string& m : s.connect_to) *connect_to = api.curl_slist_append(*connect_to, m.c_str());
  if (*connect_to) api.curl_easy_setopt(c, CURLOPT_CONNECT_TO, *connect_to);
  api.curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Exchange::on_tick);
  return h;
}

// One request for the rest of the file; success once `have` reaches the size.
Result<void, ModelError> request_once(CURL* c, char* errbuf, FileFetch& f, const ConnectionSettings& s) {
  const CurlApi& api = curl_lib();
  Attempt a(f, s, c);
  errbuf[0] = '\0';
  const std::string range = fmt::format("{}-", f.have);
  a.aim(f.url, &Attempt::on_header, &Attempt::on_body);
  api.curl_easy_setopt(c, CURLOPT_RANGE, f.have > 0 ? range.c_str() : nullptr);
  const CURLcode rc = api.curl_easy_perform(c);
  a.finish();
  // A file that is complete is kept, even when a cancel came with its last bytes.
  if (f.have >= f.size && !a.failure) return {};
  if (a.cancelled) return Err(cancellation_error());
  if (a.failure) return Err(*a.failure);
  if (a.stalled)
    return Err(ModelError::backend(fmt::format("download failed: {}: no data for {} seconds at byte {} of {}", f.name,
                                               s.stall_limit.count(), f.have, f.size)));
  if (a.final_headers && (rc == CURLE_OK || rc == CURLE_PARTIAL_FILE))
    return Err(ModelError::backend(
        fmt::format("download failed: {}: connection closed at byte {} of {}", f.name, f.have, f.size)));
  return Err(a.ended(rc, errbuf));
}

void wait_between(const ConnectionSettings& s, std::chrono::milliseconds d, const std::atomic<bool>& cancel) {
  if (s.wait) return s.wait(d);
  const auto until = std::chrono::steady_clock::now() + d;
  while (!cancel.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

struct Call {
  const ModelCatalogEntry& entry;
  fs::path folder;
  const std::atomic<bool>& cancel;
  const ProgressFn& progress;
  const ConnectionSettings& settings;
  CURL* curl = nullptr;
  char* errbuf = nullptr;
  std::string hub;  // the hub's address, without a trailing slash
};

// One download of an entry: its catalogue name and size, where it comes
// from and the digest it must have.
struct Wanted {
  ModelFile file;
  std::string url;
  std::string digest;
  DigestKind kind = DigestKind::Sha256;
  std::function<std::string(long status)> refused;  // see FileFetch
};

Result<void, ModelError> fetch_file(Call& call, const Wanted& wanted, uint64_t done_before) {
  const ModelFile& file = wanted.file;
  const uint64_t entry_total = call.entry.download_size();
  const fs::path final_path = call.folder / std::string(file.name);
  std::error_code ec;
  const auto st = fs::status(final_path, ec);
  if (!ec && fs::exists(st)) {
    const uint64_t len = fs::is_regular_file(st) ? fs::file_size(final_path, ec) : UINT64_MAX;
    if (!ec && len == file.size) {
      if (call.progress)
        call.progress(
            DownloadProgress{std::string(file.name), file.size, file.size, done_before + file.size, entry_total});
      return {};
    }
    fs::remove(final_path, ec);
    if (ec) return Err(io_error(ec));
  }

  const fs::path part = part_path(final_path);
  Fd fd(::open(part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (fd.fd < 0) return Err(io_error(errno));
  struct stat sb {};
  if (::fstat(fd.fd, &sb) != 0) return Err(io_error(errno));
  uint64_t len = uint64_t(sb.st_size);
  if (len > file.size) {
    if (::ftruncate(fd.fd, 0) != 0) return Err(io_error(errno));
    len = 0;
  }

  FileFetch f;
  f.name = std::string(file.name);
  f.url = wanted.url;
  f.refused = wanted.refused;
  f.sha.start(wanted.kind, file.size);
  f.size = file.size;
  f.done_before = done_before;
  f.entry_total = entry_total;
  f.fd = fd.fd;
  f.progress = &call.progress;
  f.cancel = &call.cancel;

  // Rebuild the digest state from what an earlier run left.
  if (::lseek(fd.fd, 0, SEEK_SET) < 0) return Err(io_error(errno));
  std::vector<char> buf(PIECE);
  while (f.have < len) {
    if (call.cancel.load()) return Err(cancellation_error());
    const ssize_t r = ::read(fd.fd, buf.data(), size_t(std::min<uint64_t>(PIECE, len - f.have)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Err(io_error(errno));
    }
    if (r == 0) return Err(ModelError::io("unexpected end of file", ModelError::IoKind::UnexpectedEof));
    f.sha.update(buf.data(), size_t(r));
    f.have += uint64_t(r);
  }
  buf = {};
  f.report();

  int requests = 0;
  while (f.have < f.size) {
    if (call.cancel.load()) return Err(cancellation_error());
    ++requests;
    auto got = request_once(call.curl, call.errbuf, f, call.settings);
    if (got) continue;
    ModelError err = std::move(got).error();
    if (is_cancellation(err) || f.give_up || requests >= MAX_REQUESTS) return Err(std::move(err));
    log::get("brindlemark::inference::download")->warn("{}: {}; resuming at byte {}", f.name, err.display(), f.have);
    wait_between(call.settings, std::chrono::milliseconds(500 * requests), call.cancel);
  }

  if (::fsync(fd.fd) != 0) return Err(io_error(errno));
  fd.close();
  const std::string got = f.sha.hex();
  if (got != wanted.digest) {
    fs::remove(part, ec);
    return Err(verification_error(file.name, got, wanted.digest, wanted.kind));
  }
  fs::rename(part, final_path, ec);
  if (ec) return Err(io_error(ec));
  if (int e = fsync_folder(call.folder)) return Err(io_error(e));
  return {};
}

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* z) const { zip_fclose(z); }
};

// The first member, in central-directory order, whose last path component
// is `name`; none when the archive has no such member.
std::optional<zip_uint64_t> find_member(zip_t* z, std::string_view name) {
  const zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* member = zip_get_name(z, zip_uint64_t(i), ZIP_FL_ENC_GUESS);
    if (!member) continue;
    std::string_view m(member);
    if (const size_t slash = m.rfind('/'); slash != std::string_view::npos) m.remove_prefix(slash + 1);
    if (m == name) return zip_uint64_t(i);
  }
  return std::nullopt;
}

Result<void, ModelError> unpack_library(Call& call, const ModelFile& lib) {
  const fs::path final_path = call.folder / std::string(lib.name);
  std::error_code ec;
  if (fs::is_regular_file(final_path, ec) && fs::file_size(final_path, ec) == lib.size && !ec) return {};

  for (const ModelFile& archive : call.entry.files()) {
    const fs::path apath = call.folder / std::string(archive.name);
    const int afd = ::open(apath.c_str(), O_RDONLY | O_CLOEXEC);
    if (afd < 0) return Err(io_error(errno));
    int zerr = 0;
    std::unique_ptr<zip_t, ZipCloser> z(zip_fdopen(afd, ZIP_RDONLY, &zerr));
    if (!z) {
      ::close(afd);
      zip_error_t e;
      zip_error_init_with_code(&e, zerr);
      ModelError err = unpack_error(zip_error_strerror(&e));
      zip_error_fini(&e);
      return Err(std::move(err));
    }
    const std::optional<zip_uint64_t> index = find_member(z.get(), lib.name);
    if (!index) continue;

    std::unique_ptr<zip_file_t, ZipFileCloser> member(zip_fopen_index(z.get(), *index, 0));
    if (!member) return Err(unpack_error(zip_strerror(z.get())));
    const fs::path part = part_path(final_path);
    Fd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (out.fd < 0) return Err(io_error(errno));
    auto drop = [&] {
      out.close();
      std::error_code ignored;
      fs::remove(part, ignored);
    };
    Hasher sha;
    uint64_t written = 0;
    std::vector<char> buf(PIECE);
    for (;;) {
      if (call.cancel.load()) {
        drop();
        return Err(cancellation_error());
      }
      const zip_int64_t r = zip_fread(member.get(), buf.data(), buf.size());
      if (r < 0) {
        ModelError err = ModelError::io(zip_file_strerror(member.get()));
        drop();
        return Err(std::move(err));
      }
      if (r == 0) break;
      // A member longer than the catalogue says is refused as soon as it
      // passes the size, not after it has filled the disk.
      if (written + uint64_t(r) > lib.size) {
        written += uint64_t(r);
        break;
      }
      if (int e = write_all(out.fd, buf.data(), size_t(r))) {
        drop();
        return Err(io_error(e));
      }
      sha.update(buf.data(), size_t(r));
      written += uint64_t(r);
      if (call.settings.unpacked) call.settings.unpacked(lib.name, written);
    }
    if (written == lib.size && ::fsync(out.fd) != 0) {
      const int e = errno;
      drop();
      return Err(io_error(e));
    }
    out.close();
    const std::string got = sha.hex();
    if (written != lib.size || got != lib.sha256) {
      fs::remove(part, ec);
      return Err(verification_error(lib.name, got, lib.sha256));
    }
    fs::rename(part, final_path, ec);
    if (ec) return Err(io_error(ec));
    if (int e = fsync_folder(call.folder)) return Err(io_error(e));
    return {};
  }
  return Err(ModelError::backend(fmt::format("unpacking failed: {} is not in the download", lib.name)));
}

bool complete_by_size(const fs::path& p, uint64_t size) {
  std::error_code ec;
  const auto st = fs::status(p, ec);
  return !ec && fs::is_regular_file(st) && fs::file_size(p, ec) == size && !ec;
}

bool is_hex(std::string_view s, size_t length) {
  if (s.size() != length) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// "a, b and c".
std::string and_list(const std::vector<std::string_view>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

// The files a user puts in by hand: the ones the installed check looks for.
std::string needed_files(const ModelCatalogEntry& entry) {
  std::vector<std::string_view> names;
  if (entry.extract_files.empty()) {
    for (const ModelFile& f : entry.files()) names.push_back(f.name);
  } else {
    for (const ModelFile& f : entry.extract_files) names.push_back(f.name);
  }
  return and_list(names);
}

// How a user gets an entry without this download.
std::string by_hand(const ModelCatalogEntry& entry, const fs::path& folder) {
  return fmt::format("put {} into {} yourself", needed_files(entry), folder.string());
}

std::string hub_page(const Call& call) { return call.hub + "/" + std::string(*call.entry.hub_repo); }

// A hub repository that answers 401 or 403 wants its terms accepted by a
// signed-in user first; the program holds no hub account.
std::string gated_text(const Call& call, long status) {
  return fmt::format(
      "{} is gated on the model hub: it answered {} because its makers want each user to sign in and accept their "
      "terms first, and Brindlemark has no hub account. To use it, accept the terms at {}, download {} there and put "
      "{} into {}.",
      call.entry.display_name, status, hub_page(call), needed_files(call.entry),
      call.entry.files().size() == 1 ? "it" : "them", call.folder.string());
}

// What a hub file must be, as the listing gave it.
struct PinnedFile {
  uint64_t size = 0;
  DigestKind kind = DigestKind::Sha256;
  std::string digest;
};
struct Pin {
  std::string commit;
  std::map<std::string, PinnedFile, std::less<>> files;
};

// The files whose digest the catalogue leaves to the pin.
std::vector<ModelFile> unpinned_files(const ModelCatalogEntry& entry) {
  std::vector<ModelFile> out;
  for (const ModelFile& f : entry.files())
    if (f.sha256.empty()) out.push_back(f);
  return out;
}

// A pin that still fits the entry: the catalogue's revision when it has
// one, and every file it leaves open with its catalogue size.
bool pin_fits(const Pin& pin, const ModelCatalogEntry& entry) {
  if (!is_hex(pin.commit, 40)) return false;
  if (entry.revision && !entry.revision->empty() && pin.commit != *entry.revision) return false;
  for (const ModelFile& f : unpinned_files(entry)) {
    auto it = pin.files.find(f.name);
    if (it == pin.files.end() || it->second.size != f.size) return false;
    if (!is_hex(it->second.digest, it->second.kind == DigestKind::Sha256 ? 64 : 40)) return false;
  }
  return true;
}

std::string pin_json(const Pin& pin, std::string_view repo) {
  nlohmann::json files = nlohmann::json::object();
  for (const auto& [name, f] : pin.files)
    files[name] = {{"size", f.size}, {f.kind == DigestKind::Sha256 ? "sha256" : "git_blob", f.digest}};
  return nlohmann::json{{"repo", repo}, {"commit", pin.commit}, {"files", files}}.dump(2) + "\n";
}

// The pin an earlier call wrote, when it still fits the entry; a damaged
// or outdated one counts as none and is replaced.
// A string field of a JSON object, or "" when it is missing or not a
// string: value() throws on a field of another type.
std::string string_field(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<Pin> read_pin(const fs::path& file, const ModelCatalogEntry& entry) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (ssize_t r; (r = ::read(fd.fd, buf, sizeof buf)) != 0;) {
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || text.size() > LISTING_LIMIT) return std::nullopt;
    text.append(buf, size_t(r));
  }
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object() || string_field(j, "repo") != *entry.hub_repo) return std::nullopt;
  Pin pin;
  pin.commit = string_field(j, "commit");
  const auto files = j.find("files");
  if (files == j.end() || !files->is_object()) return std::nullopt;
  for (const auto& [name, f] : files->items()) {
    if (!f.is_object() || !f.contains("size") || !f["size"].is_number_unsigned()) return std::nullopt;
    PinnedFile p;
    p.size = f["size"].get<uint64_t>();
    if (f.contains("sha256") && f["sha256"].is_string()) {
      p.digest = f["sha256"].get<std::string>();
    } else if (f.contains("git_blob") && f["git_blob"].is_string()) {
      p.kind = DigestKind::GitBlob;
      p.digest = f["git_blob"].get<std::string>();
    }
    pin.files[name] = std::move(p);
  }
  if (!pin_fits(pin, entry)) return std::nullopt;
  return pin;
}

// The hub's answer to one request for its listing.
struct Reply {
  long status = 0;
  std::string body;
  bool too_large = false;
};

// One request for the hub's listing: its answer, or the error of a request
// that got none.
Result<Reply, ModelError> request_text(Call& call, const std::string& url) {
  const CurlApi& api = curl_lib();
  TextExchange a(call.settings, call.cancel, call.curl);
  call.errbuf[0] = '\0';
  a.aim(url, &TextExchange::on_header, &TextExchange::on_body);
  api.curl_easy_setopt(call.curl, CURLOPT_RANGE, nullptr);
  const CURLcode rc = api.curl_easy_perform(call.curl);
  if (a.cancelled) return Err(cancellation_error());
  if (a.too_large) return Reply{a.status(), {}, true};
  if (a.final_headers && rc == CURLE_OK) return Reply{a.status(), std::move(a.body)};
  if (a.stalled)
    return Err(ModelError::backend(fmt::format("download failed: the model hub's listing of {}: no data for {} seconds",
                                               *call.entry.hub_repo, call.settings.stall_limit.count())));
  return Err(a.ended(rc, call.errbuf));
}

// Asks the hub for the repository's listing at the revision, with the
// retries a file gets; the refusals that asking again cannot change end at
// once.
Result<Pin, ModelError> ask_listing(Call& call, const fs::path& models_dir) {
  const ModelCatalogEntry& e = call.entry;
  const std::string repo(*e.hub_repo);
  const std::string revision = e.revision && !e.revision->empty() ? std::string(*e.revision) : "main";
  const std::string url = fmt::format("{}/api/models/{}/revision/{}?blobs=true", call.hub, repo, revision);
  std::string body;
  for (int requests = 1;; ++requests) {
    if (call.cancel.load()) return Err(cancellation_error());
    auto got = request_text(call, url);
    std::optional<ModelError> err;
    if (!got) {
      if (is_cancellation(got.error())) return Err(std::move(got).error());
      err = std::move(got).error();
    } else if (got->too_large) {
      return Err(ModelError::backend(fmt::format(
          "The model hub's listing of {} is larger than {} bytes, far more than a listing takes, so nothing was "
          "downloaded.",
          repo, LISTING_LIMIT)));
    } else if (got->status == 200) {
      body = std::move(got->body);
      break;
    } else if (got->status == 401 || got->status == 403) {
      return Err(ModelError::backend(gated_text(call, got->status)));
    } else if (got->status == 404) {
      return Err(ModelError::backend(
          fmt::format("The model hub has no {} at revision {} (HTTP 404 from {}), so {} can't be downloaded. To use "
                      "it, {}.",
                      repo, revision, url, e.display_name, by_hand(e, e.dir(models_dir)))));
    } else {
      err = ModelError::backend(
          fmt::format("download failed: the model hub's listing of {}: HTTP {} from {}", repo, got->status, url));
    }
    if (requests >= MAX_REQUESTS) return Err(std::move(*err));
    log::get("brindlemark::inference::download")->warn("listing of {}: {}; asking again", repo, err->display());
    wait_between(call.settings, std::chrono::milliseconds(500 * requests), call.cancel);
  }

  auto unreadable = [&](std::string_view why) {
    return Err(ModelError::backend(
        fmt::format("The model hub's listing of {} can't be used ({}), so nothing was downloaded.", repo, why)));
  };
  const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return unreadable("it is not the hub's JSON");
  const auto sha = j.find("sha");
  if (sha == j.end() || !sha->is_string() || !is_hex(sha->get<std::string>(), 40))
    return unreadable("it names no 40-character commit");
  const auto siblings = j.find("siblings");
  if (siblings == j.end() || !siblings->is_array()) return unreadable("it lists no files");

  Pin pin;
  // The catalogue's revision wins over the commit the hub names for it.
  pin.commit = e.revision && !e.revision->empty() ? std::string(*e.revision) : sha->get<std::string>();
  for (const ModelFile& f : unpinned_files(e)) {
    const nlohmann::json* listed = nullptr;
    for (const nlohmann::json& s : *siblings)
      if (s.is_object() && string_field(s, "rfilename") == f.name) listed = &s;
    if (!listed)
      return Err(ModelError::backend(
          fmt::format("{} is not in the model hub's listing of {} at {}: the hub's copy may have changed since this "
                      "build was made, so nothing was downloaded.",
                      f.name, repo, revision)));
    PinnedFile p;
    const nlohmann::json* lfs = listed->contains("lfs") && (*listed)["lfs"].is_object() ? &(*listed)["lfs"] : nullptr;
    if (listed->contains("size") && (*listed)["size"].is_number_unsigned())
      p.size = (*listed)["size"].get<uint64_t>();
    else if (lfs && lfs->contains("size") && (*lfs)["size"].is_number_unsigned())
      p.size = (*lfs)["size"].get<uint64_t>();
    else
      return unreadable(fmt::format("it gives no size for {}", f.name));
    if (p.size != f.size)
      return Err(ModelError::backend(fmt::format(
          "The model hub lists {} of {} with {} bytes, but this build expects {} bytes: the hub's copy may have "
          "changed since this build was made, so nothing was downloaded.",
          f.name, repo, p.size, f.size)));
    if (lfs && lfs->contains("sha256") && (*lfs)["sha256"].is_string()) {
      p.digest = (*lfs)["sha256"].get<std::string>();
    } else if (listed->contains("blobId") && (*listed)["blobId"].is_string()) {
      p.kind = DigestKind::GitBlob;
      p.digest = (*listed)["blobId"].get<std::string>();
    }
    if (!is_hex(p.digest, p.kind == DigestKind::Sha256 ? 64 : 40))
      return unreadable(fmt::format("it gives no checksum for {}", f.name));
    pin.files[std::string(f.name)] = std::move(p);
  }
  return pin;
}

// What each download of the entry must be: the catalogue's values, with
// the pin filling in what the catalogue leaves open.
std::vector<Wanted> wanted_files(const Call& call, const std::optional<Pin>& pin) {
  const ModelCatalogEntry& e = call.entry;
  std::vector<Wanted> out;
  for (const ModelFile& f : e.files()) {
    Wanted w{f, e.file_url(f.name), std::string(f.sha256), DigestKind::Sha256, {}};
    if (e.hub_repo) {
      const std::string commit = e.revision && !e.revision->empty() ? std::string(*e.revision)
                                 : pin                              ? pin->commit
                                                                    : std::string();
      w.url = fmt::format("{}/resolve/{}/{}", hub_page(call), commit, f.name);
      w.refused = [&call](long status) { return gated_text(call, status); };
      if (w.digest.empty() && pin)
        if (auto it = pin->files.find(f.name); it != pin->files.end()) {
          w.digest = it->second.digest;
          w.kind = it->second.kind;
        }
    }
    out.push_back(std::move(w));
  }
  return out;
}

}  // namespace

Result<void, ModelError> download_entry(const ModelCatalogEntry& entry, const fs::path& models_dir,
                                        const std::atomic<bool>& cancel, const ProgressFn& progress,
                                        const ConnectionSettings& settings) {
  const fs::path folder = entry.dir(models_dir);
  std::error_code ec;

  if (!entry.extract_files.empty() && entry.is_installed(models_dir)) {
    if (progress)
      progress(DownloadProgress{std::string(entry.primary_file), entry.primary_size, entry.primary_size,
                                entry.download_size(), entry.download_size()});
    return {};
  }

  const std::vector<ModelFile> files = entry.files();
  bool complete = true;
  for (const ModelFile& f : files) complete = complete && complete_by_size(folder / std::string(f.name), f.size);
  const bool hub = entry.hub_repo.has_value();
  if (hub && entry.hub_repo->empty() && !complete)
    return Err(ModelError::backend(
        fmt::format("{} has no download source in this build. To use it, get its files elsewhere and {}.",
                    entry.display_name, by_hand(entry, folder))));
  // A vendor file without a known digest could never be verified: refuse
  // it before fetching gigabytes that would then be thrown away.
  auto unknown = [&] {
    return Err(ModelError::backend(
        fmt::format("No checksum for {} is known in this build, so it can't be downloaded and checked. To use it, {}.",
                    entry.display_name, by_hand(entry, folder))));
  };
  if (!hub) {
    for (const ModelFile& f : files)
      if (f.sha256.empty() && !complete_by_size(folder / std::string(f.name), f.size)) return unknown();
    for (const ModelFile& f : entry.extract_files)
      if (f.sha256.empty() && !complete_by_size(folder / std::string(f.name), f.size)) return unknown();
  }
  std::string hub_base(HUB_ADDRESS);
  if (settings.hub_base) {
    if (settings.hub_base->rfind("https://", 0) != 0)
      return Err(
          ModelError::backend(fmt::format("the model hub address {} is not an https address", *settings.hub_base)));
    hub_base = *settings.hub_base;
  }

  if (!curl_api()) return Err(ModelError::backend("download failed: " + curl_load_error()));
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* connect_to = nullptr;
  CurlHandle client = make_client(settings, &connect_to, errbuf);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> connect_to_owner(connect_to,
                                                                               curl_lib().curl_slist_free_all);
  if (!client) return Err(ModelError::backend("download failed: the HTTP client could not be set up"));
  Call call{entry, folder, cancel, progress, settings, client.get(), errbuf, hub_base};

  // The listing is asked once, before anything is written, and only when a
  // file still to fetch needs what the catalogue leaves open.
  std::optional<Pin> pin;
  const bool open_values = hub && ((entry.revision && entry.revision->empty()) || !unpinned_files(entry).empty());
  if (open_values && !complete) {
    pin = read_pin(pin_path(entry, models_dir), entry);
    if (!pin) {
      auto asked = ask_listing(call, models_dir);
      if (!asked) return Err(std::move(asked).error());
      fs::create_directories(folder, ec);
      if (ec) return Err(io_error(ec));
      if (auto saved = replace_file(pin_path(entry, models_dir), pin_json(*asked, *entry.hub_repo)); !saved)
        return Err(ModelError::io(saved.error()));
      pin = std::move(*asked);
    }
  }

  fs::create_directories(folder, ec);
  if (ec) return Err(io_error(ec));

  uint64_t done_before = 0;
  for (const Wanted& w : wanted_files(call, pin)) {
    auto got = fetch_file(call, w, done_before);
    if (!got) return got;
    done_before += w.file.size;
  }

  if (entry.extract_files.empty()) return {};
  for (const ModelFile& lib : entry.extract_files) {
    auto got = unpack_library(call, lib);
    if (!got) return got;
  }
  for (const ModelFile& archive : files) fs::remove(folder / std::string(archive.name), ec);
  return {};
}

void report_progress(const ProgressFn& progress, std::string_view file_name, uint64_t file_total, uint64_t done_before,
                     uint64_t entry_total) {
  if (progress) progress(DownloadProgress{std::string(file_name), 0, file_total, done_before, entry_total});
}

fs::path part_path(const fs::path& path) {
  fs::path p = path;
  p += ".part";
  return p;
}

std::string hex_digest(const std::array<unsigned char, 32>& digest) { return hex_of(digest.data(), digest.size()); }

fs::path pin_path(const ModelCatalogEntry& entry, const fs::path& models_dir) {
  return entry.dir(models_dir) / PIN_FILE;
}

ModelError unpack_error(std::string_view reader_description) {
  return ModelError::backend(fmt::format("unpacking failed: {}", reader_description));
}

ModelError cancellation_error() { return ModelError::io("download cancelled", ModelError::IoKind::Interrupted); }

bool is_cancellation(const ModelError& error) {
  return error.kind == ModelError::Kind::Io && error.io_kind == ModelError::IoKind::Interrupted;
}

}  // namespace brindlemark::download
