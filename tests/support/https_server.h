// A loopback HTTPS server for download tests and benchmarks.
//
// It listens on 127.0.0.1 with a certificate made when it starts, valid for
// the host names it is given; clients trust that certificate through its
// CA file and reach it through connect-to mappings, so they keep their real
// addresses and never switch verification off. Every request gets its own
// connection and follows the next step of a scripted plan (the plan's
// closing step afterwards): statuses, ranges honoured, ignored or answered
// wrongly, redirects, silence before the headers, early closes, stalls,
// extra and wrong bytes, a copy shorter than the file, a trickle, a web
// page in place of the file. Gates answer requests from code, for what a plan
// cannot script: a redirect to a freshly signed address, a check of it.
//
//   HttpsServer server({"files.example"});
//   server.serve("/a.bin", bytes);
//   server.plan({{.close_after = 1000}, {}});   // first request dies at byte 1000
//   settings.connect_to = server.connect_to();
//   settings.ca_file = server.ca_file();
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brindlemark::testing {

struct ServedStep {
  bool silent = false;                    // read the request, answer nothing until the client gives up
  int status = 0;                         // 0: 200, or 206 for a range; else sent as it stands
  bool ignore_range = false;              // answer 200 with the whole file
  std::optional<uint64_t> range_start;    // a 206 that claims and sends this range instead
  std::optional<std::string> location;    // a redirect (302 unless status says otherwise)
  std::optional<uint64_t> close_after;    // body bytes, then a clean close
  std::optional<uint64_t> stall_after;    // body bytes, then silence until the client gives up
  uint64_t extra = 0;                     // bytes sent beyond the end of the file
  std::optional<uint64_t> corrupt_at;     // flip this byte of the file
  uint64_t short_by = 0;                  // serve the file as if it ended this many bytes early
  std::string headers;                    // more header lines ("Name: value\r\n") with any answer
  std::optional<uint64_t> trickle_after;  // body bytes, then one byte every 100 ms until the client gives up
  // A web page instead of the file, with the step's status (200 by
  // default), sent with its length or chunked, under `page_type` (a CDN
  // may label its error page as the file: application/octet-stream).
  std::optional<std::string> page;
  bool chunked = false;
  std::string page_type = "text/html; charset=utf-8";
};

struct ServedRequest {
  std::string path;  // with its query
  std::string host;
  std::string range;  // empty without a Range header
  std::string user_agent;
  std::string accept_encoding;  // empty without the header
};

// A bodiless answer made by a gate.
struct GateReply {
  int status = 0;
  std::string headers;  // "Name: value\r\n" lines
};

class HttpsServer {
 public:
  // Answers a request, or lets it through to the plan and the files.
  using Gate = std::function<std::optional<GateReply>(const ServedRequest&)>;
  // Fills `n` bytes of the file starting at `offset`.
  using Fill = std::function<void(uint64_t offset, char* out, size_t n)>;

  explicit HttpsServer(std::vector<std::string> hosts);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Empty when the server is running; else why it could not start.
  const std::string& error() const { return error_; }
  uint16_t port() const { return port_; }
  std::filesystem::path ca_file() const { return ca_file_; }
  // "host:443:127.0.0.1:port" for every host.
  std::vector<std::string> connect_to() const;

  // A file at `path`; a request whose path has a query is served the file
  // at the path without it unless one is served with the query.
  void serve(const std::string& path, std::string bytes);
  // With `claims`, the answers state that length while the body holds only
  // `size` bytes, as a stale CDN object does: the connection closes at its
  // end, and a range from there on is refused with 416.
  void serve(const std::string& path, uint64_t size, Fill fill, std::optional<uint64_t> claims = std::nullopt);
  // Every request for `path` gets this status and no body, whatever the plan.
  void refuse(const std::string& path, int status, std::string headers = "");
  // Requests for `path` (without its query) ask `gate` first, after the
  // refusals and the plan's step.
  void gate(const std::string& path, Gate gate);
  // Requests whose path starts with `only_under` take the steps in order,
  // then `then` for ever; the others follow the default step.
  void plan(std::vector<ServedStep> steps, std::string only_under = "", ServedStep then = {});
  std::vector<ServedRequest> requests() const;

 private:
  struct File {
    uint64_t size = 0;
    Fill fill;
    std::optional<uint64_t> claims;
  };
  void accept_loop();
  void handle(int fd);
  ServedStep next_step(const std::string& path);

  std::vector<std::string> hosts_;
  std::string error_;
  std::filesystem::path dir_;
  std::filesystem::path ca_file_;
  void* ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::condition_variable stopped_;
  std::vector<std::thread> connections_;
  std::map<std::string, File> files_;
  std::map<std::string, std::pair<int, std::string>> refusals_;
  std::map<std::string, Gate> gates_;
  std::vector<ServedStep> plan_;
  std::string plan_under_;
  ServedStep plan_then_;
  size_t next_ = 0;
  std::vector<ServedRequest> log_;
};

}  // namespace brindlemark::testing
