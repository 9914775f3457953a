/*
 * Runs HttpClient and GetCapped against servers started by the tests themselves, so both ends of
 * an exchange can be checked: the Result handed to the caller and the requests the server
 * recorded. Handle registers a Route under a path before it is requested, and the Route describes
 * the answer, including a cut, a stall or a missing length. Tests over TLS first make certificates
 * in a temporary directory, which has to exist for as long as requests read a bundle from it. Many
 * failures are compared by their full text, which pins the wording callers see.
 */
#include "internal/base/http.hpp"

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/testkit/httpserver.hpp"
#include "internal/testkit/silentlistener.hpp"
#include "internal/testkit/tempdir.hpp"

namespace hovrel::base {
namespace {

using testkit::HttpServer;
using testkit::Route;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Parent of the contexts made with WithCancel and WithTimeout below. It is passed directly where
// the context must play no part in how a request ends.
const Context kBg = Context::Background();

TEST(HttpClient, StatusLineAndBody) {
  HttpServer srv;
  srv.Handle("/ok", Route{.body = "hello"});
  srv.Handle("/teapot", Route{.status = 418, .body = "short and stout"});
  srv.Handle("/boom", Route{.status = 500, .body = "boom"});
  struct Case {
    std::string path;
    int code;
    std::string status;
    std::string body;
  };
  // The 404, 418 and 500 answers must arrive as values with their bodies, since only a failed
  // exchange is an error. "/missing" has no route, so its text is the server's own default answer.
  for (const auto& c : std::vector<Case>{
           {"/ok", 200, "200 OK", "hello"},
           {"/missing", 404, "404 Not Found", "404 page not found\n"},
           {"/teapot", 418, "418 I'm a teapot", "short and stout"},
           {"/boom", 500, "500 Internal Server Error", "boom"},
       }) {
    SCOPED_TRACE(c.path);
    auto r = HttpClient().Get(kBg, srv.Url(c.path));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->statusCode, c.code);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    // The body is compared with the announced length too: "hello" gives 5. The cast avoids
    // comparing a signed with an unsigned number.
    EXPECT_EQ(r->contentLength, static_cast<int64_t>(c.body.size()));
    EXPECT_EQ(r->effectiveUrl, srv.Url(c.path));
  }
}

TEST(HttpClient, MethodsAndRequestHeadersReachTheServer) {
  HttpServer srv;
  srv.Handle("/f", Route{.body = "0123456789", .headers = {{"X-Served-By", "test"}}});
  HttpClient client;

  auto head = client.Do(kBg, {.method = "HEAD", .url = srv.Url("/f")});
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(head->status, "200 OK");
  EXPECT_EQ(head->body, "");
  // HEAD carries the length of the body a GET would return, 10 for "0123456789", while the body
  // stays empty. A client that waited for those 10 bytes would hang or fail here.
  EXPECT_EQ(head->contentLength, 10);
  EXPECT_EQ(head->Header("content-length"), "10");
  EXPECT_EQ(head->Header("x-served-by"), "test");

  auto del = client.Do(kBg, {.method = "DELETE", .url = srv.Url("/f")});
  ASSERT_TRUE(del) << del.error().Message();

  // libcurl drops a header line that has nothing after its colon, so an empty value such as
  // X-Empty reaches the server only if the client writes it in curl's special form.
  auto get = client.Get(kBg, srv.Url("/f?x=1"),
                        {{"Accept", "application/json"}, {"X-Multi", "a"}, {"X-Multi", "b"},
                         {"X-Empty", ""}});
  ASSERT_TRUE(get) << get.error().Message();

  // One client made all three requests in turn, so the records are in call order, and index 2 is
  // the GET with its query string intact.
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "HEAD");
  EXPECT_EQ(reqs[1].method, "DELETE");
  EXPECT_EQ(reqs[2].method, "GET");
  EXPECT_EQ(reqs[2].path, "/f?x=1");
  EXPECT_EQ(reqs[2].Header("accept"), "application/json");
  EXPECT_EQ(reqs[2].Header("X-Empty"), "");
  std::vector<std::string> multi;
  for (const auto& [k, v] : reqs[2].headers) {
    if (k == "X-Multi") multi.push_back(v);
  }
  // Repeated names must stay separate headers in the order given; joining them as "a, b" or
  // keeping only the last would fail.
  EXPECT_EQ(multi, (std::vector<std::string>{"a", "b"}));
}

