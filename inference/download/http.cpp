#include "inference/download/http.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/decimal.h"
#include "base/unicode.h"
#include "base/version.h"
#include "inference/download/curl_api.h"
#include "inference/download/place.h"
#include "inference/download/retry.h"
#include "inference/download/texts.h"

namespace brindlemark::download {

namespace {

constexpr size_t kPiece = 262144;
constexpr size_t kQueued = 16;
constexpr uint64_t kWriteback = 8 << 20;
// A slow body is written (and its progress shown) at least this often,
// not only once a whole piece has gathered.
constexpr std::chrono::milliseconds kFlushEvery{500};
constexpr long kMaxRedirects = 10;

// Only after HttpClient::open has found the library loaded.
const CurlApi& curl_lib() { return *curl_api(); }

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

// The value of a "Name: value" header line when its name is `name` (lower case, with the colon).
std::optional<std::string> header_value(std::string_view line, std::string_view name) {
  if (!iequals_prefix(line, name)) return std::nullopt;
  return std::string(trim(line.substr(name.size())));
}

// The first byte of a "bytes START-END/TOTAL" Content-Range value.
std::optional<uint64_t> range_start(std::string_view v) {
  if (v.substr(0, 6) != "bytes ") return std::nullopt;
  v.remove_prefix(6);
  const size_t dash = v.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return parse_decimal(v.substr(0, dash));
}

// Whether a Content-Type value names a web page.
bool is_web_page(std::string_view type) {
  type = trim(type.substr(0, type.find(';')));
  return iequals_prefix(type, "text/html") || iequals_prefix(type, "application/xhtml+xml");
}

// The total of a "bytes START-END/TOTAL" or "bytes */TOTAL" value; none
// for "/*" (a length the server does not know).
std::optional<uint64_t> range_total(std::string_view v) {
  const size_t slash = v.rfind('/');
  if (v.substr(0, 6) != "bytes " || slash == std::string_view::npos) return std::nullopt;
  return parse_decimal(trim(v.substr(slash + 1)));
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_lib().curl_easy_cleanup(c); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_lib().curl_slist_free_all(l); }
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
    room_.wait(lock, [this] { return queue_.size() < kQueued || error_ != 0; });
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
    if (done - synced_ < kWriteback) return;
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

}  // namespace

std::string address_of(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const size_t scheme = url.find("://");
  const size_t hosted = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t path = url.find('/', hosted);
  const size_t at = url.substr(0, path).rfind('@');
  if (at == std::string_view::npos || at < hosted) return std::string(url);
  return std::string(url.substr(0, hosted)) + std::string(url.substr(at + 1));
}

std::string host_of(std::string_view url) {
  if (const size_t scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (const size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (!url.empty() && url.front() == '[') return std::string(url.substr(0, url.find(']') + 1));
  return std::string(url.substr(0, url.rfind(':')));
}

Refusal refusal_of(const Answer& answer) {
  if (!answer.from_hub || answer.status < 400) return Refusal::None;
  if (answer.error_code == "GatedRepo") return Refusal::Gated;
  if (answer.error_code == "RepoNotFound") return Refusal::NoRepo;
  if (answer.error_code == "EntryNotFound") return Refusal::NoEntry;
  if (answer.status == 404) return Refusal::NotFound;
  return Refusal::None;
}

NoAnswer no_answer(int curl_code, long os_errno, bool up) {
  switch (curl_code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
      return up ? NoAnswer::NoName : NoAnswer::Offline;
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
      if (os_errno == ECONNREFUSED) return NoAnswer::Refused;
      return up && os_errno != ENETUNREACH ? NoAnswer::NoRoute : NoAnswer::Offline;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return NoAnswer::Tls;
    default:
      return NoAnswer::Other;
  }
}

bool network_up() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return true;  // unknown: don't claim the PC is offline
  bool up = false;
  for (const ifaddrs* i = list; i && !up; i = i->ifa_next) {
    if (!i->ifa_addr || (i->ifa_flags & IFF_LOOPBACK) || !(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_RUNNING))
      continue;
    if (i->ifa_addr->sa_family == AF_INET) up = true;
    if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      up = !IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr);
    }
  }
  ::freeifaddrs(list);
  return up;
}

