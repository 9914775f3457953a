/*
 * Drives the distribution client against a test server: a test serves one manifest body, calls the
 * client, and compares the asset URLs or the exact error text. Fixture tests must call serve
 * before the client, and several call it again on the same client, so they pass only if the
 * manifest is fetched anew for each call. The plain tests need no server; they cover the choice of
 * base URL, the addresses that are refused and the build's architecture token.
 */
#include "internal/dlhost/client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "internal/dlhost/settings.hpp"
#include "internal/testkit/httpserver.hpp"

namespace hovrel::dlhost {
namespace {

using base::Context;

// Sets HOVREL_DLHOST for one test (unset when value is nullopt) and puts
// the previous value back.
class EnvGuard {
 public:
  explicit EnvGuard(std::optional<std::string> value) {
    // Copied into a string before the variable is changed, because setenv and unsetenv may
    // invalidate the pointer getenv returned.
    if (const char* old = std::getenv("HOVREL_DLHOST")) old_ = old;
    if (value) {
      ::setenv("HOVREL_DLHOST", value->c_str(), 1);
    } else {
      ::unsetenv("HOVREL_DLHOST");
    }
  }
  // Being a destructor, this also runs when a failed ASSERT returns from the test early, so no
  // later test sees the changed variable.
  ~EnvGuard() {
    if (old_) {
      ::setenv("HOVREL_DLHOST", old_->c_str(), 1);
    } else {
      ::unsetenv("HOVREL_DLHOST");
    }
  }

 private:
  // nullopt records that the variable was unset, which the destructor must restore as unset rather
  // than as an empty string.
  std::optional<std::string> old_;
};

TEST(ResolveBaseURL, OverrideThenEnvironmentThenDefault) {
  struct Case {
    std::string name, override;
    std::optional<std::string> env;
    std::string want;
  };
  // An empty override falls through to the environment, and an empty variable counts the same as
  // an unset one. The first row ends in "//", so dropping just one slash would fail it.
  const Case cases[] = {
      {"override wins", "https://mirror.example.test//", "https://env.example.test", "https://mirror.example.test"},
      {"environment", "", "https://env.example.test/", "https://env.example.test"},
      {"empty environment", "", "", std::string(kDefaultBaseURL)},
      {"unset environment", "", std::nullopt, std::string(kDefaultBaseURL)},
  };
  for (const auto& tc : cases) {
    // Lives for one iteration, so each row starts from the original environment.
    EnvGuard env(tc.env);
    EXPECT_EQ(ResolveBaseURL(tc.override), tc.want) << tc.name;
  }
}

// The latest release is the second entry, so taking the first one would fail the tests. The
// unknown "comment" key has to be tolerated.
constexpr std::string_view kManifest = R"({
  "latest": "v1.6.0",
  "versions": [
    {"version": "v1.5.0", "date": "2025-01-02", "commit": "abc"},
    {"version": "v1.6.0", "date": "2025-03-04", "commit": "def"}
  ],
  "comment": "ignored"
})";

class DlhostClientTest : public ::testing::Test {
 protected:
  testkit::HttpServer server;
  std::string base;
  std::shared_ptr<Client> client;

  void SetUp() override {
    // The client wants no trailing "/", so ResolveBaseURL strips it here. The override is not
    // empty, so HOVREL_DLHOST has no say.
    base = ResolveBaseURL(server.Url("/dist/"));
    client = NewClientWithBaseURL(nullptr, base);
  }
  // The path is the base's "/dist" plus the manifest name, the only place the client looks for it.
  void serve(std::string body, int status = 200) {
    server.Handle("/dist/versions.json", {.status = status, .body = std::move(body)});
  }
};