TEST(HttpClient, RangeRequests) {
  HttpServer srv;
  srv.Handle("/ranged", Route{.body = "0123456789"});
  srv.Handle("/unranged", Route{.body = "0123456789", .honourRange = false, .acceptRanges = false});
  struct Case {
    std::string name, path;
    int code;
    std::string body;
    std::optional<std::string> contentRange, acceptRanges;
  };
  // "bytes=6-" asks for everything from offset 6, so of ten bytes the last four, 6 to 9, come back
  // with a 206. A server that ignores the range sends all ten with a 200, and the caller has to
  // tell the two apart by the status.
  for (const auto& c : std::vector<Case>{
           {"honoured", "/ranged", 206, "6789", "bytes 6-9/10", "bytes"},
           {"ignored", "/unranged", 200, "0123456789", std::nullopt, std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    auto r = HttpClient().Get(kBg, srv.Url(c.path), {{"Range", "bytes=6-"}});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->statusCode, c.code);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->Header("Content-Range"), c.contentRange);
    EXPECT_EQ(r->Header("Accept-Ranges"), c.acceptRanges);
    // Checked in both cases, so the full body of the second is known to be the server's choice and
    // not a Range header lost on the way.
    EXPECT_EQ(srv.Requests().back().Header("Range"), "bytes=6-");
  }
}

TEST(HttpClient, Redirects) {
  testkit::TempDir tmp;
  auto certs = testkit::MakeTestCertificates(tmp.path().string());
  HttpServer plain;
  HttpServer tls(HttpServer::Tls{certs.certFile, certs.keyFile});
  plain.Handle("/final", Route{.body = "plain"});
  plain.Handle("/hop", Route{.status = 302, .headers = {{"Location", plain.Url("/final")}}});
  tls.Handle("/final", Route{.body = "secure"});
  // A relative Location, to be resolved against the https URL that sent it; the two absolute ones
  // lead to the plain server.
  tls.Handle("/hop", Route{.status = 301, .headers = {{"Location", "/final"}}});
  tls.Handle("/down", Route{.status = 302, .headers = {{"Location", plain.Url("/final")}}});
  HttpClient client({.caFile = certs.caFile});

  auto followed = client.Get(kBg, plain.Url("/hop"));
  ASSERT_TRUE(followed) << followed.error().Message();
  EXPECT_EQ(followed->status, "200 OK");
  EXPECT_EQ(followed->body, "plain");
  EXPECT_EQ(followed->effectiveUrl, plain.Url("/final"));

  auto secure = client.Get(kBg, tls.Url("/hop"));
  ASSERT_TRUE(secure) << secure.error().Message();
  EXPECT_EQ(secure->body, "secure");
  EXPECT_EQ(secure->effectiveUrl, tls.Url("/final"));

  // The count is already 1 from the first redirect, so the check below compares with this value
  // instead of 0: the refused target must not be contacted at all.
  auto before = plain.RequestCount("/final");
  auto down = client.Get(kBg, tls.Url("/down"));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Message(),
            fmt::format("Get \"{}\": refusing redirect to \"{}\"", tls.Url("/down"),
                        plain.Url("/final")));
  EXPECT_EQ(plain.RequestCount("/final"), before);

  // With no redirects allowed the 302 is a normal result, its Location left for the caller to
  // read, and not a "too many redirects" failure.
  HttpClient noFollow({.maxRedirects = 0});
  auto raw = noFollow.Get(kBg, plain.Url("/hop"));
  ASSERT_TRUE(raw) << raw.error().Message();
  EXPECT_EQ(raw->status, "302 Found");
  EXPECT_EQ(raw->Header("Location"), plain.Url("/final"));
}