std::optional<std::chrono::milliseconds> asked_wait(const Answer& answer) {
  if ((answer.status != 429 && answer.status != 503) || !answer.retry_after) return std::nullopt;
  return retry_after_wait(*answer.retry_after, std::chrono::system_clock::now());
}

void PartFile::report(uint64_t done, DownloadPhase phase) const {
  if (refetching && phase == DownloadPhase::Fetching && done < size) phase = DownloadPhase::Refetching;
  if (*progress) (*progress)(DownloadProgress{name, done, size, done_before + done, entry_total, phase});
}

std::optional<ModelError> PartFile::restart() {
  if (::ftruncate(fd, 0) != 0) return io_error(errno);
  if (::lseek(fd, 0, SEEK_SET) < 0) return io_error(errno);
  have = 0;
  sha.reset();
  report_progress(*progress, name, size, done_before, entry_total);
  return std::nullopt;
}

struct HttpClient::State {
  const ConnectionSettings& settings;
  std::string hub;
  CurlHandle curl;
  std::unique_ptr<curl_slist, SlistDeleter> connect_to;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  char errbuf[CURL_ERROR_SIZE] = {};
};

namespace {

// One request and what every request watches: which response is the final
// one (redirects being followed and interim answers come first), the time
// limits and the cancel flag. libcurl pushes the response through the
// callbacks; the verdicts stay here for the request's result.
struct Exchange {
  Exchange(HttpClient::State& s, const std::atomic<bool>& c) : state(s), settings(s.settings), cancel(c) {}
  HttpClient::State& state;
  const ConnectionSettings& settings;
  const std::atomic<bool>& cancel;
  std::string what = "the file";  // what is asked for, as the user knows it
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  bool location = false;    // the response whose headers are arriving redirects
  std::string location_to;  // where the last redirect pointed, as it said
  // The addresses that answered with a redirect, in order: one of them
  // answering again means the redirects go round in a circle.
  std::vector<std::string> redirected_from;
  std::optional<std::string> content_range;
  std::optional<uint64_t> content_length;
  std::optional<std::string> content_type;
  bool final_headers = false;
  Answer answer;  // filled as the headers arrive; complete with final_headers
  // The low-speed rule, a sliding window: the body fails it once the last
  // `stall_limit` brought fewer than `low_speed` bytes a second, measured
  // from the final headers on. A stall or trickle is cut one window after
  // it starts, however fast the bytes before it came. `samples` holds the
  // body bytes received at moments of the server's clock (the steady clock
  // less the time the disk held the body back), the oldest one at or
  // before the window's start first.
  uint64_t received = 0;
  std::deque<std::pair<std::chrono::steady_clock::time_point, uint64_t>> samples;
  std::chrono::steady_clock::duration excused{};
  std::chrono::steady_clock::time_point headers_at{};
  uint64_t slow_got = 0;  // what the window that failed the rule brought

  std::chrono::steady_clock::time_point server_clock() const { return std::chrono::steady_clock::now() - excused; }

  // True when the window that ends now fails the rule.
  bool too_slow_now() {
    const auto now = server_clock();
    if (samples.empty() || now - samples.back().first >= std::chrono::milliseconds(100))
      samples.emplace_back(now, received);
    const auto window = settings.stall_limit;
    if (now - headers_at < window) return false;
    while (samples.size() > 1 && samples[1].first <= now - window) samples.pop_front();
    const uint64_t got = received - samples.front().second;
    if (got >= settings.low_speed * uint64_t(window.count())) return false;
    slow_got = got;
    return true;
  }

  // The host the answer came from, or the one asked when none came.
  std::string host() const { return host_of(final_headers ? answer.where : effective_url()); }
  // Verdicts.
  bool cancelled = false;
  bool header_timeout = false;
  bool stalled = false;
  std::optional<ModelError> failure;
  HttpClient::Trouble trouble = HttpClient::Trouble::Broke;  // what `failure` is