TEST_F(DlhostClientTest, ResolvesLatestAndNamedVersions) {
  serve(std::string(kManifest));
  // "arm-7" has a hyphen of its own, and must reach the file name unchanged.
  auto a = client->Resolve(Context::Background(), "", "arm-7");
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->Version, "v1.6.0");
  EXPECT_EQ(a->BinaryURL, base + "/v1.6.0/hovrel-v1.6.0-linux-arm-7");
  EXPECT_EQ(a->ChecksumURL, base + "/v1.6.0/checksums.txt");
  EXPECT_EQ(a->ChecksumName, "hovrel-v1.6.0-linux-arm-7");

  auto reqs = server.Requests();
  // One request shows that Resolve only builds the binary and checksum URLs and fetches neither.
  // It is an ASSERT because reqs[0] is read next.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/dist/versions.json");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");

  a = client->Resolve(Context::Background(), "v1.5.0", "amd64");
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->BinaryURL, base + "/v1.5.0/hovrel-v1.5.0-linux-amd64");

  auto latest = client->LatestVersion(Context::Background());
  ASSERT_TRUE(latest);
  EXPECT_EQ(*latest, "v1.6.0");
}

TEST_F(DlhostClientTest, ManifestIsOneJSONValue) {
  struct Case {
    std::string name, manifest, want;  // want: the resolved latest version, or the error
  };
  // Text after the first JSON value is ignored and a null entry does not stop the lookup. A null
  // manifest reads as an empty one, so its error concerns the missing latest version, not
  // decoding.
  const Case cases[] = {
      {"text after the value", std::string(kManifest).append("\n<!-- cached copy -->\n"), "v1.6.0"},
      {"null entry", R"({"latest": "v1.6.0", "versions": [null, {"version": "v1.6.0"}]})", "v1.6.0"},
      {"null manifest", "null", "dlhost: manifest has no latest version"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    serve(tc.manifest);
    auto a = client->Resolve(Context::Background(), "", "amd64");
    EXPECT_EQ(a ? a->Version : a.error().Message(), tc.want);
  }
}

TEST_F(DlhostClientTest, ResolveFailures) {
  struct Case {
    std::string name, manifest, version, arch, want;
  };
  // "1.6.0" is not matched to "v1.6.0", since versions compare byte for byte. "../../x" is listed
  // as an entry, so the lookup alone would accept it; it is refused for its form, because the
  // version becomes a directory in the URLs.
  const Case cases[] = {
      {"version without v", std::string(kManifest), "1.6.0", "amd64", "dlhost: version 1.6.0 not found in manifest"},
      {"no latest", R"({"versions": [{"version": "v1.5.0"}]})", "", "amd64", "dlhost: manifest has no latest version"},
      {"latest not listed", R"({"latest": "v2.0.0", "versions": [{"version": "v1.5.0"}]})", "", "amd64",
       "dlhost: version v2.0.0 not found in manifest"},
      {"path in version", R"({"latest": "../../x", "versions": [{"version": "../../x"}]})", "", "amd64",
       "dlhost: manifest version \"../../x\" is not a release number"},
  };
  for (const auto& tc : cases) {
    serve(tc.manifest);
    auto a = client->Resolve(Context::Background(), tc.version, tc.arch);
    ASSERT_FALSE(a) << tc.name;
    EXPECT_EQ(a.error().Message(), tc.want) << tc.name;
  }

  serve(R"({"versions": []})");
  auto latest = client->LatestVersion(Context::Background());
  ASSERT_FALSE(latest);
  EXPECT_EQ(latest.error().Message(), "dlhost: manifest has no latest version");

  // The body is not JSON either, so this message appears only if the status is checked before
  // decoding.
  serve("gone", 404);
  latest = client->LatestVersion(Context::Background());
  ASSERT_FALSE(latest);
  EXPECT_EQ(latest.error().Message(), "dlhost: manifest: unexpected status 404 Not Found");

  // The brackets sit under a key the manifest does not use, so the nesting limit must hold for
  // ignored values too.
  const std::string deep = R"({"latest": "v1", "x": )" + std::string(100000, '[') + "}";
  // In order: an array where an object belongs, a number as latest, an object as versions, a
  // cut-off object, a number too large for a double, and the deep nesting.
  for (const std::string& body :
       {std::string("[1, 2]"), std::string(R"({"latest": 5})"), std::string(R"({"versions": {}})"),
        std::string("{"), std::string(R"({"latest": "v1", "n": 1e999})"), deep}) {
    serve(body);
    auto m = client->Manifest(Context::Background());
    ASSERT_FALSE(m) << body;
    EXPECT_TRUE(m.error().Message().starts_with("dlhost: decoding manifest: ")) << m.error().Message();
  }
  // The closing brace makes this text malformed as well, but the limit of 512 levels is met long
  // before the parser gets to it, so the depth is what is reported.
  auto m = DecodeManifest(deep);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "dlhost: decoding manifest: JSON nested deeper than 512 levels");
}

