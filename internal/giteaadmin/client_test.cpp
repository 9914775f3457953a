#include "internal/giteaadmin/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "internal/testkit/httpserver.hpp"

namespace hovrel::giteaadmin {
namespace {

constexpr std::string_view kToken = "s3cr3t-admin-token-0123456789";
constexpr std::string_view kRunners = "/gitea/api/v1/admin/runners";

std::string runnersJSON(int first, int count, int total) {
  std::string out = "{\"runners\":[";
  for (int i = 0; i < count; ++i) {
    if (i) out += ',';
    int id = first + i;
    out += fmt::format(R"({{"id":{0},"uuid":"uuid-{0}","name":"r{0}","status":"online"}})", id);
  }
  return out + fmt::format("],\"total_count\":{}}}", total);
}

// The page number of a request target, or 0.
int pageOf(const testkit::RecordedRequest& r) {
  auto p = r.path.find("page=");
  return p == std::string::npos ? 0 : std::atoi(r.path.c_str() + p + 5);
}

// A Gitea under "/gitea/" listing `total` runners, ids 1..total, 50 a page.
class Admin : public ::testing::Test {
 protected:
  void listing(int total) {
    server.Handle(std::string(kRunners),
                  testkit::Route{.dynamic = [total](const testkit::RecordedRequest& r) {
                    int page = pageOf(r);
                    int first = (page - 1) * 50 + 1;
                    int count = std::max(0, std::min(50, total - first + 1));
                    return testkit::Route{.body = runnersJSON(first, count, total)};
                  }});
  }
  std::vector<int> listedPages() const {
    std::vector<int> pages;
    for (const auto& r : server.Requests()) {
      if (r.method == "GET") pages.push_back(pageOf(r));
    }
    return pages;
  }
  base::Status del(const std::string& uuid, std::string instance = "") {
    if (instance.empty()) instance = server.Url("/gitea/");
    return client->DeleteRunnerByUUID(ctx, instance, std::string(kToken), uuid);
  }

  testkit::HttpServer server;
  std::shared_ptr<Client> client = New(std::make_shared<base::HttpClient>(
      base::HttpClientOptions{.timeout = std::chrono::seconds(15)}));
  base::Context ctx = base::Context::Background();
};

TEST_F(Admin, PagesUntilTheListEndsThenNotFound) {
  listing(120);
  auto st = del("uuid-none");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrRunnerNotFound));
  EXPECT_EQ(st.error().Message(), "giteaadmin: runner not found");
  // After page 3 (20 runners) 3 x 20 is still below 120: page 4 is asked.
  EXPECT_EQ(listedPages(), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(server.RequestCount(std::string(kRunners)), 4u);
}

TEST_F(Admin, DeletesTheRunnerFoundOnPageTwo) {
  listing(120);
  server.Handle(std::string(kRunners).append("/73"), testkit::Route{.status = 204});
  auto st = del("uuid-73");
  ASSERT_TRUE(st) << st.error().Message();
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/gitea/api/v1/admin/runners?page=1");
  EXPECT_EQ(reqs[1].path, "/gitea/api/v1/admin/runners?page=2");
  EXPECT_EQ(reqs[2].method, "DELETE");
  EXPECT_EQ(reqs[2].path, "/gitea/api/v1/admin/runners/73");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Header("Authorization"), "token " + std::string(kToken));
    EXPECT_EQ(r.Header("Accept"), "application/json");
  }
}

TEST_F(Admin, InstanceQueryIsKeptAndPageReplaced) {
  testkit::HttpServer root;
  root.Handle("/api/v1/admin/runners", testkit::Route{.body = runnersJSON(1, 3, 3)});
  root.Handle("/api/v1/admin/runners/2", testkit::Route{.status = 200});
  auto st =
      client->DeleteRunnerByUUID(ctx, root.Url("/?foo=1&page=9"), std::string(kToken), "uuid-2");
  ASSERT_TRUE(st) << st.error().Message();
  auto reqs = root.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/api/v1/admin/runners?foo=1&page=1");
  EXPECT_EQ(reqs[1].path, "/api/v1/admin/runners/2?foo=1&page=9");

  // The listing's query is re-encoded with its names in order.
  st = client->DeleteRunnerByUUID(ctx, root.Url("/?z=x%20y&a=1&page=9&a=0"), std::string(kToken),
                                  "uuid-2");
  ASSERT_TRUE(st) << st.error().Message();
  reqs = root.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[2].path, "/api/v1/admin/runners?a=1&a=0&page=1&z=x+y");
  EXPECT_EQ(reqs[3].path, "/api/v1/admin/runners/2?z=x%20y&a=1&page=9&a=0");
}

