/*
 * Runs a small HTTP/1.1 server on loopback, with one thread that accepts and a further thread per
 * connection. A connection thread reads a request head, throws its body away, records the request,
 * picks a route and writes the answer, and loops while the connection may be kept alive. Routes,
 * recorded requests, open descriptors and the stop flag are shared by these threads and the owner,
 * behind one mutex. Destruction sets the flag, shuts the sockets down to unblock the threads, and
 * then joins them. A separate part makes a CA and a server certificate with OpenSSL and writes
 * them as PEM files.
 */
#include "internal/testkit/httpserver.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "internal/base/gotext.hpp"
#include "internal/base/http.hpp"

namespace hovrel::testkit {

namespace {

// Without a '?' find gives npos and substr takes the whole target, so "/a?q=1" and "/a" both give
// "/a". The result is a view into the caller's string.
std::string_view pathOnly(std::string_view target) { return target.substr(0, target.find('?')); }

// Accepts a decimal number that fills the whole string: "12" gives 12, while "", "12x", "-1" and a
// value too large for size_t give nullopt.
std::optional<std::size_t> parseSize(std::string_view s) {
  std::size_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Takes the oldest entry off this thread's OpenSSL error queue, so a second call reports the next
// one.
std::string opensslError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// One accepted connection, plain or TLS.
class Conn {
 public:
  // Takes over ssl, which is null on a plain connection. The descriptor stays with serve, which
  // closes it after this object is gone.
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Conn() {
    // SSL_set_fd attached the descriptor without handing it over, so this leaves fd_ open.
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Bytes read, 0 at end of stream or on error.
  std::size_t Read(char* buf, std::size_t n) {
    if (ssl_ != nullptr) {
      std::size_t got = 0;
      return SSL_read_ex(ssl_, buf, n, &got) == 1 ? got : 0;
    }
    for (;;) {
      ssize_t r = ::recv(fd_, buf, n, 0);
      // A signal that interrupts the call is not the end of the stream, so the read is tried
      // again.
      if (r < 0 && errno == EINTR) continue;
      return r > 0 ? static_cast<std::size_t>(r) : 0;
    }
  }

  // Loops because one call may take just part of the data. On false, some of it may already have
  // gone out. Empty data succeeds without a call, so a zero-length write does not reach OpenSSL.
  bool WriteAll(std::string_view data) {
    while (!data.empty()) {
      std::size_t done = 0;
      if (ssl_ != nullptr) {
        if (SSL_write_ex(ssl_, data.data(), data.size(), &done) != 1) return false;
      } else {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return. The TLS branch has no
        // such flag and relies on the signal mask set in serve.
        ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done = static_cast<std::size_t>(r);
      }
      data.remove_prefix(done);
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

// The body is a view into the Route that respond keeps alive, so a range can narrow it without a
// copy.
struct Answer {
  int status;
  std::string_view body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Applies a "bytes=A-B", "bytes=A-" or "bytes=-N" range; anything else is
// ignored as a server may.
void applyRange(std::string_view range, std::string_view full, Answer& a) {
  // A comma means several ranges, which would need a multipart answer; the whole body goes out
  // instead.
  if (!range.starts_with("bytes=") || range.find(',') != std::string_view::npos) return;
  range.remove_prefix(6);
  auto dash = range.find('-');
  if (dash == std::string_view::npos) return;
  auto from = base::TrimASCII(range.substr(0, dash));
  auto to = base::TrimASCII(range.substr(dash + 1));
  std::size_t size = full.size();
  // The guard keeps size - 1 from wrapping on an empty body. A range on such a body that gets as
  // far as the size test below ends as 416.
  std::size_t first = 0, last = size == 0 ? 0 : size - 1;
  if (from.empty()) {
    auto n = parseSize(to);
    if (!n || *n == 0) return;
    // A suffix range counts from the end: with 10 bytes, "bytes=-3" starts at 7. Asking for more
    // than there is gives the whole body, and the test keeps the subtraction from wrapping.
    first = *n >= size ? 0 : size - *n;
  } else {
    auto f = parseSize(from);
    if (!f) return;
    first = *f;
    if (!to.empty()) {
      auto t = parseSize(to);
      // A backward range such as "bytes=5-2" is invalid rather than unsatisfiable, so the answer
      // stays as it was.
      if (!t || *t < first) return;
      // Clamping comes after the check against first: with 10 bytes, "bytes=8-99" ends at 9, while
      // "bytes=10-20" passes the check and becomes 416 below.
      last = std::min(*t, last);
    }
  }
  if (first >= size) {
    a.status = 416;
    a.body = {};
    a.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
    return;
  }
  a.status = 206;
  // Both ends are inclusive, hence the + 1: "bytes=2-4" is three bytes.
  a.body = full.substr(first, last - first + 1);
  a.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", first, last, size));
}

}  // namespace

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

// mu guards the members from stopping down to connThreads. sslCtx, listenFd and port are set
// before the accept thread starts and stay fixed while it runs, so they are read without the lock.
struct HttpServer::Impl {
  SSL_CTX* sslCtx = nullptr;
  int listenFd = -1;
  int port = 0;

  mutable std::mutex mu;
  std::condition_variable stopCv;
  bool stopping = false;
  // Shared, so that a request takes its route without copying a large body.
  std::map<std::string, std::shared_ptr<const Route>, std::less<>> routes;
  std::vector<RecordedRequest> requests;
  // Descriptors that still have a serve thread. The destructor of HttpServer shuts these down to
  // wake their threads.
  std::set<int> openFds;
  std::vector<std::thread> connThreads;
  std::thread acceptThread;

  // Also runs when the HttpServer constructor throws, as impl_ is complete by then, so it frees
  // whatever had been opened so far.
  ~Impl() {
    if (listenFd >= 0) ::close(listenFd);
    if (sslCtx != nullptr) SSL_CTX_free(sslCtx);
  }

  void acceptLoop();
  void serve(int fd);
  // Answers one request; false when the connection must close afterwards.
  bool respond(Conn& c, const RecordedRequest& req);
  // False when the server stopped while waiting.
  bool stall(std::chrono::milliseconds d);
};

void HttpServer::Impl::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // ECONNABORTED means one client gave up before it was accepted; the listening socket still
      // works.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listening socket was shut down
    }
    std::lock_guard g(mu);
    // The destructor sets stopping and walks openFds under this same lock. A connection accepted
    // after that walk would be missed by it and could block the join, so it is turned away here.
    if (stopping) {
      ::close(fd);
      return;
    }
    // Head and body go out in separate writes; without this, Nagle and the
    // client's delayed ACK add 40 ms to every kept-alive response.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Registering and starting the thread happen under one lock. serve needs that lock to erase
    // its descriptor, so the erase cannot come before the insert.
    openFds.insert(fd);
    connThreads.emplace_back([this, fd] { serve(fd); });
  }
}

// Serves one connection until a side asks to close, a read or write fails, or the head is
// malformed. buf carries over bytes read past the current request, so a client that sends several
// requests at once loses none.
void HttpServer::Impl::serve(int fd) {
  // A client that hangs up mid-body must not kill the test binary: OpenSSL
  // writes with plain write(), which raises SIGPIPE on this thread.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  SSL* ssl = nullptr;
  if (sslCtx != nullptr) {
    ssl = SSL_new(sslCtx);
    if (ssl != nullptr) SSL_set_fd(ssl, fd);
  }
  {
    // The inner block ends the life of conn before the descriptor is closed below, so the SSL
    // object goes first.
    Conn conn(fd, ssl);
    // The handshake runs on this thread, so a slow client does not hold up acceptLoop. When it
    // fails, the loop is skipped and cleanup still runs.
    bool ok = sslCtx == nullptr || (ssl != nullptr && SSL_accept(ssl) == 1);
    std::string buf;
    while (ok) {
      std::size_t end;
      // Searches before reading, so a request already waiting in buf is served without blocking on
      // the socket.
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        char chunk[4096];
        std::size_t n = conn.Read(chunk, sizeof chunk);
        // Bounds an endless head: the test comes before the append, so an unfinished head stops
        // growing at 65536 + 4096 bytes at most.
        if (n == 0 || buf.size() > (64 << 10)) {
          ok = false;
          break;
        }
        buf.append(chunk, n);
      }
      if (!ok) break;
      // head points into buf, so whatever is kept must be copied into req before the erase further
      // down.
      std::string_view head(buf.data(), end);
      RecordedRequest req;
      auto lineEnd = head.find("\r\n");
      std::string_view requestLine = head.substr(0, lineEnd);
      auto sp1 = requestLine.find(' ');
      // With no first space, sp1 + 1 wraps to 0 and this search finds nothing either. The test
      // below then drops the connection without an answer or a record.
      auto sp2 = requestLine.find(' ', sp1 + 1);
      if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) break;
      req.method = requestLine.substr(0, sp1);
      req.path = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
      // lineEnd marks the end of the line just handled. Each pass drops that line with its CRLF
      // and finds the next. The last header has no CRLF left in head, so npos both takes the
      // remainder and ends the loop.
      while (lineEnd != std::string_view::npos) {
        head.remove_prefix(lineEnd + 2);
        lineEnd = head.find("\r\n");
        std::string_view line = head.substr(0, lineEnd);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        req.headers.emplace_back(std::string(base::TrimASCII(line.substr(0, colon))),
                                 std::string(base::TrimASCII(line.substr(colon + 1))));
      }
      buf.erase(0, end + 4);
      // Request bodies are not used by any route; drop them to stay in sync.
      if (auto len = req.Header("Content-Length")) {
        // A length that does not parse counts as 0. buf may already hold the body and part of the
        // next request, so just the missing bytes are read and just want bytes are erased.
        std::size_t want = parseSize(*len).value_or(0);
        while (buf.size() < want) {
          char chunk[4096];
          std::size_t n = conn.Read(chunk, sizeof chunk);
          if (n == 0) break;
          buf.append(chunk, n);
        }
        buf.erase(0, std::min(want, buf.size()));
      }
      {
        std::lock_guard g(mu);
        // Recorded before the answer is written, so a test that has its response finds the request
        // in Requests().
        requests.push_back(req);
      }
      ok = respond(conn, req);
      // Checked after respond, so a client that asks to close still gets its answer.
      if (auto c = req.Header("Connection"); c && base::EqualFold(*c, "close")) ok = false;
    }
  }
  // Erasing and closing under one lock matters: the system may reuse the number once it is closed,
  // and the destructor must not shut down a descriptor that has come to mean something else.
  std::lock_guard g(mu);
  openFds.erase(fd);
  ::close(fd);
}

// A zero or negative time waits for the stop alone. The wait releases mu, so other connections go
// on meanwhile, and the predicate catches a stop that came before the wait began.
bool HttpServer::Impl::stall(std::chrono::milliseconds d) {
  std::unique_lock lock(mu);
  if (d.count() > 0) {
    stopCv.wait_for(lock, d, [&] { return stopping; });
  } else {
    stopCv.wait(lock, [&] { return stopping; });
  }
  return !stopping;
}

// Chooses the route, builds the head, narrows the body to a range if asked, then writes both with
// the route's pause or cut. False also covers a failed write and a stop during the pause.
bool HttpServer::Impl::respond(Conn& c, const RecordedRequest& req) {
  // Holding a share keeps the route and its body alive even if Handle replaces it while this
  // answer is going out.
  std::shared_ptr<const Route> found;
  {
    std::lock_guard g(mu);
    auto it = routes.find(pathOnly(req.path));
    if (it != routes.end()) found = it->second;
  }
  if (!found) found = std::make_shared<const Route>(Route{.status = 404, .body = "404 page not found\n"});
  // Outside the lock: a dynamic route may well ask the server for counts.
  if (found->dynamic) found = std::make_shared<const Route>(found->dynamic(req));
  // A route computed by dynamic is used as it stands; a dynamic of its own is not called.
  const Route& route = *found;

  Answer a{route.status, route.body, {}};
  if (route.acceptRanges) a.headers.emplace_back("Accept-Ranges", "bytes");
  // Ranges apply to a 200 answer alone, so a scripted error such as 410 keeps its status and full
  // body.
  if (auto range = req.Header("Range"); range && route.honourRange && route.status == 200) {
    applyRange(*range, route.body, a);
  }
  for (const auto& h : route.headers) a.headers.push_back(h);
  // Comes after applyRange, so it counts the bytes of the part. It ignores cutAfter on purpose:
  // the client is promised more than it gets and can notice the cut.
  if (!route.omitContentLength) a.headers.emplace_back("Content-Length", std::to_string(a.body.size()));
  // Without a length, or with fewer bytes than promised, the close is what ends the body. Another
  // response on the same connection would be read as part of this one.
  bool closeAfter = route.omitContentLength || route.cutAfter.has_value();
  if (closeAfter) a.headers.emplace_back("Connection", "close");

  std::string reason = base::StatusText(a.status);
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", a.status, reason.empty() ? "Unknown" : reason);
  for (const auto& [k, v] : a.headers) head += fmt::format("{}: {}\r\n", k, v);
  head += "\r\n";
  if (!c.WriteAll(head)) return false;
  // HEAD gets the headers a GET would get, length included, but no body.
  if (req.method == "HEAD") return !closeAfter;

  // cutAfter counts from the start of the part being sent. A value past its end shortens nothing,
  // though the connection still closes.
  std::size_t end = std::min(route.cutAfter.value_or(a.body.size()), a.body.size());
  std::size_t sent = 0;
  // With body "abcdef" and stallAfter 2, "ab" goes out, then the pause, then "cdef". A stall point
  // at or past end causes no pause.
  if (route.stallAfter && *route.stallAfter < end) {
    if (!c.WriteAll(a.body.substr(0, *route.stallAfter))) return false;
    sent = *route.stallAfter;
    if (!stall(route.stallFor)) return false;
  }
  if (!c.WriteAll(a.body.substr(sent, end - sent))) return false;
  return !closeAfter;
}

HttpServer::HttpServer(std::optional<Tls> tls, uint16_t port) : impl_(std::make_unique<Impl>()) {
  if (tls) {
    impl_->sslCtx = SSL_CTX_new(TLS_server_method());
    if (impl_->sslCtx == nullptr ||
        SSL_CTX_use_certificate_chain_file(impl_->sslCtx, tls->certPemFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(impl_->sslCtx, tls->keyPemFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("httpserver: loading TLS certificate: " + opensslError());
    }
  }
  impl_->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  socklen_t len = sizeof addr;
  if (impl_->listenFd < 0 ||
      ::bind(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listenFd, 64) != 0 ||
      ::getsockname(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error(std::string("httpserver: listening on 127.0.0.1: ") +
                             std::strerror(errno));
  }
  // getsockname has overwritten addr, so this is the port in use even when 0 was asked for.
  impl_->port = ntohs(addr.sin_port);
  // Started last, once everything the loop reads without a lock is in place. The raw pointer stays
  // valid because the destructor joins this thread before impl_ goes.
  impl_->acceptThread = std::thread([impl = impl_.get()] { impl->acceptLoop(); });
}

// The order matters. The accept thread is joined first because it adds to connThreads; after that
// the vector is fixed and can be walked without mu, which the serve threads need in order to
// finish.
HttpServer::~HttpServer() {
  {
    std::lock_guard g(impl_->mu);
    impl_->stopping = true;
    // Wakes reads and writes blocked on a connection at once.
    for (int fd : impl_->openFds) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->stopCv.notify_all();
  // Makes the blocked accept4 return with an error. The close waits for ~Impl, when no thread uses
  // the descriptor any more.
  if (impl_->listenFd >= 0) ::shutdown(impl_->listenFd, SHUT_RDWR);
  if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
  for (auto& t : impl_->connThreads) t.join();
}

void HttpServer::Handle(std::string path, Route r) {
  HandleShared(std::move(path), std::make_shared<const Route>(std::move(r)));
}

// Replaces an earlier route for the same path and may be called while the server runs; answers
// under way keep the old one.
void HttpServer::HandleShared(std::string path, std::shared_ptr<const Route> r) {
  std::lock_guard g(impl_->mu);
  impl_->routes.insert_or_assign(std::move(path), std::move(r));
}

std::string HttpServer::Url(std::string_view path) const {
  std::string_view slash = path.starts_with('/') ? "" : "/";
  return fmt::format("{}://127.0.0.1:{}{}{}", impl_->sslCtx != nullptr ? "https" : "http",
                     impl_->port, slash, path);
}

std::vector<RecordedRequest> HttpServer::Requests() const {
  std::lock_guard g(impl_->mu);
  return impl_->requests;
}

// The argument is compared as given, so one that contains a '?' matches nothing.
std::size_t HttpServer::RequestCount(std::string_view path) const {
  std::lock_guard g(impl_->mu);
  return std::ranges::count_if(impl_->requests,
                               [&](const RecordedRequest& r) { return pathOnly(r.path) == path; });
}

namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// value uses OpenSSL's configuration syntax. The context supplies the certificates that "hash" and
// "keyid" take their keys from. X509_add_ext stores a copy, so ext is freed on both outcomes.
bool addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// issuer == nullptr makes a self-signed certificate.
Cert makeCert(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, const char* cn,
              const std::vector<std::pair<int, const char*>>& exts) {
  Cert cert(X509_new(), &X509_free);
  if (!cert) return cert;
  X509* x = cert.get();
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit lets the serial fit 16 bytes in DER, without an extra zero byte to mark
  // it positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr;
  BN_free(bn);
  X509_NAME* name = X509_get_subject_name(x);
  // Versions count from 0, so 2 means X.509 v3, which extensions require. The start lies an hour
  // back, so a clock slightly behind still accepts the certificate. The public key must be set
  // before the extensions, since "hash" digests it.
  ok = ok && X509_set_version(x, 2) == 1 &&
       X509_gmtime_adj(X509_getm_notBefore(x), -3600) != nullptr &&
       X509_gmtime_adj(X509_getm_notAfter(x), 7L * 24 * 3600) != nullptr &&
       X509_set_pubkey(x, key) == 1 &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>(cn), -1, -1, 0) == 1 &&
       X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name) == 1;
  for (const auto& [nid, value] : exts) {
    ok = ok && addExt(x, issuer != nullptr ? issuer : x, nid, value);
  }
  // Signing comes last because the signature covers the fields above. The call returns the
  // signature's size, hence the test against 0.
  ok = ok && X509_sign(x, issuerKey, EVP_sha256()) > 0;
  if (!ok) cert.reset();
  return cert;
}

// open sets mode 0600 at creation, which keeps a new key file private to its owner. A file that
// already exists is truncated and keeps its mode.
bool writePem(const std::string& path, const std::function<int(FILE*)>& write) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  FILE* f = ::fdopen(fd, "w");
  if (f == nullptr) {
    ::close(fd);
    return false;
  }
  bool ok = write(f) == 1;
  // fclose stands first so that it runs even after a failed write, and because buffered data may
  // fail to reach the disk just here.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

TestCertificates MakeTestCertificates(const std::string& dir, const std::vector<std::string>& dnsNames) {
  TestCertificates out{dir, dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  PKey caKey(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  PKey serverKey(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  if (!caKey || !serverKey) {
    throw std::runtime_error("MakeTestCertificates: generating keys: " + opensslError());
  }
  // The CA comes first: the server certificate takes its issuer name, its authority key identifier
  // and its signature from it.
  Cert ca = makeCert(caKey.get(), nullptr, caKey.get(), "hovrel test CA",
                     {{NID_basic_constraints, "critical,CA:TRUE"},
                      {NID_key_usage, "critical,keyCertSign,cRLSign"},
                      {NID_subject_key_identifier, "hash"}});
  if (!ca) {
    throw std::runtime_error("MakeTestCertificates: making the CA: " + opensslError());
  }
  std::string altNames = "IP:127.0.0.1,DNS:localhost";
  for (const auto& name : dnsNames) altNames += ",DNS:" + name;
  Cert server = makeCert(serverKey.get(), ca.get(), caKey.get(), "127.0.0.1",
                         {{NID_basic_constraints, "critical,CA:FALSE"},
                          {NID_key_usage, "critical,digitalSignature"},
                          {NID_ext_key_usage, "serverAuth"},
                          {NID_subject_alt_name, altNames.c_str()},
                          {NID_subject_key_identifier, "hash"},
                          {NID_authority_key_identifier, "keyid:always"}});
  if (!server) {
    throw std::runtime_error("MakeTestCertificates: making the server certificate: " +
                             opensslError());
  }
  // Stops at the first file that fails. The CA's private key is not written, so nothing more can
  // be signed with it after the return.
  bool ok = writePem(out.caFile, [&](FILE* f) { return PEM_write_X509(f, ca.get()); }) &&
            writePem(out.certFile, [&](FILE* f) { return PEM_write_X509(f, server.get()); }) &&
            writePem(out.keyFile, [&](FILE* f) {
              return PEM_write_PrivateKey(f, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
            });
  if (!ok) {
    throw std::runtime_error("MakeTestCertificates: writing PEM files into " + dir);
  }
  return out;
}

}  // namespace hovrel::testkit