// The manifest is served and would resolve, so the empty request list proves that the architecture
// is checked first.
TEST_F(DlhostClientTest, UnsupportedArchIsRefusedBeforeAnyRequest) {
  serve(std::string(kManifest));
  auto a = client->Resolve(Context::Background(), "", "386");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "dlhost: unsupported arch \"386\"; want one of amd64, arm64, arm-7");
  EXPECT_TRUE(server.Requests().empty());
}

TEST(DlhostBaseURL, OnlyHttpsOrLoopback) {
  struct Case {
    std::string url, want;
  };
  const std::string refusal =
      ": the distribution host must be reached over https (plain http only on a loopback address)";
  // The second host merely begins like a loopback address, so a prefix comparison would wrongly
  // let it through. A loopback address does not excuse a scheme other than http. The default is
  // https, yet gets its own message.
  const Case cases[] = {
      {"http://dl.example.test", "dlhost: refusing http://dl.example.test" + refusal},
      {"http://127.0.0.1.example.test", "dlhost: refusing http://127.0.0.1.example.test" + refusal},
      {"ftp://127.0.0.1", "dlhost: refusing ftp://127.0.0.1" + refusal},
      {std::string(kDefaultBaseURL),
       "dlhost: no distribution host is configured (https://dl.hovrel.invalid is a placeholder); set "
       "HOVREL_DLHOST or pass --dl-host"},
  };
  for (const auto& tc : cases) {
    // Creating the client succeeds even with a bad URL; the refusal comes from Resolve.
    auto a = NewClientWithBaseURL(nullptr, tc.url)->Resolve(Context::Background(), "", "amd64");
    ASSERT_FALSE(a) << tc.url;
    EXPECT_EQ(a.error().Message(), tc.want);
  }
  // Loopback addresses over plain http get as far as the connection attempt.
  for (const char* url : {"http://127.0.0.1:1", "http://[::1]:1", "http://localhost:1"}) {
    // Nothing is expected to listen on port 1, so a "requesting manifest" error means the address
    // check was passed and the connection failed.
    auto a = NewClientWithBaseURL(nullptr, url)->Resolve(Context::Background(), "", "amd64");
    ASSERT_FALSE(a) << url;
    EXPECT_TRUE(a.error().Message().starts_with("dlhost: requesting manifest: ")) << a.error().Message();
  }
}

TEST(DlhostDefault, NewClientSaysWhatToSet) {
  // Without this, a HOVREL_DLHOST set on the developer's machine would replace the default that
  // the test is about.
  EnvGuard env(std::nullopt);
  auto a = NewClient(nullptr)->Resolve(Context::Background(), "", "amd64");
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().Message().starts_with("dlhost: no distribution host is configured"));
}

TEST(DlhostCurrentArch, IsTheBuildsToken) {
#if defined(__x86_64__)
  EXPECT_EQ(CurrentArch(), "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(CurrentArch(), "arm64");
#elif defined(__arm__)
  // The level after "arm-" depends on the build's target, so only the prefix can be fixed here.
  EXPECT_TRUE(CurrentArch().starts_with("arm-"));
#else
  EXPECT_EQ(CurrentArch(), "");
#endif
}

}  // namespace
}  // namespace hovrel::dlhost
