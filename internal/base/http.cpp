#include "internal/base/http.hpp"

#include "internal/base/curlapi.hpp"
#include "internal/base/gotext.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <curl/curl.h>

namespace hovrel::base {

namespace {

// Go names the operation in its errors after the method: `Get "URL": ...`.
std::string goOp(std::string_view method) {
  std::string op(method);
  for (std::size_t i = 1; i < op.size(); ++i) {
    op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  }
  return op;
}

bool isToken(std::string_view s) {
  constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::ranges::all_of(s, [&](unsigned char c) {
    return std::isalnum(c) || extra.find(static_cast<char>(c)) != std::string_view::npos;
  });
}

bool isFieldValue(std::string_view s) {
  return std::ranges::none_of(s, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Like Go, never send loopback traffic (Gitea's health checks) through a proxy
// named in the environment; curl would, and setting CURLOPT_NOPROXY replaces
// the environment's list rather than adding to it.
std::string noProxy() {
  std::string list = "localhost,127.0.0.0/8,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const char* env = std::getenv(name);
    if (env == nullptr || *env == '\0') continue;
    // curl honours "*" only as the whole list.
    return std::string_view(env) == "*" ? std::string("*") : fmt::format("{},{}", env, list);
  }
  return list;
}

Result<const CurlApi*> globalInit() {
  auto curl = Curl();
  if (!curl) return Failf("http: {}", curl.error());
  // curl_global_init is not thread-safe; a function-local static is.
  static const CURLcode rc = (*curl)->global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) return Failf("http: initialising libcurl: {}", (*curl)->easy_strerror(rc));
  return curl;
}

// Handles exist only once libcurl is loaded.
const CurlApi& loaded() { return **Curl(); }

// One CA store per certificate bundle for the whole process, parsed again
// only when the bundle file changes. OpenSSL 3 takes tens of milliseconds to
// parse the system bundle, and curl parses it again for every connection
// (its own cache lives in a multi handle, which every request here makes
// anew): a release download, which fetches its checksum and signature beside
// the executable, paid for three parses just as its transfer was to begin,
// and paid again after the release listing had parsed the same bundle.

// A counted reference to a shared store.
class CaStoreRef {
 public:
  CaStoreRef() = default;
  CaStoreRef(const CurlOpenSslApi* ssl, X509_STORE* store) : ssl_(ssl), store_(store) {}
  ~CaStoreRef() {
    if (store_ != nullptr) ssl_->X509_STORE_free(store_);
  }
  CaStoreRef(CaStoreRef&& o) noexcept
      : ssl_(o.ssl_), store_(std::exchange(o.store_, nullptr)) {}
  CaStoreRef& operator=(CaStoreRef&& o) noexcept {
    std::swap(ssl_, o.ssl_);
    std::swap(store_, o.store_);
    return *this;
  }
  X509_STORE* get() const { return store_; }
  explicit operator bool() const { return store_ != nullptr; }

 private:
  const CurlOpenSslApi* ssl_ = nullptr;
  X509_STORE* store_ = nullptr;
};

class CaStores {
 public:
  // The store of the bundle file and the hashed directory dir (either may be
  // empty, not both); empty when they cannot be loaded, so that curl loads
  // them itself and reports why.
  CaStoreRef Get(const CurlOpenSslApi& ssl, const std::string& file, const std::string& dir) {
    // A bundle updated while the process runs (a CA added to the system's,
    // say, while the terminal UI is open) must be seen by the next request.
    Version version;
    if (!file.empty()) {
      struct stat st{};
      if (::stat(file.c_str(), &st) != 0) return {};
      version = Version{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    }
    // Held while a store loads: requests started together wait for the one
    // parse rather than each making its own.
    std::lock_guard lock(mu_);
    Entry& e = stores_[{file, dir}];
    if (e.store == nullptr || e.version != version) {
      X509_STORE* fresh = load(ssl, file, dir);
      if (fresh == nullptr) return {};
      if (e.store != nullptr) ssl.X509_STORE_free(e.store);
      e = Entry{fresh, version};
    }
    ssl.X509_STORE_up_ref(e.store);
    return CaStoreRef(&ssl, e.store);
  }

 private:
  // What tells one content of the bundle file from the next.
  struct Version {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    time_t mtimeSec = 0;
    long mtimeNsec = 0;
    bool operator==(const Version&) const = default;
  };
  struct Entry {
    X509_STORE* store = nullptr;
    Version version;
  };

  static X509_STORE* load(const CurlOpenSslApi& ssl, const std::string& file, const std::string& dir) {
    if (file.empty() && dir.empty()) return nullptr;
    X509_STORE* store = ssl.X509_STORE_new();
    if (store == nullptr) return nullptr;
    if ((!file.empty() && ssl.X509_STORE_load_file(store, file.c_str()) != 1) ||
        (!dir.empty() && ssl.X509_STORE_load_path(store, dir.c_str()) != 1)) {
      // Left on this thread's queue, the reasons would be read as those of
      // the next TLS failure on it.
      ssl.ERR_clear_error();
      ssl.X509_STORE_free(store);
      return nullptr;
    }
    // What curl sets on the store of a transfer that verifies its peer.
    ssl.X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    return store;
  }

  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Entry> stores_;
};

// The shared store for a verified HTTPS request on h: the bundle file caFile
// or, when it is empty, curl's own, and curl's own certificate directory.
CaStoreRef sharedCaStore(const CurlApi& curl, CURL* h, const std::string& caFile) {
  const CurlOpenSslApi* ssl = CurlOpenSsl();
  if (ssl == nullptr) return {};
  std::string file = caFile, dir;
  char* builtIn = nullptr;
  if (file.empty() && curl.easy_getinfo(h, CURLINFO_CAINFO, &builtIn) == CURLE_OK && builtIn != nullptr) {
    file = builtIn;
  }
  builtIn = nullptr;
  if (curl.easy_getinfo(h, CURLINFO_CAPATH, &builtIn) == CURLE_OK && builtIn != nullptr) dir = builtIn;
  static CaStores stores;
  return stores.Get(*ssl, file, dir);
}

CURLcode useCaStore(CURL*, void* sslCtx, void* store) {
  CurlOpenSsl()->SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslCtx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

struct EasyDeleter {
  void operator()(CURL* h) const { loaded().easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { loaded().multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { loaded().slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { loaded().url_cleanup(u); }
};

// The state the curl callbacks share with the request that started them.
struct Transfer {
  const CurlApi* curl = nullptr;
  const Context* ctx = nullptr;
  const std::function<bool(std::string_view)>* onData = nullptr;
  const std::function<bool(const HttpResponse&)>* onResponse = nullptr;
  CURL* easy = nullptr;
  HttpResponse* resp = nullptr;
  bool followRedirects = true;
  std::string reason;
  bool headersDone = false;  // the final response's header block has ended
  std::string redirectTo;  // Location of the last redirect curl went after
  bool cancelled = false;
  bool consumerStopped = false;
};

// The status line and content length of the response in t as Go reports them.
void fillStatus(Transfer& t) {
  HttpResponse& resp = *t.resp;
  std::string reason = t.reason.empty() ? StatusText(resp.statusCode) : std::string(t.reason);
  resp.status = reason.empty() ? fmt::format("{}", resp.statusCode)
                               : fmt::format("{} {}", resp.statusCode, reason);
  curl_off_t length = -1;
  t.curl->easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  resp.contentLength = length;
}

bool isFollowedRedirect(const Transfer& t) {
  int code = t.resp->statusCode;
  bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
  return t.followRedirects && redirect && t.resp->Header("Location").has_value();
}

// Every response curl sees (redirects, 1xx, the final one) passes through
// here; a status line starts a new response, so only the last one's headers
// survive. Lines after the final header block are trailers and are dropped.
size_t onHeader(char* buf, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(buf, size * n);
  if (line.starts_with("HTTP/")) {
    t.resp->headers.clear();
    t.resp->statusCode = 0;
    t.reason.clear();
    t.headersDone = false;
    std::string_view rest = base::TrimASCII(line);
    auto sp = rest.find(' ');
    if (sp != std::string_view::npos) {
      rest = rest.substr(sp + 1);
      auto code = rest.substr(0, rest.find(' '));
      std::from_chars(code.data(), code.data() + code.size(), t.resp->statusCode);
      if (code.size() < rest.size()) t.reason = base::TrimASCII(rest.substr(code.size()));
    }
    return size * n;
  }
  if (t.headersDone) return size * n;
  std::string_view l = base::TrimASCII(line);
  if (l.empty()) {
    bool redirect = isFollowedRedirect(t);
    if (redirect) t.redirectTo = t.resp->Header("Location").value_or("");
    t.headersDone = t.resp->statusCode >= 200 && !redirect;
    if (t.headersDone && t.onResponse != nullptr && *t.onResponse) {
      fillStatus(t);
      if (!(*t.onResponse)(*t.resp)) {
        t.consumerStopped = true;
        return 0;
      }
    }
    return size * n;
  }
  if ((line[0] == ' ' || line[0] == '\t') && !t.resp->headers.empty()) {
    auto& last = t.resp->headers.back().second;
    last += ' ';
    last += l;
    return size * n;
  }
  auto colon = l.find(':');
  if (colon != std::string_view::npos) {
    t.resp->headers.emplace_back(std::string(base::TrimASCII(l.substr(0, colon))),
                                 std::string(base::TrimASCII(l.substr(colon + 1))));
  }
  return size * n;
}

size_t onBody(char* buf, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  if (!(*t.onData)(std::string_view(buf, size * n))) {
    t.consumerStopped = true;
    return 0;
  }
  return size * n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.ctx->Done()) {
    t.cancelled = true;
    return 1;
  }
  return 0;
}

Result<std::string> schemeOf(const CurlApi& curl, std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl.url());
  if (!u) return Failf("out of memory");
  std::string s(url);
  if (CURLUcode rc = curl.url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return Failf("invalid URL: {}", curl.url_strerror(rc));
  }
  char* scheme = nullptr;
  if (curl.url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr) {
    return Failf("invalid URL: missing scheme");
  }
  std::string out(scheme);
  curl.free(scheme);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string unbracket(std::string host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

bool isIPLiteral(const std::string& host) {
  in6_addr a6{};
  in_addr a4{};
  const std::string h = unbracket(host);
  return inet_pton(AF_INET6, h.c_str(), &a6) == 1 || inet_pton(AF_INET, h.c_str(), &a4) == 1;
}

bool isLoopbackIP(const std::string& host) {
  in6_addr a6{};
  in_addr a4{};
  const std::string h = unbracket(host);
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return inet_pton(AF_INET, h.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

// Where an unverified loopback request goes: the URL handed to curl (its host
// replaced by the server name, which curl then sends as SNI and Host) and the
// CURLOPT_CONNECT_TO entry that still takes the connection to the URL's own
// loopback address.
struct LoopbackRoute {
  std::string url;
  std::string connectTo;  // empty when no server name is sent
};

Result<LoopbackRoute> loopbackRoute(const CurlApi& curl, const std::string& url,
                                    const std::string& serverName) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl.url());
  if (!u) return Failf("out of memory");
  auto get = [&](CURLUPart part, unsigned flags) {
    char* v = nullptr;
    std::string out;
    if (curl.url_get(u.get(), part, &v, flags) == CURLUE_OK && v != nullptr) out = v;
    curl.free(v);
    return out;
  };
  if (CURLUcode rc = curl.url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return Failf("invalid URL: {}", curl.url_strerror(rc));
  }
  const std::string host = get(CURLUPART_HOST, 0);
  if (!isLoopbackIP(host)) {
    return Failf("refusing to skip certificate verification for non-loopback host \"{}\"", host);
  }
  // TLS carries no IP address as a server name.
  if (serverName.empty() || isIPLiteral(serverName)) return LoopbackRoute{.url = url};
  const std::string port = get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (curl.url_set(u.get(), CURLUPART_HOST, serverName.c_str(), 0) != CURLUE_OK) {
    return Failf("invalid TLS server name \"{}\"", serverName);
  }
  return LoopbackRoute{.url = get(CURLUPART_URL, 0),
                       .connectTo = fmt::format("{}:{}:{}:{}", serverName, port, host, port)};
}

}  // namespace

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {}

Result<HttpResponse> HttpClient::Stream(const Context& ctx, const HttpRequest& req,
                                        const std::function<bool(std::string_view)>& onData) {
  return Stream(ctx, req, {}, onData);
}

Result<HttpResponse> HttpClient::Stream(const Context& ctx, const HttpRequest& req,
                                        const std::function<bool(const HttpResponse&)>& onResponse,
                                        const std::function<bool(std::string_view)>& onData) {
  const std::string op = goOp(req.method);
  auto fail = [&](auto&& reason) { return Failf("{} \"{}\": {}", op, req.url, reason); };

  auto loadedCurl = globalInit();
  if (!loadedCurl) return Fail(loadedCurl.error());
  const CurlApi& curl = **loadedCurl;
  if (req.method != "GET" && req.method != "HEAD" && req.method != "DELETE") {
    return fail(fmt::format("unsupported method \"{}\"", req.method));
  }
  auto scheme = schemeOf(curl, req.url);
  if (!scheme) return fail(scheme.error());
  if (*scheme != "http" && *scheme != "https") {
    return fail(fmt::format("unsupported protocol scheme \"{}\"", *scheme));
  }
  if (auto err = ctx.Err()) return fail(*err);

  const bool insecureLoopback = options_.insecureSkipVerifyLoopbackOnly;
  std::string curlUrl = req.url;
  std::unique_ptr<curl_slist, SlistDeleter> connectTo;
  if (insecureLoopback) {
    auto route = loopbackRoute(curl, req.url, *scheme == "https" ? options_.loopbackServerName : "");
    if (!route) return fail(route.error());
    curlUrl = route->url;
    if (!route->connectTo.empty()) {
      connectTo.reset(curl.slist_append(nullptr, route->connectTo.c_str()));
      if (!connectTo) return fail("out of memory");
    }
  }

  std::unique_ptr<curl_slist, SlistDeleter> headerList;
  for (const auto& [name, value] : req.headers) {
    if (!isToken(name)) return fail(fmt::format("net/http: invalid header field name \"{}\"", name));
    if (!isFieldValue(value)) {
      return fail(fmt::format("net/http: invalid header field value for \"{}\"", name));
    }
    // "Name:" alone would tell curl to drop the header; "Name;" sends it empty.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl.slist_append(headerList.get(), line.c_str());
    if (next == nullptr) return fail("out of memory");
    headerList.release();
    headerList.reset(next);
  }

  // Declared before the handles: curl may touch them until it is cleaned up.
  CaStoreRef caStore;
  HttpResponse resp;
  Transfer t{.curl = &curl, .ctx = &ctx, .onData = &onData, .onResponse = &onResponse, .resp = &resp,
             // An unverified request must not be sent on to another host.
             .followRedirects = options_.maxRedirects > 0 && !insecureLoopback};
  char errbuf[CURL_ERROR_SIZE] = {};
  std::unique_ptr<CURL, EasyDeleter> easy(curl.easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl.multi_init());
  if (!easy || !multi) return fail("out of memory");

  CURL* h = easy.get();
  t.easy = h;
  curl.easy_setopt(h, CURLOPT_URL, curlUrl.c_str());
  curl.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Going from https down to http would hand a verified download to anyone on
  // the path; curl then fails the transfer instead of following.
  curl.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, *scheme == "https" ? "https" : "http,https");
  curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, t.followRedirects ? 1L : 0L);
  curl.easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(options_.maxRedirects));
  curl.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, insecureLoopback ? 0L : 1L);
  curl.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, insecureLoopback ? 0L : 2L);
  if (insecureLoopback) {
    // A proxy would dial "127.0.0.1" on its own host.
    curl.easy_setopt(h, CURLOPT_PROXY, "");
    curl.easy_setopt(h, CURLOPT_CONNECT_TO, connectTo.get());
  }
  curl.easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (*scheme == "https" && !insecureLoopback && options_.caPEM.empty()) {
    caStore = sharedCaStore(curl, h, options_.caFile);
  }
  if (caStore && curl.easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, useCaStore) == CURLE_OK) {
    // The shared store replaces the one curl would have loaded from these.
    curl.easy_setopt(h, CURLOPT_SSL_CTX_DATA, caStore.get());
    curl.easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl.easy_setopt(h, CURLOPT_CAPATH, nullptr);
  } else if (!options_.caFile.empty()) {
    curl.easy_setopt(h, CURLOPT_CAINFO, options_.caFile.c_str());
  }
  if (!options_.caPEM.empty()) {
    // Neither the bundle nor the certificate directory curl was built with
    // may add roots to the ones given.
    curl_blob blob{.data = const_cast<char*>(options_.caPEM.data()),
                   .len = options_.caPEM.size(),
                   .flags = CURL_BLOB_COPY};
    curl.easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl.easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl.easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  }
  if (options_.noProxy) curl.easy_setopt(h, CURLOPT_PROXY, "");
  if (options_.http11Only) curl.easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  if (options_.timeout.count() > 0) {
    curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  }
  const std::string bypass = noProxy();
  curl.easy_setopt(h, CURLOPT_NOPROXY, bypass.c_str());
  curl.easy_setopt(h, CURLOPT_USERAGENT, "hovrel");
  if (req.method == "HEAD") {
    curl.easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET") {
    curl.easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl.easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
  curl.easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl.easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl.easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl.easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  // Driving the easy handle through a private multi handle lets a cancelled
  // context wake the wait at once; curl_easy_perform would only look at the
  // progress callback about once a second while the peer is silent.
  CURLM* m = multi.get();
  if (curl.multi_add_handle(m, h) != CURLM_OK) return fail("out of memory");
  CURLcode rc = CURLE_OK;
  {
    std::stop_callback wake(ctx.Token(), [&curl, m] { curl.multi_wakeup(m); });
    int running = 1;
    while (running > 0) {
      CURLMcode mc = curl.multi_perform(m, &running);
      if (mc == CURLM_OK && running > 0) mc = curl.multi_poll(m, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        curl.multi_remove_handle(m, h);
        return fail(curl.multi_strerror(mc));
      }
    }
    int left = 0;
    while (CURLMsg* msg = curl.multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) rc = msg->data.result;
    }
  }
  curl.multi_remove_handle(m, h);

