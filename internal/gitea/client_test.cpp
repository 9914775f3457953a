/*
 * Drives the release client against a test HTTP server for the listing, and without requests for
 * URL building and the free functions. Fixture tests register a page under /gitea/, then call
 * Versions or LatestVersion and compare the list or the error text. The URL tests can use a
 * made-up host, since Asset and SourceAsset send nothing.
 */
#include "internal/gitea/client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/testkit/httpserver.hpp"

namespace hovrel::gitea {
namespace {

using base::Context;

// Writes each link as target and as visible text; ParseListing matches the href alone, so the
// second copy adds no entry.
std::string indexOf(const std::vector<std::string>& links) {
  std::string html = "<html><body><ul>\n";
  for (const auto& l : links) html += fmt::format("<li><a href=\"{}\">{}</a></li>\n", l, l);
  return html + "</ul></body></html>\n";
}

class GiteaClientTest : public ::testing::Test {
 protected:
  testkit::HttpServer server;
  std::shared_ptr<Client> client;

  // Runs before each fixture test. The client appends /gitea/ to its base, so the trailing slash
  // is taken off, or requests would go to //gitea/.
  void SetUp() override {
    std::string base = server.Url("/");
    base.pop_back();
    client = NewClient(nullptr, base);
  }
};

TEST_F(GiteaClientTest, ListingKeepsStableReleasesNewestFirst) {
  // 1.22.3 appears three times, once as an absolute path, and must be listed once; the rc build,
  // the parent link and the text file are not release numbers.
  server.Handle("/gitea/", {.body = indexOf({"1.22.3/", "1.22.3/", "1.9.0/", "1.22.10/", "1.23.0-rc1/", "../",
                                             "/gitea/1.22.3", "checksums.txt"})});
  auto versions = client->Versions(Context::Background());
  ASSERT_TRUE(versions) << versions.error().Message();
  EXPECT_EQ(*versions, (std::vector<Version>{"v1.22.10", "v1.22.3", "v1.9.0"}));
  // Checked before LatestVersion, which requests the index again and would raise the count to two.
  EXPECT_EQ(server.RequestCount("/gitea/"), 1u);

  auto latest = client->LatestVersion(Context::Background());
  ASSERT_TRUE(latest);
  EXPECT_EQ(*latest, "v1.22.10");
}

TEST_F(GiteaClientTest, ListingStopsAtFifty) {
  std::vector<std::string> links;
  // Minors 0 to 59 come oldest first, so the fifty kept after sorting are 59 down to 10.
  for (int minor = 0; minor < 60; ++minor) links.push_back(fmt::format("1.{}.0/", minor));
  server.Handle("/gitea/", {.body = indexOf(links)});
  auto versions = client->Versions(Context::Background());
  ASSERT_TRUE(versions) << versions.error().Message();
  ASSERT_EQ(versions->size(), 50u);
  EXPECT_EQ(versions->front(), "v1.59.0");
  EXPECT_EQ(versions->back(), "v1.10.0");
}

TEST_F(GiteaClientTest, ListingFailures) {
  server.Handle("/gitea/", {.body = indexOf({"../", "1.23.0-rc1/"})});
  auto versions = client->Versions(Context::Background());
  // A page without stable releases is a valid empty list for Versions; LatestVersion turns it into
  // an error.
  ASSERT_TRUE(versions);
  EXPECT_TRUE(versions->empty());
  auto latest = client->LatestVersion(Context::Background());
  ASSERT_FALSE(latest);
  EXPECT_EQ(latest.error().Message(), "gitea: no stable releases found");

  server.Handle("/gitea/", {.status = 404, .body = "gone"});
  latest = client->LatestVersion(Context::Background());
  ASSERT_FALSE(latest);
  EXPECT_EQ(latest.error().Message(), "gitea: version listing: unexpected status 404 Not Found");

  // The padding makes the body far longer than the 100 bytes after which it is cut, so the failure
  // comes while reading, after the status was accepted.
  server.Handle("/gitea/", {.body = indexOf({"1.22.3/"}) + std::string(4096, ' '), .cutAfter = 100});
  versions = client->Versions(Context::Background());
  ASSERT_FALSE(versions);
  EXPECT_TRUE(versions.error().Message().starts_with("gitea: reading version listing: "))
      << versions.error().Message();

  auto [ctx, cancel] = base::WithCancel(Context::Background());
  // Cancelled before the call, so the failure falls in the request stage, and the cause must
  // survive the added prefix.
  cancel();
  versions = client->Versions(ctx);
  ASSERT_FALSE(versions);
  EXPECT_TRUE(versions.error().Message().starts_with("gitea: requesting version listing: "))
      << versions.error().Message();
  EXPECT_TRUE(versions.error().IsCancelled());
}

TEST(GiteaClient, AssetURLs) {
  auto c = NewClient(nullptr, "https://dl.example.test");
  const std::string bin = "https://dl.example.test/gitea/1.22.3/gitea-1.22.3-linux-arm64";
  for (const char* v : {"v1.22.3", "1.22.3"}) {
    auto a = c->Asset(v, "arm64");
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->BinaryURL, bin);
    EXPECT_EQ(a->ChecksumURL, bin + ".sha256");
    EXPECT_EQ(a->SignatureURL, bin + ".asc");
  }
  const std::string src = "https://dl.example.test/gitea/1.27.0/gitea-src-1.27.0.tar.gz";
  for (const char* v : {"v1.27.0", "1.27.0"}) {
    auto a = c->SourceAsset(v);
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->BinaryURL, src);
    EXPECT_EQ(a->ChecksumURL, src + ".sha256");
    EXPECT_EQ(a->SignatureURL, src + ".asc");
  }
  // The listing drops prereleases, but one asked for by name is accepted, and its suffix stays in
  // both places of the URL.
  auto rc = c->Asset("1.23.0-rc1", "amd64");
  ASSERT_TRUE(rc);
  EXPECT_EQ(rc->BinaryURL, "https://dl.example.test/gitea/1.23.0-rc1/gitea-1.23.0-rc1-linux-amd64");
}

