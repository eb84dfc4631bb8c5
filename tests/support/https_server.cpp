/*
 * Serves files over TLS on a loopback port, with faults a test asks for: refusals, redirects,
 * short, corrupted, stalled or trickled bodies. The constructor makes a self-signed certificate,
 * writes it out for clients to trust, listens, and starts the accepting thread, which gives each
 * connection a thread of its own running `handle`. There one request is read and logged, paired
 * with the next planned step, answered and the connection closed. `mu_` guards the files,
 * refusals, gates, plan, log and connection list that the test's thread and the connections share;
 * `stop_` with `stopped_` ends the waits at destruction.
 */
#include "tests/support/https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>

namespace brindlemark::testing {

namespace fs = std::filesystem;

namespace {

// The certificate is passed as both issuer and subject because it signs itself. The "hash" key
// identifier is computed from the public key in it, so the key must be set before this is called.
bool add_ext(X509* x, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  const bool ok = X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool write_all(SSL* ssl, const char* p, size_t n) {
  while (n > 0) {
    // SSL_write takes an int length, so a piece is capped at 1 MiB; the loop goes on from however
    // much was taken.
    const int w = SSL_write(ssl, p, int(std::min<size_t>(n, 1 << 20)));
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// True once the client has closed its end (or the socket failed).
bool peer_gone(int fd) {
  // The zero timeout keeps this from blocking, which matters as `handle` calls it with `mu_` held.
  // MSG_PEEK leaves the byte in the socket, so the TLS stream is not disturbed.
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

}  // namespace

HttpsServer::HttpsServer(std::vector<std::string> hosts) : hosts_(std::move(hosts)) {
  // A client that cancels closes its end while a reply is being written; the
  // write must fail, not end the test program with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  std::random_device rd;
  dir_ = fs::temp_directory_path() / ("bm-https-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  fs::create_directories(dir_);
  ca_file_ = dir_ / "ca.pem";

  // The private key stays in memory; only the certificate goes to `ca_file_`.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  std::string san;
  for (const std::string& h : hosts_) san += "DNS:" + h + ",";
  san += "IP:127.0.0.1";
  bool ok = key && cert;
  if (ok) {
    // X.509 counts versions from zero: 2 means version 3, which extensions need.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), long(rd() & 0x7fffffff));
    // Valid from an hour ago until a day from now, so a small difference between clocks does not
    // refuse it.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("loopback test"), -1,
                               -1, 0);
    // Issuer and subject are the same name, and CA:TRUE below lets the certificate act as its own
    // trust root. Signing comes last because the signature covers everything set before it.
    X509_set_issuer_name(cert, name);
    ok = add_ext(cert, NID_basic_constraints, "critical,CA:TRUE") &&
         add_ext(cert, NID_key_usage, "critical,digitalSignature,keyCertSign") &&
         add_ext(cert, NID_subject_key_identifier, "hash") && add_ext(cert, NID_subject_alt_name, san) &&
         X509_sign(cert, key, EVP_sha256()) > 0;
  }
  if (ok) {
    FILE* f = std::fopen(ca_file_.c_str(), "w");
    ok = f && PEM_write_X509(f, cert) == 1;
    if (f) std::fclose(f);
  }
  SSL_CTX* ctx = ok ? SSL_CTX_new(TLS_server_method()) : nullptr;
  ok = ctx && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  // The context holds its own references to both, so these are released whether or not it was
  // made; both calls accept null.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) {
    error_ = "could not make the test certificate";
    if (ctx) SSL_CTX_free(ctx);
    return;
  }
  ctx_ = ctx;

  // The port is left at zero, so the system picks a free one and getsockname tells which; test
  // processes running in parallel do not collide.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    error_ = std::string("could not listen on 127.0.0.1: ") + std::strerror(errno);
    return;
  }
  port_ = ntohs(addr.sin_port);
  // Started last: the thread reads `ctx_` and `listen_fd_`, which must be set by then. After a
  // failure above it is never started, hence the joinable check in the destructor.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpsServer::~HttpsServer() {
  stop_ = true;
  stopped_.notify_all();
  // The acceptor is joined first, so no connection can be added once the list is taken. The
  // handlers are joined outside the lock because they take `mu_` themselves.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(mu_);
    conns.swap(connections_);
  }
  for (std::thread& t : conns) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::vector<std::string> HttpsServer::connect_to() const {
  std::vector<std::string> out;
  for (const std::string& h : hosts_) out.push_back(h + ":443:127.0.0.1:" + std::to_string(port_));
  return out;
}

void HttpsServer::serve(const std::string& path, std::string bytes) {
  // `handle` copies the File for each request; the shared pointer keeps those copies from
  // duplicating the bytes, and keeps them alive if the path is served anew meanwhile.
  auto shared = std::make_shared<std::string>(std::move(bytes));
  const uint64_t size = shared->size();
  serve(path, size, [shared](uint64_t off, char* out, size_t n) { std::memcpy(out, shared->data() + off, n); });
}

void HttpsServer::serve(const std::string& path, uint64_t size, Fill fill, std::optional<uint64_t> claims) {
  std::lock_guard lock(mu_);
  files_[path] = File{size, std::move(fill), claims};
}

void HttpsServer::refuse(const std::string& path, int status, std::string headers) {
  std::lock_guard lock(mu_);
  refusals_[path] = {status, std::move(headers)};
}

void HttpsServer::gate(const std::string& path, Gate gate) {
  std::lock_guard lock(mu_);
  gates_[path] = std::move(gate);
}

void HttpsServer::plan(std::vector<ServedStep> steps, std::string only_under, ServedStep then) {
  std::lock_guard lock(mu_);
  plan_ = std::move(steps);
  plan_under_ = std::move(only_under);
  plan_then_ = std::move(then);
  next_ = 0;
}

std::vector<ServedRequest> HttpsServer::requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

// Called with `mu_` held. A path outside the prefix gets a plain step and uses up none of the
// plan; an empty prefix matches every path. Once the plan runs out, `plan_then_` answers.
ServedStep HttpsServer::next_step(const std::string& path) {
  if (path.rfind(plan_under_, 0) != 0) return {};
  if (next_ < plan_.size()) return plan_[next_++];
  return plan_then_;
}

void HttpsServer::accept_loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit is how soon a set `stop_` is noticed while no client connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    connections_.emplace_back([this, fd] { handle(fd); });
  }
}

void HttpsServer::handle(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  // A clean end sends the TLS close notice first; otherwise the socket just closes, which a client
  // can tell apart as a broken connection.
  auto finish = [&](bool clean) {
    if (clean) SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
  };
  if (SSL_accept(ssl) != 1) return finish(false);

  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const int r = SSL_read(ssl, buf, sizeof buf);
    if (r <= 0) return finish(false);
    head.append(buf, size_t(r));
  }
  ServedRequest req;
  {
    const size_t sp1 = head.find(' ');
    const size_t sp2 = head.find(' ', sp1 + 1);
    if (sp1 != std::string::npos && sp2 != std::string::npos) req.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = head.find("\r\n") + 2;
    while (pos < head.size()) {
      const size_t end = head.find("\r\n", pos);
      if (end == std::string::npos || end == pos) break;
      const std::string line = head.substr(pos, end - pos);
      pos = end + 2;
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string name = lower(line.substr(0, colon));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (name == "host") req.host = value;
      if (name == "range") req.range = value;
      if (name == "user-agent") req.user_agent = value;
      if (name == "accept-encoding") req.accept_encoding = value;
    }
  }