TEST(HttpClient, UntrustedCertificateIsAnError) {
  testkit::TempDir tmp;
  auto certs = testkit::MakeTestCertificates(tmp.path().string());
  HttpServer tls(HttpServer::Tls{certs.certFile, certs.keyFile});
  tls.Handle("/", Route{.body = "secure"});
  // The system bundle does not know the test CA.
  auto r = HttpClient().Get(kBg, tls.Url("/"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with(fmt::format("Get \"{}\": ", tls.Url("/"))))
      << r.error().Message();
  // Verification fails during the TLS handshake, before any HTTP is sent, so the server has no
  // request to record.
  EXPECT_EQ(tls.RequestCount("/"), 0u);
}

// Which bundles make a server trusted, as curl decides it for a bundle of its
// own: a certificate in the bundle is an anchor even when a CA issued it, and
// a bundle that cannot be read fails the request, naming it.
TEST(HttpClient, BundlesTrustAsCurlsOwn) {
  testkit::TempDir tmp;
  fs::create_directories(tmp.path() / "server");
  fs::create_directories(tmp.path() / "stranger");
  auto certs = testkit::MakeTestCertificates((tmp.path() / "server").string());
  auto stranger = testkit::MakeTestCertificates((tmp.path() / "stranger").string());
  HttpServer tls(HttpServer::Tls{certs.certFile, certs.keyFile});
  tls.Handle("/", Route{.body = "secure"});
  const std::string missing = (tmp.path() / "missing.pem").string();
  struct Case {
    std::string name, bundle;
    std::string wantError;  // "" = trusted
  };
  for (const auto& c : std::vector<Case>{
           {"the issuing CA", certs.caFile, ""},
           {"the server's own certificate", certs.certFile, ""},
           {"another CA", stranger.caFile, "SSL certificate problem: unable to get local issuer certificate"},
           {"no such file", missing, fmt::format("error setting certificate file: {}", missing)},
       }) {
    SCOPED_TRACE(c.name);
    auto r = HttpClient({.caFile = c.bundle}).Get(kBg, tls.Url("/"));
    // Error texts are compared whole, which ties the "another CA" row to the wording of the TLS
    // library under curl.
    if (c.wantError.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->body, "secure");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), fmt::format("Get \"{}\": {}", tls.Url("/"), c.wantError));
    }
  }
}