TEST(GiteaClient, AssetRefusals) {
  auto c = NewClient(nullptr, "https://dl.example.test");
  struct Case {
    std::string version, arch, want;
  };
  // The first row is wrong twice over and shows that the empty version is reported before the
  // unknown token.
  const Case cases[] = {
      {"", "arm-7", "gitea: empty version"},
      {"v1.22.3", "arm-7", "gitea: unsupported arch \"arm-7\"; want one of amd64, arm64, 386, arm-5, arm-6"},
      {"1.22.3/../../etc", "amd64", "gitea: invalid version \"1.22.3/../../etc\""},
      {"latest", "amd64", "gitea: invalid version \"latest\""},
      {"v1.22", "amd64", "gitea: invalid version \"v1.22\""},
  };
  for (const auto& tc : cases) {
    auto a = c->Asset(tc.version, tc.arch);
    ASSERT_FALSE(a) << tc.version;
    EXPECT_EQ(a.error().Message(), tc.want);
  }
  auto s = c->SourceAsset("");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "gitea: empty version");
  s = c->SourceAsset("1.27.0?x=1");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "gitea: invalid version \"1.27.0?x=1\"");
}

TEST(CompareSemver, Table) {
  struct Case {
    std::string a, b;
    int want;
  };
  // 1.x.0 equals 1.0.0 because x counts as 0, and a fourth number is not compared.
  const Case cases[] = {
      {"1.22.10", "1.22.3", 1}, {"1.9.0", "1.22.3", -1}, {"2.0.0", "1.99.99", 1},
      {"1.2.3", "1.2.3", 0},    {"1.x.0", "1.0.0", 0},   {"1.2.3", "1.2.3.4", 0},
  };
  for (const auto& tc : cases) EXPECT_EQ(CompareSemver(tc.a, tc.b), tc.want) << tc.a << " vs " << tc.b;
}

TEST(GiteaArchToken, Map) {
  struct Case {
    std::string name, want;
  };
  const Case cases[] = {{"amd64", "amd64"}, {"arm64", "arm64"}, {"386", "386"}, {"arm", "arm-6"}};
  for (const auto& tc : cases) {
    auto t = ArchToken(tc.name);
    ASSERT_TRUE(t) << tc.name;
    EXPECT_EQ(*t, tc.want);
  }
  auto bad = ArchToken("riscv64");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "gitea: unsupported architecture \"riscv64\"");
#if defined(__x86_64__)
  // What HostArch gives depends on the build target; on targets other than these two it is not
  // checked here.
  EXPECT_EQ(HostArch().value(), "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(HostArch().value(), "arm64");
#endif
}

}  // namespace
}  // namespace hovrel::gitea