  if (rc != CURLE_OK) {
    if (t.cancelled) {
      if (auto err = ctx.Err()) return fail(*err);
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      auto deadline = Error::FromSentinel(kDeadlineExceeded);
      return t.headersDone
                 ? Failf("{} \"{}\": {} (Client.Timeout or context cancellation while reading body)",
                         op, req.url, deadline)
                 : Failf("{} \"{}\": {} (Client.Timeout exceeded while awaiting headers)", op,
                         req.url, deadline);
    }
    if (t.consumerStopped) return fail("transfer stopped by the receiver");
    if (rc == CURLE_TOO_MANY_REDIRECTS) {
      return fail(fmt::format("stopped after {} redirects", options_.maxRedirects));
    }
    // The request's own scheme was checked above, so only a redirect's can
    // be refused here.
    if (rc == CURLE_UNSUPPORTED_PROTOCOL && !t.redirectTo.empty()) {
      return fail(fmt::format("refusing redirect to \"{}\"", t.redirectTo));
    }
    return fail(errbuf[0] != '\0' ? std::string_view(errbuf) : curl.easy_strerror(rc));
  }

  long code = 0;
  curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  resp.statusCode = static_cast<int>(code);
  fillStatus(t);
  char* effective = nullptr;
  curl.easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  if (effective != nullptr) resp.effectiveUrl = effective;
  return resp;
}

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& req) {
  std::string body;
  bool tooLarge = false;
  auto r = Stream(ctx, req, [&](std::string_view chunk) {
    if (body.size() + chunk.size() > options_.maxBodyBytes) {
      tooLarge = true;
      return false;
    }
    body.append(chunk);
    return true;
  });
  if (!r && tooLarge) {
    return Failf("{} \"{}\": http: response body exceeds {} bytes", goOp(req.method), req.url,
                 options_.maxBodyBytes);
  }
  if (r) r->body = std::move(body);
  return r;
}

