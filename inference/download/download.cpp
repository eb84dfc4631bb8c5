#include "inference/download/download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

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

class Sha256 {
 public:
  Sha256() { reset(); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void reset() {
    if (!ctx_) ctx_ = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
  }
  void update(const void* data, size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  std::string hex() {
    std::array<unsigned char, 32> d{};
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_, d.data(), &len);
    return hex_digest(d);
  }

 private:
  EVP_MD_CTX* ctx_ = nullptr;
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

ModelError verification_error(std::string_view name, const std::string& got, std::string_view expected) {
  return ModelError::backend(fmt::format("{} failed verification: SHA-256 {}, expected {}", name, got, expected));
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
  Sha256 sha;
  const ProgressFn* progress = nullptr;
  const std::atomic<bool>* cancel = nullptr;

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
  PieceWriter(int fd, uint64_t offset, Sha256& sha) : fd_(fd), offset_(offset), sha_(sha) {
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
  Sha256& sha_;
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

// One request and its response. libcurl pushes the response through the
// callbacks; they judge the status once the final headers are in, and keep
// the verdict here for the attempt's result.
struct Attempt {
  Attempt(FileFetch& file, const ConnectionSettings& s, CURL* c) : f(file), settings(s), curl(c) {
    piece.reserve(PIECE + CURL_MAX_WRITE_SIZE);
  }
  FileFetch& f;
  const ConnectionSettings& settings;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_bytes = started;
  CURL* curl;
  // The response whose headers are arriving.
  std::optional<std::string> content_range;
  bool location = false;
  bool final_headers = false;
  // Verdicts.
  bool cancelled = false;
  bool header_timeout = false;
  bool stalled = false;
  std::optional<ModelError> failure;
  // Body bytes: `f.have` stays as it was until finish(); `handed` were
  // given to the writer, `piece` is still gathering.
  std::vector<char> piece;
  uint64_t handed = 0;
  std::optional<PieceWriter> writer;

  long status() const {
    long code = 0;
    curl_lib().curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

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
    failure = ModelError::backend(fmt::format("download failed: {}: HTTP {} from {}", f.name, code, f.url));
    return false;
  }

  static size_t on_header(char* data, size_t size, size_t n, void* self) {
    auto& a = *static_cast<Attempt*>(self);
    const size_t len = size * n;
    a.last_bytes = std::chrono::steady_clock::now();
    std::string_view line(data, len);
    if (line.substr(0, 5) == "HTTP/") {
      a.content_range.reset();
      a.location = false;
    } else if (trim(line).empty()) {
      const long code = a.status();
      if (code < 200 || (code >= 300 && code < 400 && a.location)) return len;  // more responses follow
      a.final_headers = true;
      if (!a.judge(code)) return 0;
    } else if (iequals_prefix(line, "content-range:")) {
      a.content_range = std::string(trim(line.substr(14)));
    } else if (iequals_prefix(line, "location:")) {
      a.location = true;
    }
    return len;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* self) {
    auto& a = *static_cast<Attempt*>(self);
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

  static int on_tick(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& a = *static_cast<Attempt*>(self);
    if (a.f.cancel->load()) {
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
  api.curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Attempt::on_header);
  api.curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Attempt::on_body);
  api.curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Attempt::on_tick);
  return h;
}

// One request for the rest of the file; success once `have` reaches the size.
Result<void, ModelError> request_once(CURL* c, char* errbuf, FileFetch& f, const ConnectionSettings& s) {
  const CurlApi& api = curl_lib();
  Attempt a(f, s, c);
  errbuf[0] = '\0';
  const std::string range = fmt::format("{}-", f.have);
  api.curl_easy_setopt(c, CURLOPT_URL, f.url.c_str());
  api.curl_easy_setopt(c, CURLOPT_RANGE, f.have > 0 ? range.c_str() : nullptr);
  api.curl_easy_setopt(c, CURLOPT_HEADERDATA, &a);
  api.curl_easy_setopt(c, CURLOPT_WRITEDATA, &a);
  api.curl_easy_setopt(c, CURLOPT_XFERINFODATA, &a);
  const CURLcode rc = api.curl_easy_perform(c);
  a.finish();
  // A file that is complete is kept, even when a cancel came with its last bytes.
  if (f.have >= f.size && !a.failure) return {};
  if (a.cancelled) return Err(cancellation_error());
  if (a.failure) return Err(*a.failure);
  if (a.header_timeout)
    return Err(ModelError::backend(
        fmt::format("download failed: no response headers within {} seconds", s.header_limit.count())));
  if (a.stalled)
    return Err(ModelError::backend(fmt::format("download failed: {}: no data for {} seconds at byte {} of {}", f.name,
                                               s.stall_limit.count(), f.have, f.size)));
  const std::string why = errbuf[0] ? std::string(errbuf) : std::string(api.curl_easy_strerror(rc));
  if (!a.final_headers) return Err(ModelError::backend("download failed: " + why));
  if (rc == CURLE_OK || rc == CURLE_PARTIAL_FILE)
    return Err(ModelError::backend(
        fmt::format("download failed: {}: connection closed at byte {} of {}", f.name, f.have, f.size)));
  return Err(ModelError::backend("download failed: " + why));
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
};

Result<void, ModelError> fetch_file(Call& call, const ModelFile& file, uint64_t done_before) {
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
  f.url = call.entry.file_url(file.name);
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
    if (is_cancellation(err) || requests >= MAX_REQUESTS) return Err(std::move(err));
    log::get("brindlemark::inference::download")->warn("{}: {}; resuming at byte {}", f.name, err.display(), f.have);
    wait_between(call.settings, std::chrono::milliseconds(500 * requests), call.cancel);
  }

  if (::fsync(fd.fd) != 0) return Err(io_error(errno));
  fd.close();
  const std::string got = f.sha.hex();
  if (got != file.sha256) {
    fs::remove(part, ec);
    return Err(verification_error(file.name, got, file.sha256));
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
    Sha256 sha;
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

  // A file without a known digest could never be verified: refuse it
  // before fetching gigabytes that would then be thrown away.
  const std::vector<ModelFile> files = entry.files();
  auto unknown = [](const ModelFile& f) {
    return ModelError::backend(
        fmt::format("no SHA-256 digest is known for {}, so it can't be downloaded and checked; this build's model "
                    "catalogue is incomplete",
                    f.name));
  };
  for (const ModelFile& f : files)
    if (f.sha256.empty() && !complete_by_size(folder / std::string(f.name), f.size)) return Err(unknown(f));
  for (const ModelFile& f : entry.extract_files)
    if (f.sha256.empty() && !complete_by_size(folder / std::string(f.name), f.size)) return Err(unknown(f));

  fs::create_directories(folder, ec);
  if (ec) return Err(io_error(ec));

  if (!curl_api()) return Err(ModelError::backend("download failed: " + curl_load_error()));
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* connect_to = nullptr;
  CurlHandle client = make_client(settings, &connect_to, errbuf);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> connect_to_owner(connect_to,
                                                                               curl_lib().curl_slist_free_all);
  if (!client) return Err(ModelError::backend("download failed: the HTTP client could not be set up"));
  Call call{entry, folder, cancel, progress, settings, client.get(), errbuf};

  uint64_t done_before = 0;
  for (const ModelFile& f : files) {
    auto got = fetch_file(call, f, done_before);
    if (!got) return got;
    done_before += f.size;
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

std::string hex_digest(const std::array<unsigned char, 32>& digest) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : digest) {
    out.push_back(HEX[b >> 4]);
    out.push_back(HEX[b & 15]);
  }
  return out;
}

ModelError unpack_error(std::string_view reader_description) {
  return ModelError::backend(fmt::format("unpacking failed: {}", reader_description));
}

ModelError cancellation_error() { return ModelError::io("download cancelled", ModelError::IoKind::Interrupted); }

bool is_cancellation(const ModelError& error) {
  return error.kind == ModelError::Kind::Io && error.io_kind == ModelError::IoKind::Interrupted;
}

}  // namespace brindlemark::download