// A bundle is parsed once for the whole process, however many requests use
// it at once (a release download starts three together), and again as soon
// as the file changes: a CA added while the terminal UI runs counts at once.
TEST(HttpClient, ABundleIsParsedOnceUntilItChanges) {
  testkit::TempDir tmp;
  fs::create_directories(tmp.path() / "a");
  fs::create_directories(tmp.path() / "b");
  auto a = testkit::MakeTestCertificates((tmp.path() / "a").string());
  auto b = testkit::MakeTestCertificates((tmp.path() / "b").string());
  HttpServer serverA(HttpServer::Tls{a.certFile, a.keyFile});
  HttpServer serverB(HttpServer::Tls{b.certFile, b.keyFile});
  serverA.Handle("/", Route{.body = "a"});
  serverB.Handle("/", Route{.body = "b"});
  const std::string bundle = (tmp.path() / "bundle.pem").string();
  fs::copy_file(a.caFile, bundle);
  // Each call builds a new HttpClient, so whatever parsed bundle is reused between calls must live
  // outside the client object.
  auto get = [&](const HttpServer& server) { return HttpClient({.caFile = bundle}).Get(kBg, server.Url("/")); };

  // The vector has its full size before any thread starts, so each thread writes its own element
  // and nothing is reallocated under it. A slot left unwritten would show as "not run".
  std::vector<Result<HttpResponse>> got(3, Fail(Error("not run")));
  std::vector<std::thread> requests;
  for (auto& r : got) requests.emplace_back([&] { r = get(serverA); });
  for (auto& t : requests) t.join();
  for (const auto& r : got) ASSERT_TRUE(r) << r.error().Message();

  // Other bytes behind the same name, size and time: read again, they would
  // trust nothing.
  const auto mtime = fs::last_write_time(bundle);
  const auto size = fs::file_size(bundle);
  // Opening for both in and out overwrites in place without truncating, so the size stays the
  // same. The temporary stream is closed at the end of this statement; only then can the old time
  // be put back, as a later write would change it again.
  std::ofstream(bundle, std::ios::in | std::ios::out | std::ios::binary) << std::string(size, '#');
  fs::last_write_time(bundle, mtime);
  // Succeeds only if the earlier parse is reused, because the file now holds nothing but '#'
  // characters.
  auto kept = get(serverA);
  ASSERT_TRUE(kept) << kept.error().Message();

  // A real change: the second CA joins the bundle.
  std::ofstream(bundle, std::ios::trunc) << std::ifstream(a.caFile).rdbuf() << std::ifstream(b.caFile).rdbuf();
  // Server B's certificate comes from the CA just added, so this passes only if the bundle was
  // read again. The file has also grown from one CA to two, so its size differs even if the clock
  // has not moved on.
  auto added = get(serverB);
  ASSERT_TRUE(added) << added.error().Message();
  EXPECT_EQ(added->body, "b");
}

TEST(HttpClient, CutOffBodyIsATransportErrorAfterThePartialBytes) {
  HttpServer srv;
  srv.Handle("/cut", Route{.body = std::string(100, 'x'), .cutAfter = 10});
  std::string got;
  auto r = HttpClient().Stream(kBg, {.url = srv.Url("/cut")}, [&](std::string_view d) {
    got += d;
    return true;
  });
  ASSERT_FALSE(r);
  // The route breaks off after 10 of 100 bytes. Those 10 must reach onData before the error, so a
  // caller that stores data as it arrives can be left with a partial result.
  EXPECT_EQ(got, std::string(10, 'x'));
  EXPECT_TRUE(r.error().Message().starts_with(fmt::format("Get \"{}\": ", srv.Url("/cut"))))
      << r.error().Message();
  // A broken connection must not look like a cancel, or callers that stay quiet about cancelled
  // work would hide it.
  EXPECT_FALSE(r.error().IsCancelled());
}

TEST(HttpClient, ClientTimeoutNamesThePhaseItCut) {
  HttpServer srv;
  srv.Handle("/stall", Route{.body = "abcdef", .stallAfter = 3});
  testkit::SilentListener silent;
  // Long enough for the stalling server's headers to arrive on a busy
  // machine; the phase named is checked against the phase the client saw.
  HttpClient client({.timeout = 1s});
  // The silent listener never answers, so its request ends while awaiting headers. The stalling
  // route sends headers and "abc" first, so its request normally ends while reading the body.
  for (const std::string& url : {silent.Url() + "/", srv.Url("/stall")}) {
    SCOPED_TRACE(url);
    bool headers = false;
    auto r = client.Stream(
        kBg, {.url = url},
        [&](const HttpResponse&) {
          headers = true;
          return true;
        },
        [](std::string_view) { return true; });
    ASSERT_FALSE(r);
    const std::string_view phase =
        headers ? "or context cancellation while reading body" : "exceeded while awaiting headers";
    EXPECT_EQ(r.error().Message(),
              fmt::format("Get \"{}\": context deadline exceeded (Client.Timeout {})", url, phase));
    EXPECT_TRUE(r.error().Is(kDeadlineExceeded));
  }
}

