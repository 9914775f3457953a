#pragma once
// A scriptable HTTP/1.1 server on 127.0.0.1 for tests: each path answers with
// a Route that can also misbehave on purpose (cut the body short, stall,
// ignore Range), optionally over TLS with certificates made at test time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hovrel::testkit {

struct RecordedRequest {
  std::string method;
  std::string path;  // the request target as sent, query included
  std::vector<std::pair<std::string, std::string>> headers;

  // First value of the header, compared case-insensitively.
  std::optional<std::string> Header(std::string_view name) const;
};

struct Route {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra response headers
  // Answer "Range: bytes=N-" / "bytes=N-M" with 206 and Content-Range;
  // false sends the whole body with 200 regardless.
  bool honourRange = true;
  bool acceptRanges = true;  // send "Accept-Ranges: bytes"
  bool omitContentLength = false;  // the body then ends when the connection closes
  // Close the connection after this many body bytes.
  std::optional<std::size_t> cutAfter;
  // Pause after this many body bytes for stallFor, or until the server stops
  // when stallFor is zero.
  std::optional<std::size_t> stallAfter;
  std::chrono::milliseconds stallFor{0};
  // When set, the route to answer with is computed per request.
  std::function<Route(const RecordedRequest&)> dynamic;
};

class HttpServer {
 public:
  struct Tls {
    std::string certPemFile, keyPemFile;
  };

  // Listens on 127.0.0.1 at once, on port or, when it is 0, on an ephemeral
  // port; throws std::runtime_error when it cannot.
  explicit HttpServer(std::optional<Tls> tls = std::nullopt, uint16_t port = 0);
  // Stops at once, even while a route is stalling, and joins every thread.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Routes match the path without its query; unknown paths get 404.
  void Handle(std::string path, Route r);
  // The same route under several paths, its body held once.
  void HandleShared(std::string path, std::shared_ptr<const Route> r);
  // "http://127.0.0.1:PORT/path" (https with TLS).
  std::string Url(std::string_view path = "/") const;
  std::vector<RecordedRequest> Requests() const;
  // Requests whose path, query left out, equals path.
  std::size_t RequestCount(std::string_view path) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A self-signed CA and a server certificate it signed for 127.0.0.1,
// localhost and dnsNames, written as PEM files into dir (which must exist).
// Failures throw std::runtime_error, which gtest reports as a failed test.
struct TestCertificates {
  std::string dir, caFile, certFile, keyFile;
};
TestCertificates MakeTestCertificates(const std::string& dir,
                                      const std::vector<std::string>& dnsNames = {});

}  // namespace hovrel::testkit