  ServedStep step;
  std::optional<File> file;
  std::optional<std::pair<int, std::string>> refused;
  Gate gate;
  {
    std::lock_guard lock(mu_);
    // Logged before any answer, so refused and silent requests are in the log too. Taking the step
    // under the same lock keeps the log and the plan in the same order.
    log_.push_back(req);
    step = next_step(req.path);
    // Files are looked up by the full path, then without the query: "/a?v=1" falls back to "/a".
    // Refusals match the full path only, gates only the bare one.
    const std::string bare = req.path.substr(0, req.path.find('?'));
    if (auto it = files_.find(req.path); it != files_.end()) {
      file = it->second;
    } else if (auto bare_it = files_.find(bare); bare_it != files_.end()) {
      file = bare_it->second;
    }
    if (auto it = refusals_.find(req.path); it != refusals_.end()) refused = it->second;
    if (auto it = gates_.find(bare); it != gates_.end()) gate = it->second;
  }

  auto send_head = [&](int status, const char* reason, uint64_t length, const std::string& more) {
    const std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                          "\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n" + more + "\r\n";
    return write_all(ssl, h.data(), h.size());
  };

  // Holds the connection open until the client leaves or the server stops. The lock is released
  // during each wait, and the 50 ms limit is what gets the client's end checked, since nothing
  // notifies of that.
  auto wait_for_peer = [&] {
    std::unique_lock lock(mu_);
    while (!stop_ && !peer_gone(fd)) stopped_.wait_for(lock, std::chrono::milliseconds(50));
  };
  if (step.silent) {
    wait_for_peer();
    return finish(false);
  }
  if (refused) {
    send_head(refused->first, "Refused", 0, refused->second);
    return finish(true);
  }
  if (step.location) {
    send_head(step.status ? step.status : 302, "Found", 0, "Location: " + *step.location + "\r\n" + step.headers);
    return finish(true);
  }
  if (step.page) {
    const int status = step.status ? step.status : 200;
    const std::string type = "Content-Type: " + step.page_type + "\r\n";
    if (!step.chunked) {
      if (send_head(status, "OK", step.page->size(), type)) write_all(ssl, step.page->data(), step.page->size());
      return finish(true);
    }
    char size[32];
    // The whole page goes as one chunk, its length in hex (300 bytes give "12c"), and the zero
    // chunk after it ends the body.
    std::snprintf(size, sizeof size, "%zx\r\n", step.page->size());
    const std::string h = "HTTP/1.1 " + std::to_string(status) + " OK\r\n" + type +
                          "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + size + *step.page +
                          "\r\n0\r\n\r\n";
    write_all(ssl, h.data(), h.size());
    return finish(true);
  }
  // 200, 206 and 416 go on to the file below, where they affect how a range is answered.
  if (step.status != 0 && step.status != 200 && step.status != 206 && step.status != 416) {
    send_head(step.status, "Error", 0, step.headers);
    return finish(true);
  }
  // Called on the copy, outside the lock, so a gate may take its time or call the server's own
  // methods.
  if (gate)
    if (std::optional<GateReply> reply = gate(req)) {
      send_head(reply->status, "Gated", 0, reply->headers);
      return finish(true);
    }
  if (!file) {
    send_head(404, "Not Found", 0, "");
    return finish(true);
  }
  // A copy that ends early, as a stale CDN object or a re-upload does.
  file->size -= std::min(step.short_by, file->size);
  std::optional<uint64_t> asked;
  // Only the start of the range is used: parsing stops at the dash, so "bytes=500-599" is answered
  // from 500 to the end.
  if (req.range.rfind("bytes=", 0) == 0) asked = std::strtoull(req.range.c_str() + 6, nullptr, 10);
  if (step.status == 416 || (asked && !step.ignore_range && *asked >= file->size && step.status == 0)) {
    send_head(416, "Range Not Satisfiable", 0, "Content-Range: bytes */" + std::to_string(file->size) + "\r\n");
    return finish(true);
  }
  const uint64_t claimed = std::max(file->size, file->claims.value_or(0));
  uint64_t start = 0;
  int status = 200;
  std::string more;
  // A step's `range_start` wins over what was asked, and makes the reply a 206 even when no range
  // was requested.
  if ((asked && !step.ignore_range) || step.range_start) {
    start = step.range_start.value_or(asked.value_or(0));
    status = 206;
    more = "Content-Range: bytes " + std::to_string(start) + "-" + std::to_string(claimed - 1) + "/" +
           std::to_string(claimed) + "\r\n";
  }
  const uint64_t length = claimed - start + step.extra;
  more += step.headers;
  if (!send_head(status, status == 206 ? "Partial Content" : "OK", length, more)) return finish(false);