  // False: stops the transfer with `failure`.
  bool fail(HttpClient::Trouble why, ModelError e) {
    trouble = why;
    failure = std::move(e);
    return false;
  }

  long status() const {
    long code = 0;
    curl_lib().curl_easy_getinfo(state.curl.get(), CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
  std::string effective_url() const {
    char* url = nullptr;
    curl_lib().curl_easy_getinfo(state.curl.get(), CURLINFO_EFFECTIVE_URL, &url);
    return url ? std::string(url) : std::string();
  }

  // Takes one header line; true when it ends the final response's headers.
  // A redirect that leads back to an address met before fails the request
  // (`failure`) instead of being followed round again.
  bool header_line(std::string_view line) {
    if (line.substr(0, 5) == "HTTP/") {
      location = false;
      content_range.reset();
      content_length.reset();
      content_type.reset();
      answer = {};
    } else if (trim(line).empty()) {
      const long code = status();
      if (code < 200) return false;  // an interim answer; the real one follows
      if (code >= 300 && code < 400 && location) {
        std::string from = effective_url();
        if (std::find(redirected_from.begin(), redirected_from.end(), from) != redirected_from.end())
          return fail(HttpClient::Trouble::Redirect,
                      ModelError::backend(
                          texts::redirect_loop(host_of(redirected_from.back()), from.substr(0, from.find('?')))));
        redirected_from.push_back(std::move(from));
        return false;
      }
      final_headers = true;
      answer.status = code;
      const std::string url = effective_url();
      answer.from_hub = url.rfind(state.hub + "/", 0) == 0;
      answer.where = address_of(url);
      answer.web_page = (content_type && is_web_page(*content_type)) ||
                        (code >= 200 && code < 300 && answer.from_hub && !answer.error_code.empty());
      if (code == 200)
        answer.served_total = content_length;
      else if (content_range)
        answer.served_total = range_total(*content_range);
      headers_at = server_clock();
      samples.assign(1, {headers_at, received});
      // A coded body is not the bytes the digest and the size speak of:
      // it is refused before any of it is kept, whatever it would decode to.
      if (code >= 200 && code < 300 && !answer.content_coding.empty())
        return fail(HttpClient::Trouble::Compressed,
                    ModelError::backend(texts::compressed(what, host(), answer.content_coding)));
      return true;
    } else if (auto to = header_value(line, "location:")) {
      location = true;
      location_to = std::move(*to);
    } else if (auto v = header_value(line, "content-type:")) {
      content_type = std::move(v);
    } else if (auto v = header_value(line, "content-range:")) {
      content_range = std::move(v);
    } else if (auto v = header_value(line, "content-length:")) {
      content_length = parse_decimal(*v);
    } else if (auto v = header_value(line, "content-encoding:")) {
      if (!unicode::equals_ascii_ci(*v, "identity")) answer.content_coding = std::move(*v);
    } else if (auto v = header_value(line, "x-error-code:")) {
      answer.error_code = std::move(*v);
    } else if (auto v = header_value(line, "retry-after:")) {
      answer.retry_after = std::move(v);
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
    // A server that goes quiet or trickles mid-body would otherwise hold
    // the download until the user cancels; giving up lets the next attempt
    // resume on a new connection, which often comes from a better server.
    if (a.final_headers && a.too_slow_now()) {
      a.stalled = true;
      return 1;
    }
    return 0;
  }

  // The failure of a request the low-speed rule ended: silence, or a trickle.
  HttpClient::Failed too_slow(std::string silent, std::string slow) const {
    if (slow_got == 0) return {ModelError::backend(std::move(silent)), answer, HttpClient::Trouble::Silent};
    return {ModelError::backend(std::move(slow)), answer, HttpClient::Trouble::Slow};
  }

  // Points the client's callbacks at this exchange for `url`.
  void aim(const std::string& url, curl_write_callback on_header, curl_write_callback on_body) {
    const CurlApi& api = curl_lib();
    CURL* c = state.curl.get();
    state.errbuf[0] = '\0';
    api.curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    api.curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    api.curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    api.curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
    api.curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
    api.curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
  }

  // The error of a request that ended without a verdict of its own.
  HttpClient::Failed ended(CURLcode rc) const {
    using Trouble = HttpClient::Trouble;
    auto broke = [&](std::string text) { return HttpClient::Failed{ModelError::backend(std::move(text)), answer}; };
    if (header_timeout)
      return HttpClient::Failed{ModelError::backend(texts::no_headers(host(), long(settings.header_limit.count()))),
                                answer, Trouble::Silent};
    const std::string why =
        state.errbuf[0] ? std::string(state.errbuf) : std::string(curl_lib().curl_easy_strerror(rc));
    if (final_headers) return broke(texts::broke_off(host(), why));
    // Redirects that go on too long or leave HTTPS are the server's doing,
    // not the connection's. Only a redirect can lead to a scheme other
    // than https here: the first address is checked before any request.
    if (rc == CURLE_TOO_MANY_REDIRECTS)
      return HttpClient::Failed{ModelError::backend(texts::too_many_redirects(kMaxRedirects)), answer,
                                Trouble::Redirect};
    if (rc == CURLE_UNSUPPORTED_PROTOCOL) {
      const std::string from = redirected_from.empty() ? effective_url() : redirected_from.back();
      return HttpClient::Failed{ModelError::backend(texts::redirect_not_https(host_of(from), address_of(location_to))),
                                answer, Trouble::Redirect};
    }
    long os_errno = 0;
    curl_lib().curl_easy_getinfo(state.curl.get(), CURLINFO_OS_ERRNO, &os_errno);
    // Looking at the interfaces only where it can change the verdict.
    const bool asks_network = rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY ||
                              rc == CURLE_COULDNT_CONNECT || rc == CURLE_OPERATION_TIMEDOUT;
    const NoAnswer kind = no_answer(int(rc), os_errno, !asks_network || os_errno == ECONNREFUSED || network_up());
    const std::string host = host_of(effective_url());
    std::string text;
    switch (kind) {
      case NoAnswer::Other:
        return broke(texts::request_to_failed(host, why));
      case NoAnswer::Refused:
        text = texts::refused(host, why);
        break;
      case NoAnswer::Tls:
        text = texts::tls_failed(host, why);
        break;
      case NoAnswer::NoName:
        text = texts::no_name(host, why);
        break;
      case NoAnswer::NoRoute:
        text = texts::no_route(host, why);
        break;
      case NoAnswer::Offline:
        text = texts::offline(host, why);
        break;
    }
    return HttpClient::Failed{ModelError::backend(std::move(text)), answer, Trouble::Unreached};
  }
};

// One request for the rest of a file and its response.
struct Attempt : Exchange {
  Attempt(PartFile& file, HttpClient::State& s, const std::atomic<bool>& c) : Exchange(s, c), f(file) {
    what = f.name;
    piece.reserve(kPiece + CURL_MAX_WRITE_SIZE);
  }
  PartFile& f;
  // Body bytes: `f.have` stays as it was until finish(); `handed` were
  // given to the writer, `piece` is still gathering.
  std::vector<char> piece;
  uint64_t handed = 0;
  uint64_t skip = 0;  // body bytes the part file already holds, still to come
  // The body's first bytes, held back until they tell a page from the
  // file: a page never reaches the part file, whatever its label.
  bool sniffing = false;
  std::string head;
  // A copy the answer says is shorter than the file: its verdict waits
  // for the bytes, which may show a page instead.
  std::optional<ModelError> short_copy;
  std::optional<PieceWriter> writer;
  std::chrono::steady_clock::time_point last_flush = std::chrono::steady_clock::now();

  bool disk_failed(ModelError e) { return fail(HttpClient::Trouble::Disk, std::move(e)); }

  // False stops the transfer; the verdict says why. No answer shortens the
  // part file: a body that starts before `f.have` is read over the bytes
  // the part holds, so a drop before it passes them loses nothing.
  bool judge(long code) {
    using Trouble = HttpClient::Trouble;
    // A sign-in or error page must not become the start of a model: it
    // is refused before a byte of it reaches the part file.
    if (answer.web_page && (code == 200 || code == 206)) return page_came();
    // Where the body starts in the file; UINT64_MAX: no readable start,
    // which no part file reaches.
    uint64_t start = 0;
    if (code == 206) start = content_range ? range_start(*content_range).value_or(UINT64_MAX) : UINT64_MAX;
    // A body from the file's first byte on may be a page labelled as the
    // file; its first bytes tell.
    sniffing = start == 0 && (code == 200 || code == 206);
    // A copy shorter than the file can never complete it, whatever is
    // resumed or fetched again: its bytes are not worth reading, and what
    // the part file holds is not thrown away for it (it may be all the
    // user has of the file; the digest judges it once the file is whole).
    const std::optional<uint64_t> total = answer.served_total;
    if (total && *total < f.size && (code == 200 || code == 206 || code == 416)) {
      ModelError e = ModelError::backend(texts::copy_ends_at(f.name, *total, f.size));
      if (!sniffing) return fail(Trouble::Short, std::move(e));
      short_copy = std::move(e);
      return true;
    }
    if (code == 206) {
      if (start <= f.have) {
        skip = f.have - start;
        return true;
      }
      // A range beyond the one asked for leaves a gap: the whole file is
      // asked for next.
      f.whole = true;
      return fail(Trouble::Status, ModelError::backend(texts::wrong_range(f.name)));
    }
    if (code == 200) {
      skip = f.have;
      return true;
    }
    if (code == 416) {
      f.whole = true;
      return fail(Trouble::Status, ModelError::backend(texts::range_not_satisfiable(f.name)));
    }
    return fail(Trouble::Status, ModelError::backend(texts::http_status(f.name, code, answer.where)));
  }

  static size_t on_header(char* data, size_t size, size_t n, void* self) {
    auto& a = static_cast<Attempt&>(*static_cast<Exchange*>(self));
    const size_t len = size * n;
    const bool ended = a.header_line(std::string_view(data, len));
    if (a.failure || (ended && !a.judge(a.answer.status))) return 0;
    return len;
  }

  // A page came where the file belonged.
  bool page_came() {
    return fail(HttpClient::Trouble::WebPage,
                ModelError::backend(texts::web_page(f.name, answer.from_hub ? "The model hub" : host())));
  }

  // Judges the held-back start once `whole` or its bytes tell; false stops
  // the transfer.
  bool sniffed(bool whole) {
    switch (body_start(head, whole)) {
      case BodyStart::Unknown:
        return true;
      case BodyStart::Page:
        sniffing = false;
        return page_came();
      case BodyStart::File:
        break;
    }
    sniffing = false;
    if (short_copy) return fail(HttpClient::Trouble::Short, std::move(*short_copy));
    const std::string start = std::move(head);
    head.clear();
    return take(start.data(), start.size());
  }

  static size_t on_body(char* data, size_t size, size_t n, void* self) {
    auto& a = static_cast<Attempt&>(*static_cast<Exchange*>(self));
    const size_t len = size * n;
    if (!a.final_headers) return len;  // the body of a redirect being followed
    if (a.cancel.load()) {
      a.cancelled = true;
      return 0;
    }
    a.received += len;
    if (a.sniffing) {
      a.head.append(data, len);
      return a.sniffed(false) ? len : 0;
    }
    return a.take(data, len) ? len : 0;
  }

  // Takes body bytes into the part file; false stops the transfer.
  bool take(const char* data, size_t len) {
    // Bytes the part holds already are not written again; the digest of
    // the whole file still judges them.
    const size_t over = size_t(std::min<uint64_t>(len, skip));
    skip -= over;
    const size_t rest = len - over;
    if (rest == 0) return true;
    const uint64_t present = f.have + handed + piece.size();
    if (present >= f.size) return false;  // the rest is beyond the catalogue size
    // libcurl hands over one TLS record at a time; writing, hashing and
    // reporting in pieces of up to 256 KiB keeps system calls and progress
    // messages few. A slow body is written every half second all the same,
    // so that what arrived is on disk and in the bar.
    const size_t keep = size_t(std::min<uint64_t>(rest, f.size - present));
    piece.insert(piece.end(), data + over, data + over + keep);
    const auto now = std::chrono::steady_clock::now();
    if (piece.size() >= kPiece || present + keep >= f.size || now - last_flush >= kFlushEvery) {
      if (!flush()) return false;
      last_flush = std::chrono::steady_clock::now();
      excused += last_flush - now;  // a slow disk is no slow server
    }
    return keep == rest;
  }

  // Hands the gathered bytes to the writer; false once a write has failed.
  bool flush() {
    if (piece.empty()) return true;
    if (!writer) {
      // Nothing may be thrown back into libcurl.
      try {
        writer.emplace(f.fd, f.have, f.sha);
      } catch (const std::system_error& e) {
        return disk_failed(io_error(e.code().value()));
      }
    }
    const size_t n = piece.size();
    if (!writer->push(piece)) {
      piece.clear();
      return disk_failed(io_error(writer->drain()));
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
    // A body shorter than a page's tell-tale start ends here.
    if (sniffing && !failure && !cancelled) sniffed(true);
    if (!failure) flush();
    if (!writer) return;
    if (const int e = writer->drain(); e && !failure) disk_failed(io_error(e));
    const uint64_t written = writer->written();
    writer.reset();
    f.have += written;
    if (written != handed) f.report();  // a write failed: back to what is on disk
  }
};

// A request whose body is kept in memory: the hub's listing.
struct TextExchange : Exchange {
  TextExchange(HttpClient::State& s, const std::atomic<bool>& c, size_t l) : Exchange(s, c), limit(l) {
    what = "the list of the model's files";
  }
  size_t limit;
  std::string body;
  bool too_large = false;

  static size_t on_header(char* data, size_t size, size_t n, void* self) {
    auto& a = *static_cast<Exchange*>(self);
    a.header_line(std::string_view(data, size * n));
    return a.failure ? 0 : size * n;
  }
  static size_t on_body(char* data, size_t size, size_t n, void* self) {
    auto& a = static_cast<TextExchange&>(*static_cast<Exchange*>(self));
    const size_t len = size * n;
    if (!a.final_headers) return len;
    if (a.cancel.load()) {
      a.cancelled = true;
      return 0;
    }
    a.received += len;
    if (a.body.size() + len > a.limit) {
      a.too_large = true;
      return 0;
    }
    a.body.append(data, len);
    return len;
  }
};

}  // namespace

HttpClient::HttpClient(std::unique_ptr<State> state) : s_(std::move(state)) {}
HttpClient::~HttpClient() = default;

Result<std::unique_ptr<HttpClient>, ModelError> HttpClient::open(const ConnectionSettings& settings, std::string hub) {
  if (!curl_api()) return Err(ModelError::backend(texts::request_failed(curl_load_error())));
  const CurlApi& api = curl_lib();
  static std::once_flag once;
  std::call_once(once, [&api] { api.curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto s =
      std::unique_ptr<State>(new State{settings, std::move(hub), CurlHandle(api.curl_easy_init()), nullptr, nullptr});
  CURL* c = s->curl.get();
  if (!c) return Err(ModelError::backend(texts::request_failed("the HTTP client could not be set up")));
  static const std::string user_agent = "Brindlemark/" + std::string(program_version());
  api.curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent.c_str());
  api.curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  api.curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Every request and every redirect stays on HTTPS.
  api.curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  api.curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  api.curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 20000L);
  api.curl_easy_setopt(c, CURLOPT_BUFFERSIZE, long(kPiece));
  api.curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api.curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  api.curl_easy_setopt(c, CURLOPT_ERRORBUFFER, s->errbuf);
  api.curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  api.curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (settings.ca_file) api.curl_easy_setopt(c, CURLOPT_CAINFO, settings.ca_file->c_str());
  curl_slist* list = nullptr;
  for (const std::string& m : settings.connect_to) list = api.curl_slist_append(list, m.c_str());
  s->connect_to.reset(list);
  if (list) api.curl_easy_setopt(c, CURLOPT_CONNECT_TO, list);
  // The bytes as stored, which the size and the digest describe. Without
  // the header HTTP lets a server pick any coding; libcurl's own decoding
  // stays off, so a coded answer is seen for what it is.
  s->headers.reset(api.curl_slist_append(nullptr, "Accept-Encoding: identity"));
  if (!s->headers) return Err(ModelError::backend(texts::request_failed("the HTTP client could not be set up")));
  api.curl_easy_setopt(c, CURLOPT_HTTPHEADER, s->headers.get());
  api.curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Exchange::on_tick);
  return std::unique_ptr<HttpClient>(new HttpClient(std::move(s)));
}

Result<void, HttpClient::Failed> HttpClient::fetch_rest(PartFile& f, const std::atomic<bool>& cancel) {
  const CurlApi& api = curl_lib();
  Attempt a(f, *s_, cancel);
  const std::string range = fmt::format("{}-", f.have);
  const bool ranged = f.have > 0 && !std::exchange(f.whole, false);
  a.aim(f.url, &Attempt::on_header, &Attempt::on_body);
  api.curl_easy_setopt(s_->curl.get(), CURLOPT_RANGE, ranged ? range.c_str() : nullptr);
  const CURLcode rc = api.curl_easy_perform(s_->curl.get());
  a.finish();
  auto failed = [&](ModelError e, Trouble why = Trouble::Broke) { return Err(Failed{std::move(e), a.answer, why}); };
  // A file that is complete is kept, even when a cancel came with its last bytes.
  if (f.have >= f.size && !a.failure) return {};
  if (a.cancelled) return failed(cancellation_error());
  if (a.failure) return failed(*a.failure, a.trouble);
  if (a.stalled) {
    const long seconds = long(s_->settings.stall_limit.count());
    return Err(a.too_slow(texts::stopped_sending(f.name, a.host(), seconds, f.have, f.size),
                          texts::too_slow(f.name, a.slow_got, seconds, f.have, f.size, a.host())));
  }
  if (a.final_headers && (rc == CURLE_OK || rc == CURLE_PARTIAL_FILE))
    return failed(ModelError::backend(texts::connection_closed(f.name, a.host(), f.have, f.size)));
  return Err(a.ended(rc));
}

Result<HttpClient::Text, HttpClient::Failed> HttpClient::fetch_text(const std::string& url, std::size_t limit,
                                                                    std::string_view what,
                                                                    const std::atomic<bool>& cancel) {
  const CurlApi& api = curl_lib();
  TextExchange a(*s_, cancel, limit);
  a.aim(url, &TextExchange::on_header, &TextExchange::on_body);
  api.curl_easy_setopt(s_->curl.get(), CURLOPT_RANGE, nullptr);
  const CURLcode rc = api.curl_easy_perform(s_->curl.get());
  if (a.cancelled) return Err(Failed{cancellation_error(), a.answer});
  if (a.failure) return Err(Failed{*a.failure, a.answer, a.trouble});
  if (a.too_large) return Text{a.answer, {}, true};
  if (a.final_headers && rc == CURLE_OK) return Text{a.answer, std::move(a.body)};
  if (a.stalled) {
    const long seconds = long(s_->settings.stall_limit.count());
    return Err(a.too_slow(texts::listing_stopped_sending(what, a.host(), seconds),
                          texts::listing_too_slow(what, a.slow_got, seconds, a.host())));
  }
  return Err(a.ended(rc));
}

}  // namespace brindlemark::download
