/*
 * Checks the two health probers over real local sockets: one is given a base URL, the other works
 * out its target from app.ini. The tests start small servers that answer, fail, stay silent or
 * speak TLS, then compare the prober's error text, request counts and resolved target with what is
 * expected. The prober blocks the test thread while it waits, so handlers, cancellers and the TLS
 * server run on other threads and share state through atomics, a mutex or a join. Cases that must
 * time out use a one second deadline with short retries, and the cancel cases keep the default
 * timing.
 */
#include "internal/adapters/health.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "internal/testkit/httpserver.hpp"
#include "internal/testkit/silentlistener.hpp"
#include "internal/testkit/tempdir.hpp"

namespace hovrel::adapters {
namespace {

using namespace std::chrono_literals;
using testkit::Route;
using testkit::SilentListener;

// Deadlines that must pass in full; long enough that a busy machine still
// gets an answer and a retry in before them.
constexpr auto kShort = 1s;
// With a one second deadline this leaves room for roughly fifty tries, so the checks that want at
// least two requests have plenty of slack.
constexpr auto kTick = 20ms;

// An empty body suits the error statuses, where the expected messages depend on the status alone.
Route json(std::string body, int status = 200) {
  return Route{
      .status = status, .body = std::move(body), .headers = {{"Content-Type", "application/json"}}};
}

// Url("/") ends in a slash, which is cut off because the paths the prober asks for begin with one,
// and because portOf would otherwise return "4000/" for port 4000.
std::string baseOf(const testkit::HttpServer& srv) {
  std::string u = srv.Url("/");
  return u.substr(0, u.size() - 1);
}

// Searching from the end skips the colon after the scheme. The URL must end in its port, with no
// path behind it.
std::string portOf(const std::string& baseURL) { return baseURL.substr(baseURL.rfind(':') + 1); }

// A path left out of routes stands for an endpoint that this Gitea does not have. Probe asks the
// version endpoint first and turns to healthz on 401 or 403; Ping starts with healthz and turns to
// the version endpoint when healthz is missing.
TEST(HealthProber, ProbeAndPingOutcomes) {
  enum class Op { Probe, Ping };
  struct Case {
    std::string name;
    Op op;
    std::map<std::string, Route> routes;
    std::string want;  // "" for success
  } cases[] = {
      {"probe matches with v stripped",
       Op::Probe,
       {{"/api/v1/version", json(R"({"version":"1.24.3","x":1})")}},
       ""},
      {"probe wrong version",
       Op::Probe,
       {{"/api/v1/version", json(R"({"version":"1.24.2"})")}},
       R"(core: health check timed out after 1s: reported version "1.24.2", want "1.24.3")"},
      {"probe login required, healthy",
       Op::Probe,
       {{"/api/v1/version", json("", 401)}, {"/api/healthz", json(R"({"status":"pass"})")}},
       ""},
      {"probe login required, unhealthy",
       Op::Probe,
       {{"/api/v1/version", json("", 403)}, {"/api/healthz", json("", 503)}},
       "core: health check timed out after 1s: version endpoint answered 403 and healthz is "
       "not passing: healthz answered 503 Service Unavailable"},
      {"probe server error",
       Op::Probe,
       {{"/api/v1/version", json("oops", 500)}},
       "core: health check timed out after 1s: unexpected status 500 Internal Server Error"},
      {"ping healthy", Op::Ping, {{"/api/healthz", json(R"({"status":"pass"})")}}, ""},
      {"ping old gitea", Op::Ping, {{"/api/v1/version", json(R"({"version":"1.15.0"})")}}, ""},
      {"ping old gitea, login required",
       Op::Ping,
       {{"/api/v1/version", json("", 401)}},
       "core: ping timed out after 1s: no /api/healthz endpoint"},
      {"ping unhealthy",
       Op::Ping,
       {{"/api/healthz", json(R"({"status":"fail"})", 503)}},
       "core: ping timed out after 1s: healthz answered 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so the request counts below start at zero and no route is left
    // over from the case before.
    testkit::HttpServer srv;
    for (const auto& [path, r] : c.routes) srv.Handle(path, r);
    HttpHealthProber p(nullptr, baseOf(srv), kShort, kTick);
    auto ctx = base::Context::Background();
    // The wanted version is passed with its "v" although the servers report it without one. The
    // wrong version case expects want "1.24.3" in the message, so the prefix is dropped before
    // comparing.
    auto st = c.op == Op::Probe ? p.Probe(ctx, "v1.24.3") : p.Ping(ctx);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
      continue;
    }
    // This ends the whole test on an unexpected success, as there would be no error to read on the
    // next line.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
    // Counts the endpoint each operation asks first. In the case of the old Gitea that wants a
    // login, healthz has no route, so this relies on the server also counting requests for paths
    // nobody registered.
    EXPECT_GE(srv.RequestCount(c.op == Op::Probe ? "/api/v1/version" : "/api/healthz"), 2u)
        << "a failing answer ended the wait before the deadline";
  }
}

// The reason for the last failed try must still be readable behind the timeout text, and a missing
// endpoint must be recognisable by its error value.
TEST(HealthProber, ProbeErrorsKeepTheirCauses) {
  testkit::HttpServer srv;
  // Status 200 with a body that is no JSON gets past the status check, so the failure comes from
  // decoding.
  srv.Handle("/api/v1/version", json("not json"));
  srv.Handle("/api/healthz", json("", 404));
  HttpHealthProber p(nullptr, baseOf(srv), kShort, kTick);
  auto ctx = base::Context::Background();

  auto st = p.Probe(ctx, "1.24.3");
  ASSERT_FALSE(st);
  // Only the beginning is compared, because what follows is the JSON parser's own wording.
  EXPECT_TRUE(st.error().Message().starts_with(
      "core: health check timed out after 1s: decoding version response: "))
      << st.error().Message();

  auto health = p.Healthz(ctx);
  ASSERT_FALSE(health);
  // Matched by identity and not by text: this error sets "no such endpoint" apart from
  // "unhealthy".
  EXPECT_TRUE(health.error().Is(kNoHealthzEndpoint));
}

TEST(HealthProber, KeepsTryingUntilGiteaAnswers) {
  testkit::HttpServer srv;
  // Probe blocks this thread while the server answers, so the handler counts from another one and
  // the counter has to be atomic.
  std::atomic<int> calls = 0;
  srv.Handle("/api/v1/version", Route{.dynamic = [&](const testkit::RecordedRequest&) {
               // The increment comes first, so calls one and two get a 502 and the third gets the
               // right version.
               return ++calls < 3 ? json("", 502) : json(R"({"version":"1.24.3"})");
             }});
  // The ten seconds are only a ceiling. Success ends the wait, so the test normally takes little
  // more than two ticks.
  HttpHealthProber p(nullptr, baseOf(srv), 10s, kTick);
  auto st = p.Probe(base::Context::Background(), "1.24.3");
  EXPECT_TRUE(st) << st.error().Message();
  // Exactly three: two failures were retried, and nothing was sent after the good answer.
  EXPECT_EQ(calls, 3);
}

// The listener takes the connection and sends nothing, so no retry ever gets its turn and the
// deadline has to cut off the request itself. Both calls use up their second, about two in all,
// far from the 30 s below.
TEST(HealthProber, ARequestThatNeverAnswersEndsAtTheDeadline) {
  SilentListener silent;
  HttpHealthProber p(nullptr, silent.Url(), kShort, kTick);
  // Only a safety net: without the per-request bound this context would end
  // the probe instead, with a "cancelled" error.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);

  auto st = p.Probe(ctx, "1.24.3");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            fmt::format("core: health check timed out after 1s: Get \"{}/api/v1/version\": "
                        "context deadline exceeded",
                        silent.Url()));
  // Ping asks healthz first, hence the other path in its message.
  st = p.Ping(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            fmt::format("core: ping timed out after 1s: Get \"{}/api/healthz\": context "
                        "deadline exceeded",
                        silent.Url()));
  cancel();
}

// Cancels from inside the handler, so the context is already cancelled when the first answer
// arrives. Ending only at the deadline would take a minute and give the timeout message instead.
TEST(HealthProber, CancelEndsTheWait) {
  for (bool ping : {false, true}) {
    SCOPED_TRACE(ping ? "ping" : "probe");
    testkit::HttpServer srv;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Both answers count as failures, which is what sends the prober into its wait: Probe gets 200
    // with version 1.0.0 where it wants 1.24.3, and Ping gets a 503.
    auto answerThenCancel = [&, cancel = cancel](const testkit::RecordedRequest&) {
      cancel();
      return json(R"({"version":"1.0.0"})", ping ? 503 : 200);
    };
    srv.Handle("/api/v1/version", Route{.dynamic = answerThenCancel});
    srv.Handle("/api/healthz", Route{.dynamic = answerThenCancel});
    HttpHealthProber p(nullptr, baseOf(srv));  // the production 60 s and 1 s
    auto st = ping ? p.Ping(ctx) : p.Probe(ctx, "1.24.3");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), ping ? "core: ping cancelled: context canceled"
                                         : "core: health check cancelled: context canceled");
    // Callers can ask the error itself, so the cancelled state has to survive the prefix put
    // before it.
    EXPECT_TRUE(st.error().IsCancelled());
  }
}