TEST(HttpClient, ContextEndsTheTransfer) {
  HttpServer srv;
  srv.Handle("/stall", Route{.body = "abcdef", .stallAfter = 3});  // until the server stops

  auto [ctx, cancel] = WithCancel(kBg);
  std::string got;
  auto r = HttpClient().Stream(ctx, {.url = srv.Url("/stall")}, [&](std::string_view d) {
    got += d;
    // Cancelling from inside the callback and still returning true leaves the context as the only
    // reason to stop. Returning false would give the "stopped by the receiver" error instead.
    cancel();
    return true;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(got, "abc");
  EXPECT_EQ(r.error().Message(), fmt::format("Get \"{}\": context canceled", srv.Url("/stall")));
  EXPECT_TRUE(r.error().Is(kCancelled));

  // This deadline belongs to the context and the client has no timeout of its own, so the message
  // has no "(Client.Timeout ...)" part, though both kinds match kDeadlineExceeded.
  auto [short_, cancelShort] = WithTimeout(kBg, 150ms);
  auto timedOut = HttpClient().Get(short_, srv.Url("/stall"));
  cancelShort();
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().Message(),
            fmt::format("Get \"{}\": context deadline exceeded", srv.Url("/stall")));
  EXPECT_TRUE(timedOut.error().Is(kDeadlineExceeded));

  auto [done, cancelDone] = WithCancel(kBg);
  cancelDone();
  // The context is already cancelled before the call, so the request must fail without reaching
  // the server.
  auto early = HttpClient().Get(done, srv.Url("/unsent"));
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().IsCancelled());
  EXPECT_EQ(srv.RequestCount("/unsent"), 0u);
}

TEST(HttpClient, BodyLimits) {
  HttpServer srv;
  srv.Handle("/big", Route{.body = std::string(1000, 'b')});
  srv.Handle("/chunky", Route{.body = std::string(1000, 'b'), .omitContentLength = true});

  HttpClient capped({.maxBodyBytes = 999});
  // "/big" announces its 1000 bytes up front, while "/chunky" gives no length, so its excess can
  // be noticed only by counting what arrives. Both must end in the same text.
  for (const char* path : {"/big", "/chunky"}) {
    auto r = capped.Get(kBg, srv.Url(path));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              fmt::format("Get \"{}\": http: response body exceeds 999 bytes", srv.Url(path)));
  }
  // The cap is inclusive: 1000 bytes pass a limit of 1000, where 999 failed above. With no length
  // announced, contentLength stays -1 even after the whole body has been read.
  auto exact = HttpClient({.maxBodyBytes = 1000}).Get(kBg, srv.Url("/chunky"));
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(exact->body.size(), 1000u);
  EXPECT_EQ(exact->contentLength, -1);

  auto stopped = HttpClient().Stream(kBg, {.url = srv.Url("/big")},
                                     [](std::string_view) { return false; });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(),
            fmt::format("Get \"{}\": transfer stopped by the receiver", srv.Url("/big")));
}

TEST(HttpClient, DynamicRouteChangesPerAttempt) {
  HttpServer srv;
  // The request being answered is already counted when the handler runs, so the handler sees 1, 2
  // and 3, and the third attempt is the first to get the 200.
  srv.Handle("/flaky", Route{.dynamic = [&srv](const testkit::RecordedRequest&) {
                               if (srv.RequestCount("/flaky") < 3) return Route{.status = 503};
                               return Route{.body = "finally"};
                             }});
  std::vector<std::string> statuses;
  for (int i = 0; i < 3; ++i) {
    auto r = HttpClient().Get(kBg, srv.Url("/flaky"));
    ASSERT_TRUE(r) << r.error().Message();
    // The 503 answers have an empty body, which is why the expected strings end in a space.
    statuses.push_back(r->status + " " + r->body);
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"503 Service Unavailable ",
                                                "503 Service Unavailable ", "200 OK finally"}));
}

