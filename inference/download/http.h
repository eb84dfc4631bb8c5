// The HTTPS requests of a download, on libcurl: one client for the whole
// call, a request for the rest of a file (resumed by range into its part
// file, hashed while it is written) and a request for a short text (the
// hub's listing). Each request is one attempt; retrying is retry.h's.
//
// Every request and every redirect stays on HTTPS with the certificate
// checked; statuses are not errors to the client, the caller judges them
// from the Answer, which also says whether the hub itself answered or a
// host a redirect led to (the hub's CDN).
//
//   auto http = HttpClient::open(settings, "https://huggingface.co");
//   if (auto got = (*http)->fetch_rest(part, cancel); !got)
//     judge(got.error().answer);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/model_error.h"
#include "inference/download/digest.h"
#include "inference/download/download.h"

namespace brindlemark::download {

// What the final answer to a request said about itself.
struct Answer {
  long status = 0;         // 0: no answer arrived
  bool from_hub = false;   // the hub's own address answered, not a host a redirect led to
  std::string error_code;  // the hub's X-Error-Code ("GatedRepo", "RepoNotFound", ...)
  std::optional<std::string> retry_after;
  std::string where;  // the address that answered, without its query (a CDN's signature)
  // The whole file's length as the answer states it: a Content-Range's
  // total, or a 200's Content-Length.
  std::optional<std::uint64_t> served_total;
  // The Content-Encoding the body came in, as sent; empty for none or
  // "identity". Anything else is not the bytes as stored.
  std::string content_coding;
  // A web page (Content-Type text/html), or a 2xx the hub marks with an
  // error code: a sign-in, error or block page, never the file or listing.
  bool web_page = false;
};

// What a refusing answer means. Only the hub's own answers mean more than
// a failed attempt: a CDN's 401, 403 or 404 (an expired signed address, a
// range it refused) is retried from the hub, which signs a fresh address.
enum class Refusal : std::uint8_t { None, Gated, NoRepo, NoEntry, NotFound };
Refusal refusal_of(const Answer& answer);

// The wait a 429 or 503 asks for with Retry-After.
std::optional<std::chrono::milliseconds> asked_wait(const Answer& answer);

// Why a request got no answer at all, from libcurl's result code, the
// system's error of the connect (CURLINFO_OS_ERRNO) and whether this PC has
// a network to speak of. Only a PC without a network is called offline: a
// refused connection or a failed TLS handshake come from a network that works.
enum class NoAnswer : std::uint8_t { Other, Refused, Tls, NoName, NoRoute, Offline };
NoAnswer no_answer(int curl_code, long os_errno, bool network_up);

// Whether any interface but the loopback is up with an address beyond its
// own link.
bool network_up();

// "https://user@host[:port]/path?query" -> "host" ("[v6]" kept in brackets).
std::string host_of(std::string_view url);
// "https://user@host[:port]/path?query#part" -> "https://host[:port]/path":
// an address fit to show, without a signature or a password in it.
std::string address_of(std::string_view url);

// One file being fetched: its part file, what is in it and its digest.
struct PartFile {
  std::string name;
  std::string url;
  uint64_t size = 0;
  uint64_t done_before = 0;  // the entry's earlier files, for progress
  uint64_t entry_total = 0;
  int fd = -1;
  uint64_t have = 0;  // bytes in the part file, all fed to `sha`
  // The most bytes the part file has held during this call. An attempt
  // helps only by passing it: a server that starts again from byte 0 and
  // breaks off before it brings nothing new.
  uint64_t mark = 0;
  // The server answered the range asked for with one beyond it, or refused
  // it: the next request (that one only) asks for the whole file, whose
  // bytes up to `have` are read over what the part already holds.
  bool whole = false;
  // The part was dropped and the whole file is being fetched again: its
  // progress says so.
  bool refetching = false;
  Hasher sha;
  const ProgressFn* progress = nullptr;

  void report(uint64_t done, DownloadPhase phase = DownloadPhase::Fetching) const;
  void report() const { report(have); }
  // Empties the part file and the digest: the next bytes are byte 0. Only
  // for bytes known to be wrong (a whole part whose digest failed).
  std::optional<ModelError> restart();
};

class HttpClient {
 public:
  // The client for one call; `hub` is the hub's address without a trailing
  // slash. Fails when libcurl cannot be loaded or set up.
  static Result<std::unique_ptr<HttpClient>, ModelError> open(const ConnectionSettings& settings, std::string hub);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // How a request failed, which decides what the user is told to do when
  // it was the last attempt.
  enum class Trouble : std::uint8_t {
    Status,      // the server answered with a status that brings no file
    Broke,       // the connection broke
    Silent,      // the server sent nothing for the low-speed rule's window, or no headers in time
    Unreached,   // no connection at all; the text already says what to do
    Short,       // the server's copy ends before the file's size (`answer.served_total`)
    Disk,        // the part file could not be written
    WebPage,     // a web page came instead of the file; nothing of it was written
    Redirect,    // redirects that leave HTTPS, go round in a circle or never end
    Slow,        // the body came slower than the low-speed rule allows
    Compressed,  // the body came in a content coding (gzip, ...); nothing of it was written
  };
  struct Failed {
    ModelError error;
    Answer answer;  // status 0 when none arrived
    Trouble trouble = Trouble::Broke;
  };
  // One request for the rest of `file`, from `file.have` on (a range when
  // above 0, unless `file.whole`); success once the file is complete. What
  // arrived stays in the part file and counts in `file.have`, also when the
  // request fails; what the part held is never shortened by an answer.
  Result<void, Failed> fetch_rest(PartFile& file, const std::atomic<bool>& cancel);

  struct Text {
    Answer answer;
    std::string body;
    bool too_large = false;  // longer than `limit`: the body is dropped
  };
  // One request for a text of at most `limit` bytes; `what` names it in
  // the error of a stalled answer.
  Result<Text, Failed> fetch_text(const std::string& url, std::size_t limit, std::string_view what,
                                  const std::atomic<bool>& cancel);

  struct State;  // the curl handle and its settings; http.cpp's own

 private:
  explicit HttpClient(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace brindlemark::download