  uint64_t limit = length;
  // Where more is claimed than the file has, only the real bytes are sent: size 1000, claim 1500
  // and start 400 promise 1100 and send 600. The inner min keeps a start past the end from
  // wrapping below zero.
  if (claimed > file->size) limit = std::min(limit, file->size - std::min(start, file->size));
  if (step.close_after) limit = std::min(limit, *step.close_after);
  if (step.stall_after) limit = std::min(limit, *step.stall_after);
  if (step.trickle_after) limit = std::min(limit, *step.trickle_after);
  std::vector<char> chunk(1 << 18);
  for (uint64_t sent = 0; sent < limit && !stop_;) {
    const size_t n = size_t(std::min<uint64_t>(chunk.size(), limit - sent));
    const uint64_t off = start + sent;
    // Bytes past the file's end, such as those `extra` adds, are filled with 'x' and never asked
    // of `fill`.
    const size_t real = off >= file->size ? 0 : size_t(std::min<uint64_t>(n, file->size - off));
    if (real) file->fill(off, chunk.data(), real);
    std::memset(chunk.data() + real, 'x', n - real);
    // The offset counts from the start of the file, not of the reply, so a request resumed after
    // it gets the right bytes.
    if (step.corrupt_at && *step.corrupt_at >= off && *step.corrupt_at < off + real)
      chunk[size_t(*step.corrupt_at - off)] ^= 0x5a;
    if (!write_all(ssl, chunk.data(), n)) return finish(false);
    sent += n;
  }
  if (step.stall_after) {
    wait_for_peer();
    return finish(false);
  }
  // The rest goes one byte about every 100 ms, so the transfer is slow but never idle for long.
  // Waiting on `stopped_` instead of sleeping lets the destructor cut it short.
  for (uint64_t at = start + limit; step.trickle_after && at < start + length && !stop_ && !peer_gone(fd); ++at) {
    char c = 'x';
    if (at < file->size) file->fill(at, &c, 1);
    if (!write_all(ssl, &c, 1)) return finish(false);
    std::unique_lock lock(mu_);
    stopped_.wait_for(lock, std::chrono::milliseconds(100));
  }
  finish(true);
}

}  // namespace brindlemark::testing