TEST_F(Admin, ServerIgnoringThePageEndsAfterTwentyRequests) {
  server.Handle(std::string(kRunners), testkit::Route{.body = runnersJSON(1, 50, 5000)});
  auto st = del("uuid-x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "giteaadmin: searched 20 pages without finding uuid uuid-x; pagination loop?");
  EXPECT_EQ(server.RequestCount(std::string(kRunners)), 20u);
}

TEST_F(Admin, StatusFailures) {
  struct Case {
    std::string name;
    testkit::Route list;
    std::optional<testkit::Route> remove;
    std::string want;
    bool notFound;
  } cases[] = {
      {"401 gets the scope hint",
       {.status = 401, .body = "  {\"message\":\"token is required\"}\n"},
       std::nullopt,
       "giteaadmin: GET /api/v1/admin/runners → 401 Unauthorized (does your PAT have admin "
       "scope?): {\"message\":\"token is required\"}",
       false},
      {"403 gets the scope hint",
       {.status = 403, .body = "forbidden"},
       std::nullopt,
       "giteaadmin: GET /api/v1/admin/runners → 403 Forbidden (does your PAT have admin scope?): "
       "forbidden",
       false},
      {"500 plain",
       {.status = 500, .body = "db down\n"},
       std::nullopt,
       "giteaadmin: GET /api/v1/admin/runners → 500 Internal Server Error: db down",
       false},
      {"undecodable page", {.body = "<html>"}, std::nullopt, "", false},
      {"runner not an object",
       {.body = R"({"runners":[7],"total_count":1})"},
       std::nullopt,
       "giteaadmin: parsing runners page 1: json: cannot unmarshal number into a runner",
       false},
      {"id of the wrong type",
       {.body = R"({"runners":[{"id":"7","uuid":"uuid-2"}]})"},
       std::nullopt,
       "",
       false},
      // A double beyond int64 must not be narrowed: that is undefined.
      {"total beyond int64",
       {.body = R"({"runners":[{"id":1,"uuid":"uuid-1"}],"total_count":1e300})"},
       std::nullopt,
       "giteaadmin: parsing runners page 1: json: cannot unmarshal number into total_count of type int64",
       false},
      {"fractional id",
       {.body = R"({"runners":[{"id":2.5,"uuid":"uuid-2"}],"total_count":1})"},
       std::nullopt,
       "giteaadmin: parsing runners page 1: json: cannot unmarshal number into id of type int64",
       false},
      {"id beyond int64",
       {.body = R"({"runners":[{"id":9223372036854775808,"uuid":"uuid-2"}],"total_count":1})"},
       std::nullopt,
       "giteaadmin: parsing runners page 1: json: cannot unmarshal number into id of type int64",
       false},
      {"number beyond a double",
       {.body = R"({"runners":[],"total_count":1e999})"},
       std::nullopt,
       "",
       false},
      {"nested too deep",
       {.body = R"({"runners":[{"id":1,"uuid":"uuid-2","labels":)" + std::string(100000, '[') +
                std::string(100000, ']') + "}]}"},
       std::nullopt,
       "giteaadmin: parsing runners page 1: JSON nested deeper than 512 levels",
       false},
      {"DELETE 404",
       {.body = runnersJSON(1, 2, 2)},
       testkit::Route{.status = 404},
       "giteaadmin: runner not found",
       true},
      {"DELETE 500",
       {.body = runnersJSON(1, 2, 2)},
       testkit::Route{.status = 500, .body = "cannot delete\n"},
       "giteaadmin: DELETE /api/v1/admin/runners/2 → 500 Internal Server Error: cannot delete",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::HttpServer s;
    s.Handle(std::string(kRunners), c.list);
    if (c.remove) s.Handle(std::string(kRunners).append("/2"), *c.remove);
    auto st = client->DeleteRunnerByUUID(ctx, s.Url("/gitea/"), std::string(kToken), "uuid-2");
    ASSERT_FALSE(st);
    if (c.want.empty()) {
      EXPECT_TRUE(st.error().Message().starts_with("giteaadmin: parsing runners page 1: "))
          << st.error().Message();
    } else {
      EXPECT_EQ(st.error().Message(), c.want);
    }
    EXPECT_EQ(st.error().Is(ErrRunnerNotFound), c.notFound);
  }
}

TEST_F(Admin, EmptyArguments) {
  auto st = client->DeleteRunnerByUUID(ctx, server.Url("/"), "", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "giteaadmin: empty uuid");
  st = client->DeleteRunnerByUUID(ctx, server.Url("/"), "", "u");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "giteaadmin: empty admin token");
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(Admin, SecretsNeverReachAnError) {
  // The server echoes the token it got, at length.
  const std::string echo = "bad token " + std::string(kToken) + " " + std::string(600, 'x');
  server.Handle(std::string(kRunners), testkit::Route{.status = 401, .body = echo});
  std::string port = server.Url("/").substr(std::string("http://127.0.0.1:").size());
  port.pop_back();
  const std::string withUser = "http://u:p%22w@127.0.0.1:" + port + "/gitea/";

  auto refused = del("uuid-1", withUser);
  ASSERT_FALSE(refused);
  const std::string& msg = refused.error().Message();
  EXPECT_TRUE(
      msg.starts_with("giteaadmin: GET /api/v1/admin/runners → 401 Unauthorized (does "
                      "your PAT have admin scope?): bad token [redacted] xxx"))
      << msg;
  EXPECT_TRUE(msg.ends_with("x…")) << msg;
  EXPECT_LT(msg.size(), 700u);

  // Nobody listening: the request URL is in the message, its userinfo is not.
  testkit::HttpServer* gone = new testkit::HttpServer;
  std::string deadPort = gone->Url("/").substr(std::string("http://127.0.0.1:").size());
  deadPort.pop_back();
  delete gone;
  auto unanswered = del("uuid-1", "http://u:p%22w@127.0.0.1:" + deadPort + "/gitea/");
  ASSERT_FALSE(unanswered);
  EXPECT_TRUE(unanswered.error().Message().starts_with(
      "giteaadmin: GET http://***@127.0.0.1:" + deadPort + "/gitea/api/v1/admin/runners?page=1: "))
      << unanswered.error().Message();

  auto badURL = del("uuid-1", "http://u:p\"w@[::1/gitea/");
  ASSERT_FALSE(badURL);
  EXPECT_TRUE(badURL.error().Message().starts_with(
      "giteaadmin: parsing instance \"http://***@[::1/gitea/\": "))
      << badURL.error().Message();

  for (const base::Error* e : {&refused.error(), &unanswered.error(), &badURL.error()}) {
    for (const base::Error* c = e; c != nullptr; c = c->Cause()) {
      EXPECT_EQ(c->Message().find(kToken), std::string::npos) << c->Message();
      EXPECT_EQ(c->Message().find("u:p"), std::string::npos) << c->Message();
    }
  }
  for (const auto& r : server.Requests()) {
    EXPECT_EQ(r.Header("Authorization"), "token " + std::string(kToken));
  }
}

TEST_F(Admin, OversizedBodyFailsTheRead) {
  server.Handle(std::string(kRunners), testkit::Route{.body = "{\"runners\":[],\"x\":\"" +
                                                              std::string(2 << 20, 'a') + "\"}"});
  auto st = del("uuid-1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "giteaadmin: reading runners page 1: response body exceeds 1048576 bytes");
}

}  // namespace
}  // namespace hovrel::giteaadmin
