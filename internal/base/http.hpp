#pragma once
// An HTTP client over libcurl that behaves like Go's net/http client where it
// matters to callers: a non-2xx answer is a response, not an error; errors
// read `Get "URL": reason`; redirects are followed but never from https down
// to http; certificates are always verified.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace hovrel::base {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpClientOptions {
  // Overall time allowed per request, body included; 0 = none.
  std::chrono::milliseconds timeout{0};
  bool http11Only = false;
  // Cap for bodies read whole (Do, Get); a longer body is an error.
  std::size_t maxBodyBytes = 8 << 20;
  // CA bundle used instead of the system's; empty = the system's bundle.
  std::string caFile;
  // CA certificates in PEM, trusted instead of the system's and of caFile;
  // empty = not used. Lets a caller trust exactly the bundle it read.
  std::string caPEM;
  // Ignore proxies named in the environment: the request goes straight to
  // its host.
  bool noProxy = false;
  // Redirects followed before giving up; 0 returns the 3xx response itself.
  int maxRedirects = 10;
  // Only for probing a server on this machine through its own TLS port, whose
  // certificate names its public domain: the certificate is not verified and
  // redirects are not followed, and a request to anything but a literal
  // loopback address (127.0.0.0/8, ::1) is refused.
  bool insecureSkipVerifyLoopbackOnly = false;
  // With the option above: the TLS server name (and Host) sent to the
  // loopback address, e.g. that domain; empty sends none.
  std::string loopbackServerName;
};

struct HttpRequest {
  std::string method = "GET";  // GET, HEAD or DELETE
  std::string url;
  HttpHeaders headers;  // a name may appear more than once
};

struct HttpResponse {
  int statusCode = 0;
  std::string status;  // "404 Not Found"
  HttpHeaders headers;  // of the final response
  int64_t contentLength = -1;  // -1 when unknown
  std::string body;  // filled by Do and Get only
  std::string effectiveUrl;  // after redirects

  // First value of the header, compared case-insensitively.
  std::optional<std::string> Header(std::string_view name) const;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});

  // Streams the body to onData on the calling thread; onData returning false
  // aborts the transfer with an error.
  Result<HttpResponse> Stream(const Context& ctx, const HttpRequest& req,
                              const std::function<bool(std::string_view)>& onData);
  // As above, and onResponse sees the final response (status, headers,
  // content length; no body) before its first body byte, even when the body
  // then breaks off; returning false aborts the transfer with an error.
  Result<HttpResponse> Stream(const Context& ctx, const HttpRequest& req,
                              const std::function<bool(const HttpResponse&)>& onResponse,
                              const std::function<bool(std::string_view)>& onData);
  // Reads the body whole, up to maxBodyBytes.
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req);
  Result<HttpResponse> Get(const Context& ctx, std::string_view url, HttpHeaders headers = {});

 private:
  HttpClientOptions options_;
};

// How GetCapped words its failures. Each text is followed by ": " and the
// cause, except status, which is followed by ": unexpected status 404 Not Found".
struct CappedGetTexts {
  // No answer came: "gitea: requesting version listing".
  std::string_view request;
  // The answer was not 200 OK: "gitea: version listing".
  std::string_view status;
  // The body broke off or ran past the cap: "gitea: reading version listing".
  std::string_view body;
  // Names the body in "<subject> exceeds N bytes": "the listing".
  std::string_view subject;
};

// Sends req and returns the body of a 200 OK answer, reading at most
// maxBytes of it; the body of any other answer is not read at all.
Result<std::string> GetCapped(HttpClient& http, const Context& ctx, const HttpRequest& req,
                              std::size_t maxBytes, const CappedGetTexts& texts);

}  // namespace hovrel::base