// Here the cancel lands while a request is in flight, not between two tries.
TEST(HealthProber, CancelDuringAHangingRequest) {
  SilentListener silent;
  HttpHealthProber p(nullptr, silent.Url());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // A plain bool is enough: the other thread writes it, and it is read only after the join.
  bool connected = false;
  std::jthread canceller([&, cancel = cancel] {
    // Waiting for the connection makes sure the request has started. The cancel follows even when
    // none came, so Probe still returns and the assertion below reports it.
    connected = silent.WaitForConnection();
    cancel();
  });
  auto st = p.Probe(ctx, "1.24.3");
  canceller.join();
  ASSERT_TRUE(connected) << "the probe never connected";
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "core: health check cancelled: context canceled");
}

// Bad values fall back one by one: ports 0, 70000 and "http" all give 3000. A file that does not
// parse is dropped as a whole, so its valid HTTP_PORT = 4000 is ignored too. Enabling ACME raises
// the timeout to 180 s whatever the protocol.
TEST(ConfigHealthProber, ResolvesTheTargetFromAppIni) {
  struct Case {
    std::string name;
    std::optional<std::string> appIni;  // nullopt: no file
    std::string wantURL;
    base::Clock::duration wantTimeout = 60s;
  } cases[] = {
      {"no app.ini", std::nullopt, "http://127.0.0.1:3000"},
      {"empty", "", "http://127.0.0.1:3000"},
      {"https in capitals", "[server]\nPROTOCOL = HTTPS\nHTTP_PORT = 3443\n",
       "https://127.0.0.1:3443"},
      {"other protocol is http", "[server]\nPROTOCOL = http+unix\nHTTP_PORT = 8080\n",
       "http://127.0.0.1:8080"},
      {"port 0", "[server]\nHTTP_PORT = 0\n", "http://127.0.0.1:3000"},
      {"port too big", "[server]\nHTTP_PORT = 70000\n", "http://127.0.0.1:3000"},
      {"port text", "[server]\nHTTP_PORT = http\n", "http://127.0.0.1:3000"},
      {"port blanks", "[server]\nHTTP_PORT = \" 4000 \"\n", "http://127.0.0.1:4000"},
      {"other section", "[database]\nHTTP_PORT = 4000\n[server]\nDOMAIN = x\n",
       "http://127.0.0.1:3000"},
      {"acme TRUE", "[server]\nPROTOCOL = https\nHTTP_PORT = 443\nENABLE_ACME = TRUE\n",
       "https://127.0.0.1:443", 180s},
      {"acme t", "[server]\nENABLE_ACME = t\n", "http://127.0.0.1:3000", 180s},
      {"acme yes is no boolean", "[server]\nENABLE_ACME = yes\n", "http://127.0.0.1:3000", 60s},
      {"unparsable keeps defaults", "[server]\nHTTP_PORT = 4000\n\"broken = 1\n",
       "http://127.0.0.1:3000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir tmp;
    // nullopt writes nothing, while an empty string writes an empty file; both must lead to the
    // defaults.
    if (c.appIni) tmp.Write("app.ini", *c.appIni);
    ConfigHealthProber p(tmp.Path("app.ini").string());
    auto resolved = p.Resolve();
    EXPECT_EQ(resolved->BaseURL(), c.wantURL);
    EXPECT_EQ(resolved->Timeout(), c.wantTimeout);
  }
  testkit::TempDir tmp;
  // Two blanks before the name and one after it, all of which must be gone from the resolved
  // domain.
  tmp.Write("app.ini", "[server]\nDOMAIN =  git.example.test \n");
  EXPECT_EQ(ResolveProbeTarget(tmp.Path("app.ini").string()).domain, "git.example.test");
}

// app.ini is git's: a FIFO there must not hang the probe, nor a link send it
// to another file; both read as no app.ini.
TEST(ConfigHealthProber, APlantedAppIniReadsAsNone) {
  // The file behind both links names port 4000, so a prober that followed one would show 4000
  // instead of the default 3000.
  testkit::TempDir tmp;
  tmp.Write("other.ini", "[server]\nHTTP_PORT = 4000\n");
  // Asserted, because a FIFO that was never made would also read as no app.ini and the case would
  // prove nothing.
  ASSERT_EQ(::mkfifo(tmp.Path("fifo.ini").c_str(), 0600), 0);
  std::filesystem::create_symlink(tmp.Path("other.ini"), tmp.Path("link.ini"));
  // A hard link opens like any regular file; only its link count of two tells it apart.
  std::filesystem::create_hard_link(tmp.Path("other.ini"), tmp.Path("hard.ini"));
  for (const char* name : {"fifo.ini", "link.ini", "hard.ini"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ResolveProbeTarget(tmp.Path(name).string()).BaseURL(), "http://127.0.0.1:3000");
  }
}

TEST(ConfigHealthProber, ProbesThePortInAppIni) {
  testkit::HttpServer srv;
  srv.Handle("/api/v1/version", json(R"({"version":"1.24.3"})"));
  testkit::TempDir tmp;
  const std::string appIni = tmp.Path("custom/app.ini").string();
  // Made before app.ini exists, so the port can only come from a read at the time of the call.
  auto prober = NewConfigHealthProber(appIni);
  auto ctx = base::Context::Background();

  tmp.Write("custom/app.ini", fmt::format("[server]\nHTTP_PORT = {}\n", portOf(baseOf(srv))));
  auto st = prober->Probe(ctx, "v1.24.3");
  EXPECT_TRUE(st) << st.error().Message();
  // One request: the first answer matched, so there was no retry.
  EXPECT_EQ(srv.RequestCount("/api/v1/version"), 1u);

  // Read afresh on each call: the same prober follows the change.
  ConfigHealthProber shortProber(appIni, nullptr,
                                 HealthTiming{.timeout = kShort, .interval = kTick});
  SilentListener silent;
  tmp.Write("custom/app.ini", fmt::format("[server]\nHTTP_PORT = {}\n", portOf(silent.Url())));
  st = shortProber.Probe(ctx, "v1.24.3");
  ASSERT_FALSE(st);
  // The URL in the message shows that the probe went to the new port, where nothing answers.
  EXPECT_TRUE(st.error().Message().starts_with("core: health check timed out after 1s: Get \"" +
                                               silent.Url()));
}

// ForConfig gives a prober for another path, and null when the path is the one already in use or
// when the prober reads no app.ini at all. Nothing is probed here, so neither file has to exist.
TEST(ConfigHealthProber, FollowsTheInstallsOwnAppIni) {
  auto wired = NewConfigHealthProber("/etc/gitea/app.ini");
  auto rebound = wired->ForConfig("/srv/gitea/app.ini");
  auto* reading = dynamic_cast<ConfigHealthProber*>(rebound.get());
  ASSERT_NE(reading, nullptr);
  EXPECT_EQ(reading->ConfigPath(), "/srv/gitea/app.ini");
  EXPECT_EQ(wired->ForConfig("/etc/gitea/app.ini"), nullptr);
  EXPECT_EQ(std::make_shared<HttpHealthProber>(nullptr, "http://x")->ForConfig("/srv/gitea/app.ini"), nullptr);
}

// A one-connection HTTPS server that records the TLS server name it was sent
// and answers with Gitea's version.
class SniServer {
 public:
  explicit SniServer(const testkit::TestCertificates& certs) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    // The certificate is loaded before the key, so OpenSSL can check that the two belong together.
    if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, certs.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, certs.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("tls context");
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one; getsockname then writes the chosen port
    // back into the same struct.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(fd_, 4) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("listen");
    }
    port_ = ntohs(a.sin_port);
    // Started last, because serveOne uses ctx_ and fd_ as soon as it runs.
    thread_ = std::thread([this] { serveOne(); });
  }
  ~SniServer() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes accept when nobody came
    // The join comes before the descriptor and the TLS context are released, since the thread may
    // still be using both.
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  int Port() const { return port_; }
  // Returns a copy taken under the lock, as serveOne writes the name from its own thread. It is
  // empty until a handshake is done, and also when the client sent no name.
  std::string ServerName() {
    std::lock_guard l(mu_);
    return serverName_;
  }

 private:
  void serveOne() {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // The way out when the destructor shut the socket down before a client came.
    if (c < 0) return;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      {
        // Stored before the reply is sent, so a test whose probe has succeeded finds the name
        // here. It is copied because the pointer belongs to ssl.
        std::lock_guard l(mu_);
        serverName_ = name != nullptr ? name : "";
      }
      std::string req;
      char buf[1024];
      int n = 0;
      // Reads up to the blank line that ends the headers, which is all a GET sends. It also stops
      // when the client closes or the read fails.
      while (req.find("\r\n\r\n") == std::string::npos &&
             (n = SSL_read(ssl, buf, sizeof buf)) > 0) {
        req.append(buf, static_cast<size_t>(n));
      }
      std::string body = R"({"version":"1.24.3"})";
      std::string resp = fmt::format(
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
          "Connection: close\r\n\r\n{}",
          body.size(), body);
      SSL_write(ssl, resp.data(), static_cast<int>(resp.size()));
      // Tells the client that the data ended on purpose and was not cut short.
      SSL_shutdown(ssl);
    }
    // SSL_set_fd leaves the descriptor with the caller, so it needs its own close after this.
    SSL_free(ssl);
    ::close(c);
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string serverName_;
};