TEST(HttpClient, RefusesBadRequestsBeforeSending) {
  HttpServer srv;
  struct Case {
    std::string name;
    HttpRequest req;
    std::string want;
  };
  // The word opening each error is the method with only its first letter in upper case, so "POST"
  // gives "Post". In the header value row, the line break would end X-A and start a second header,
  // X-B.
  for (const auto& c : std::vector<Case>{
           {"scheme", {.url = "ftp://127.0.0.1/x"},
            "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
           {"method", {.method = "POST", .url = srv.Url("/")},
            fmt::format("Post \"{}\": unsupported method \"POST\"", srv.Url("/"))},
           {"header value", {.url = srv.Url("/"), .headers = {{"X-A", "1\r\nX-B: 2"}}},
            fmt::format("Get \"{}\": net/http: invalid header field value for \"X-A\"",
                        srv.Url("/"))},
           {"header name", {.url = srv.Url("/"), .headers = {{"X A", "1"}}},
            fmt::format("Get \"{}\": net/http: invalid header field name \"X A\"", srv.Url("/"))},
       }) {
    SCOPED_TRACE(c.name);
    auto r = HttpClient().Do(kBg, c.req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // Covers the three rows aimed at this server; the ftp row names another address and is judged by
  // its error text alone.
  EXPECT_TRUE(srv.Requests().empty());
}

TEST(HttpClient, ConnectionRefused) {
  std::string url;
  {
    // The server takes a port, and leaving the block stops it, so the URL then points at a port
    // where it no longer listens.
    HttpServer gone;
    url = gone.Url("/");
  }
  auto r = HttpClient().Get(kBg, url);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with(fmt::format("Get \"{}\": ", url)))
      << r.error().Message();
  EXPECT_FALSE(r.error().IsCancelled());
}

TEST(GetCapped, TellsRequestStatusAndBodyFailuresApart) {
  HttpServer srv;
  srv.Handle("/ok", Route{.body = std::string(10, 'x')});
  // One byte over the cap of 10 and without a length, so the excess shows only while the body is
  // being read and is reported with the body text.
  srv.Handle("/big", Route{.body = std::string(11, 'x'), .omitContentLength = true});
  srv.Handle("/cut", Route{.body = std::string(10, 'x'), .cutAfter = 5});
  srv.Handle("/boom", Route{.status = 500, .body = "boom"});
  std::string refused;
  {
    HttpServer gone;
    refused = gone.Url("/");
  }
  const CappedGetTexts texts{.request = "t: requesting list",
                             .status = "t: list",
                             .body = "t: reading list",
                             .subject = "the list"};
  struct Case {
    std::string name;
    std::string url;
    std::string want;  // the body, or the start of the error text
    bool ok;
  };
  // Each row fails at a different stage, and the prefix shows which: no connection gives the
  // request text, a 500 the status text, and a cut or overlong body the body text.
  const std::vector<Case> cases = {
      {"a body of the cap is whole", srv.Url("/ok"), std::string(10, 'x'), true},
      {"one byte more", srv.Url("/big"), "t: reading list: the list exceeds 10 bytes", false},
      {"a body that breaks off", srv.Url("/cut"),
       fmt::format("t: reading list: Get \"{}\": ", srv.Url("/cut")), false},
      {"another status", srv.Url("/boom"), "t: list: unexpected status 500 Internal Server Error", false},
      {"no answer", refused, fmt::format("t: requesting list: Get \"{}\": ", refused), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient http;
    // The limit of 10 is passed per call; the client's own maxBodyBytes keeps its much larger
    // default and does not come into play here.
    auto got = GetCapped(http, kBg, {.url = c.url}, 10, texts);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error().Message());
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      // Only the start is compared, because the reason after the URL comes from the transport and
      // can vary.
      EXPECT_TRUE(got.error().Message().starts_with(c.want)) << got.error().Message();
    }
  }
}

}  // namespace
}  // namespace hovrel::base