Result<HttpResponse> HttpClient::Get(const Context& ctx, std::string_view url,
                                     HttpHeaders headers) {
  return Do(ctx, HttpRequest{.method = "GET", .url = std::string(url), .headers = std::move(headers)});
}

Result<std::string> GetCapped(HttpClient& http, const Context& ctx, const HttpRequest& req,
                              std::size_t maxBytes, const CappedGetTexts& texts) {
  std::optional<HttpResponse> head;
  std::string body;
  bool tooLarge = false;
  auto resp = http.Stream(
      ctx, req,
      [&](const HttpResponse& r) {
        head = r;
        return r.statusCode == 200;
      },
      [&](std::string_view chunk) {
        if (body.size() + chunk.size() > maxBytes) {
          tooLarge = true;
          return false;
        }
        body.append(chunk);
        return true;
      });
  if (head && head->statusCode != 200) {
    return Failf("{}: unexpected status {}", texts.status, head->status);
  }
  if (!resp) {
    if (!head) return Failf("{}: {}", texts.request, resp.error());
    if (tooLarge) {
      return Failf("{}: {}", texts.body, Errorf("{} exceeds {} bytes", texts.subject, maxBytes));
    }
    return Failf("{}: {}", texts.body, resp.error());
  }
  return body;
}

}  // namespace hovrel::base