TEST(ConfigHealthProber, HttpsSendsTheDomainAndAcceptsTheLocalCertificate) {
  testkit::TempDir tmp;
  // Signed by a CA nobody trusts, and for 127.0.0.1 rather than the domain.
  auto certs = testkit::MakeTestCertificates(tmp.path().string());
  SniServer srv(certs);
  tmp.Write("app.ini", fmt::format("[server]\nPROTOCOL = https\nDOMAIN = git.example.test\n"
                                   "HTTP_PORT = {}\n",
                                   srv.Port()));
  // SniServer accepts a single connection, so the first try has to succeed; a retry would find
  // nobody accepting.
  ConfigHealthProber p(tmp.Path("app.ini").string(), nullptr,
                       HealthTiming{.timeout = 5s, .interval = kTick});
  auto st = p.Probe(base::Context::Background(), "1.24.3");
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_EQ(srv.ServerName(), "git.example.test");
}

TEST(ConfigHealthProber, UnverifiedRequestsStayOnThisHost) {
  // A DOMAIN or a URL pointing elsewhere must not turn the unverified client
  // into one that talks to another machine.
  base::HttpClient client(base::HttpClientOptions{.insecureSkipVerifyLoopbackOnly = true,
                                                  .loopbackServerName = "git.example.test"});
  // An outside address, a name for this host, and the expected server name itself. Even localhost
  // is refused, so a name is not enough to count as loopback.
  for (std::string url : {"https://192.0.2.1:3000/api/healthz", "https://localhost:3000/",
                          "https://git.example.test/"}) {
    SCOPED_TRACE(url);
    auto r = client.Get(base::Context::Background(), url);
    ASSERT_FALSE(r);
    // Checks for the refusal text, so that an ordinary connection failure cannot pass for a
    // refusal.
    EXPECT_NE(r.error().Message().find("refusing to skip certificate verification for "
                                       "non-loopback host"),
              std::string::npos)
        << r.error().Message();
  }
}

}  // namespace
}  // namespace hovrel::adapters
