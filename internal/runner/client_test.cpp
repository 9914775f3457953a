/*
 * Checks how the runner client reads the release list and builds download URLs. The fixture tests
 * run against a local HTTP server: versionsFor sets the answer and fetches it through the client,
 * so request, status handling and parsing are exercised together. That answer stays set, and later
 * Versions or LatestVersion calls in the same test meet it again. The plain tests need no server,
 * since Asset and the architecture lookups make no request.
 */
#include "internal/runner/client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/testkit/httpserver.hpp"

namespace hovrel::runner {
namespace {

using base::Context;

class RunnerClientTest : public ::testing::Test {
 protected:
  testkit::HttpServer server;
  std::shared_ptr<Client> client;

  void SetUp() override {
    std::string api = server.Url("/api/v1");
    // The null http makes NewClient create a default HttpClient. The API base has no trailing
    // slash because Versions appends a path that starts with one.
    client = NewClient(nullptr, api, "https://dl.example.test");
  }

  base::Result<std::vector<Version>> versionsFor(std::string body, int status = 200) {
    server.Handle("/api/v1/repos/gitea/runner/releases", {.status = status, .body = std::move(body)});
    return client->Versions(Context::Background());
  }
};

TEST_F(RunnerClientTest, KeepsStableTagsInTheAPIsOrder) {
  auto v = versionsFor(R"([
    {"tag_name": "v0.2.12", "draft": true, "prerelease": false},
    {"tag_name": "v0.2.11", "draft": false, "prerelease": true},
    {"tag_name": "v0.2.10", "draft": false, "prerelease": false, "assets": [{"name": "x"}]},
    {"tag_name": "", "draft": false, "prerelease": false},
    {"tag_name": "v0.2.9"}
  ])");
  ASSERT_TRUE(v) << v.error().Message();
  // The first two releases go for their flags and the fourth for its empty tag. v0.2.9 has neither
  // flag, and a missing key reads as false, so it stays.
  EXPECT_EQ(*v, (std::vector<Version>{"v0.2.10", "v0.2.9"}));

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/v1/repos/gitea/runner/releases?limit=50");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");

  // This fetches the list again, so the request count has to be taken before it. The result is the
  // first tag kept, not the highest by comparison.
  auto latest = client->LatestVersion(Context::Background());
  ASSERT_TRUE(latest);
  EXPECT_EQ(*latest, "v0.2.10");
}

TEST_F(RunnerClientTest, AnswerIsOneJSONValue) {
  struct Case {
    std::string name, body;
    std::vector<Version> want;
  };
  const Case cases[] = {
      {"text after the array", R"([{"tag_name": "v0.2.10"}]
<!-- cached -->)", {"v0.2.10"}},
      {"null release", R"([null, {"tag_name": "v0.2.9"}])", {"v0.2.9"}},
      {"null answer", "null", {}},
  };
  for (const auto& tc : cases) {
    auto v = versionsFor(tc.body);
    ASSERT_TRUE(v) << tc.name << ": " << v.error().Message();
    EXPECT_EQ(*v, tc.want) << tc.name;
  }
}

TEST_F(RunnerClientTest, Failures) {
  auto v = versionsFor("[]");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->empty());
  auto latest = client->LatestVersion(Context::Background());
  ASSERT_FALSE(latest);
  EXPECT_EQ(latest.error().Message(), "runner: no stable releases found");

  struct Case {
    std::string name, body;
    int status;
    std::string wantPrefix;
  };
  // The number row fails although id is never used, since the parser rejects the whole document.
  // The nested row is stopped by the depth check before parsing begins.
  const Case cases[] = {
      {"object", R"({"tag_name": "v1.0.0"})", 200, "runner: decoding releases: "},
      {"wrong type", R"([{"tag_name": 5}])", 200, "runner: decoding releases: "},
      {"not json", "<html>", 200, "runner: decoding releases: "},
      {"number beyond a double", R"([{"tag_name": "v1.0.0", "id": 1e999}])", 200, "runner: decoding releases: "},
      {"nested too deep", R"([{"tag_name": "v1.0.0", "assets": )" + std::string(100000, '[') + "}]", 200,
       "runner: decoding releases: JSON nested deeper than 512 levels"},
      {"server error", "oops", 500, "runner: releases: unexpected status 500 Internal Server Error"},
  };
  for (const auto& tc : cases) {
    auto r = versionsFor(tc.body, tc.status);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_TRUE(r.error().Message().starts_with(tc.wantPrefix)) << tc.name << ": " << r.error().Message();
  }

  auto [ctx, cancel] = base::WithCancel(Context::Background());
  cancel();
  // The route still holds the 500 answer of the last case, so the "requesting" prefix shows that
  // the call ended before a status was judged.
  auto r = client->Versions(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("runner: requesting releases: ")) << r.error().Message();
  EXPECT_TRUE(r.error().IsCancelled());
}

TEST(RunnerClient, Asset) {
  auto c = NewClient(nullptr, "https://api.example.test", "https://dl.example.test");
  const std::string bin = "https://dl.example.test/gitea-runner/0.2.11/gitea-runner-0.2.11-linux-arm-7";
  for (const char* v : {"v0.2.11", "0.2.11"}) {
    auto a = c->Asset(v, "arm-7");
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->BinaryURL, bin);
    EXPECT_EQ(a->ChecksumURL, bin + ".sha256");
  }
  struct Case {
    std::string version, arch, want;
  };
  // The first row has a bad arch too, yet the empty version is reported, as it is checked first.
  // In the last row the pattern must match the whole text, so a good start does not let the
  // slashes into a URL.
  const Case cases[] = {
      {"", "386", "runner: empty version"},
      {"v0.2.11", "386", "runner: unsupported arch \"386\"; want one of amd64, arm64, arm-5, arm-6, arm-7"},
      {"v0.2.11/../../x", "amd64", "runner: invalid version \"v0.2.11/../../x\""},
  };
  for (const auto& tc : cases) {
    auto a = c->Asset(tc.version, tc.arch);
    ASSERT_FALSE(a) << tc.version;
    EXPECT_EQ(a.error().Message(), tc.want);
  }
}

TEST(RunnerClient, ArchToken) {
  EXPECT_EQ(ArchToken("arm").value(), "arm-7");
  EXPECT_EQ(ArchToken("amd64").value(), "amd64");
  EXPECT_EQ(ArchToken("arm64").value(), "arm64");
  auto bad = ArchToken("386");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "runner: unsupported architecture \"386\"");
#if defined(__x86_64__)
  // HostArch maps the architecture built for, so its value is fixed only under this guard.
  EXPECT_EQ(HostArch().value(), "amd64");
#endif
}

}  // namespace
}  // namespace hovrel::runner
