/*
 * Drives the scriptable server through the project's own HTTP client and checks what arrives:
 * ranges, recorded requests, bodies without a length, and stalls. Tests start their own server on
 * a free port, so they share no routes or counts. The last one destroys the server in the middle
 * of a response.
 */
#include "internal/testkit/httpserver.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/http.hpp"

namespace hovrel::testkit {
namespace {

using namespace std::chrono_literals;

const base::Context kBg = base::Context::Background();

TEST(HttpServer, RangeForms) {
  HttpServer srv;
  srv.Handle("/f", Route{.body = "0123456789"});
  srv.Handle("/gone", Route{.status = 410, .body = "gone"});
  struct Case {
    std::string path, range;
    int code;
    std::string body;
    std::optional<std::string> contentRange;
  };
  // The body has 10 bytes, so the last index is 9: "bytes=8-99" is clamped to 8-9, and "bytes=10-"
  // starts just past the end and gives 416. The last three rows must leave status and body
  // untouched. nullopt expects the header to be absent.
  for (const auto& c : std::vector<Case>{
           {"/f", "bytes=2-4", 206, "234", "bytes 2-4/10"},
           {"/f", "bytes=7-", 206, "789", "bytes 7-9/10"},
           {"/f", "bytes=8-99", 206, "89", "bytes 8-9/10"},
           {"/f", "bytes=-3", 206, "789", "bytes 7-9/10"},
           {"/f", "bytes=10-", 416, "", "bytes */10"},
           {"/f", "bytes=5-2", 200, "0123456789", std::nullopt},
           {"/f", "items=1-", 200, "0123456789", std::nullopt},
           {"/gone", "bytes=1-", 410, "gone", std::nullopt},
       }) {
    SCOPED_TRACE(c.range);
    auto r = base::HttpClient().Get(kBg, srv.Url(c.path), {{"Range", c.range}});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->statusCode, c.code);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->Header("Content-Range"), c.contentRange);
    EXPECT_EQ(r->Header("Accept-Ranges"), "bytes");
  }
}

TEST(HttpServer, RecordsRequestsAndBuildsUrls) {
  HttpServer srv;
  EXPECT_TRUE(srv.Url().starts_with("http://127.0.0.1:"));
  EXPECT_TRUE(srv.Url().ends_with("/"));
  EXPECT_EQ(srv.Url("a/b"), srv.Url("/a/b"));

  srv.Handle("/a/b", Route{.body = "x"});
  ASSERT_TRUE(base::HttpClient().Get(kBg, srv.Url("/a/b?q=1"), {{"X-Test", "yes"}}));
  ASSERT_TRUE(base::HttpClient().Do(kBg, {.method = "HEAD", .url = srv.Url("/a/b")}));
  ASSERT_TRUE(base::HttpClient().Get(kBg, srv.Url("/other")));

  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/a/b?q=1");
  EXPECT_EQ(reqs[0].Header("x-test"), "yes");
  EXPECT_EQ(reqs[0].Header("X-Absent"), std::nullopt);
  EXPECT_EQ(reqs[1].method, "HEAD");
  // Two, because the query is left out of the comparison and the HEAD request counts as well.
  EXPECT_EQ(srv.RequestCount("/a/b"), 2u);
  EXPECT_EQ(srv.RequestCount("/other"), 1u);
}

// With no Content-Length the client can tell the end of the body just from the close, and must
// treat that as success.
TEST(HttpServer, BodyWithoutLengthEndsAtClose) {
  HttpServer srv;
  srv.Handle("/f", Route{.body = "streamed", .acceptRanges = false, .omitContentLength = true});
  auto r = base::HttpClient().Get(kBg, srv.Url("/f"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, "streamed");
  EXPECT_EQ(r->Header("Content-Length"), std::nullopt);
  EXPECT_EQ(r->Header("Accept-Ranges"), std::nullopt);
}

TEST(HttpServer, StallResumesAfterItsTime) {
  HttpServer srv;
  srv.Handle("/f", Route{.body = "abcdef", .stallAfter = 2, .stallFor = 50ms});
  std::string body;
  const auto start = std::chrono::steady_clock::now();
  auto r = base::HttpClient().Stream(kBg, {.url = srv.Url("/f")}, [&](std::string_view d) {
    body += d;
    return true;
  });
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(body, "abcdef");
  // How the bytes were split depends on when the client read them; the pause
  // itself always shows in the time taken.
  EXPECT_GE(took, 50ms);
}

// Without a stallFor the route waits for the server to stop, so this would hang if destruction did
// not wake the stalled thread.
TEST(HttpServer, StopsWhileARouteStalls) {
  std::optional<HttpServer> srv(std::in_place);
  srv->Handle("/f", Route{.body = "abcdef", .stallAfter = 2});  // until the server stops
  std::promise<void> started;
  std::optional<base::Result<base::HttpResponse>> result;
  // The URL is built here on the main thread and moved into the closure, so the client does not
  // touch srv while it is being destroyed.
  std::thread client([&, url = srv->Url("/f")] {
    bool first = true;
    result = base::HttpClient().Stream(kBg, {.url = url}, [&](std::string_view) {
      // The callback may run more than once, and a second set_value would throw.
      if (first) started.set_value();
      first = false;
      return true;
    });
  });
  // Once the first bytes have arrived, the request is under way and the rest of the body is still
  // held back.
  started.get_future().wait();
  srv.reset();
  // Joined before result is read, as the client thread writes it.
  client.join();
  ASSERT_TRUE(result.has_value());
  // The head promised six bytes and two were sent, so the client must report an error, not a short
  // body.
  EXPECT_FALSE(*result);
}

}  // namespace
}  // namespace hovrel::testkit
