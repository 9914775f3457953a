/*
 * Runs the whole fetch against a local HTTP server with the real release client and downloader.
 * The fixture publishes an archive, its checksum and its signature under one path, and a wrapper
 * around the downloader notes the files it hands out. The tests compare the result or the error
 * text, count requests by suffix and check that no downloaded file is left on disk.
 */
#include "internal/schemafetch/fetcher.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "internal/download/fetcher.hpp"
#include "internal/gitea/client.hpp"
#include "internal/gitea/keyprovider.hpp"
#include "internal/schemafetch/tarball_test_helpers.hpp"
#include "internal/testkit/httpserver.hpp"
#include "internal/testkit/pgp.hpp"
#include "internal/testkit/sha256.hpp"

namespace hovrel::schemafetch {
namespace {

using base::Context;
using namespace std::chrono_literals;

class fixedKeys final : public gitea::KeyProvider {
 public:
  explicit fixedKeys(std::vector<std::string> keys) : keys_(std::move(keys)) {}
  std::vector<std::string> VerificationKeys(const Context&) override { return keys_; }

 private:
  std::vector<std::string> keys_;
};

// The real downloader, remembering every file it handed out so the tests can
// check that none is left behind.
class recordingDownloader final : public download::Fetcher {
 public:
  base::Result<std::string> Fetch(const Context& ctx, const std::string& url,
                                  const download::FetchOpts& opts) override {
    // Only successful downloads are recorded, as a failed one hands out no path. The real call
    // runs outside the lock.
    auto path = real_->Fetch(ctx, url, opts);
    if (path) {
      std::lock_guard lock(mu_);
      paths_.push_back(*path);
    }
    return path;
  }
  // Looks at the disk at the time of the call, so it says something only after Fetch has returned.
  std::vector<std::string> Leftovers() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> left;
    for (const auto& p : paths_) {
      if (std::filesystem::exists(p)) left.push_back(p);
    }
    return left;
  }
  // Counts files deleted since as well, which shows that an empty Leftovers is not due to nothing
  // having been downloaded.
  size_t Handed() const {
    std::lock_guard lock(mu_);
    return paths_.size();
  }

 private:
  std::unique_ptr<download::Fetcher> real_ =
      download::NewHTTPFetcher(nullptr, {.retryPause = 1ms, .stallTimeout = 5s, .progressInterval = 200ms});
  mutable std::mutex mu_;
  std::vector<std::string> paths_;
};

constexpr std::string_view kIni = "; Gitea's example\n[server]\nPROTOCOL = http\n";
constexpr std::string_view kArchivePath = "/gitea/1.27.0/gitea-src-1.27.0.tar.gz";

class SchemaFetchTest : public ::testing::Test {
 protected:
  // Made on first use and then shared by the tests of the process, so this key pair is generated
  // only once.
  static const testkit::PgpKey& releaseKey() {
    static const testkit::PgpKey k = testkit::MakePgpKey();
    return k;
  }

  testkit::HttpServer server;
  std::shared_ptr<recordingDownloader> downloader = std::make_shared<recordingDownloader>();
  std::shared_ptr<gitea::Client> releases;
  std::string archive = TarGz({{"gitea-src-1.27.0/README.md", "hello"},
                               {"gitea-src-1.27.0/custom/conf/app.example.ini", std::string(kIni)}});

  void SetUp() override {
    // The URL of "/" ends in a slash, which is dropped to leave the bare server address as the
    // client's base.
    std::string base = server.Url("/");
    base.pop_back();
    releases = gitea::NewClient(nullptr, base);
  }

  // Publishes the archive with its checksum file and a signature by signer.
  void publish(const std::string& content, const testkit::PgpKey& signer) {
    server.Handle(std::string(kArchivePath), {.body = content});
    // The checksum line is the hex digest, two blanks and the file name, as sha256sum prints it.
    server.Handle(std::string(kArchivePath).append(".sha256"),
                  {.body = testkit::Sha256Hex(content) + "  gitea-src-1.27.0.tar.gz\n"});
    server.Handle(std::string(kArchivePath).append(".asc"), {.body = testkit::DetachSign(signer, content)});
  }

  std::shared_ptr<Fetcher> fetcher(std::shared_ptr<gitea::KeyProvider> keys) {
    return New(releases, downloader, std::move(keys));
  }
  size_t count(std::string_view suffix) const {
    return server.RequestCount(std::string(kArchivePath) + std::string(suffix));
  }
};

TEST_F(SchemaFetchTest, VerifiedArchiveGivesTheExample) {
  publish(archive, releaseKey());
  auto f = fetcher(std::make_shared<fixedKeys>(std::vector{releaseKey().armoredPublic}));
  // Both spellings must lead to the same URLs. Two fetches of three files each give two requests
  // per suffix and six files handed out.
  for (const char* v : {"v1.27.0", "1.27.0"}) {
    auto ini = f->Fetch(Context::Background(), v);
    ASSERT_TRUE(ini) << ini.error().Message();
    EXPECT_EQ(*ini, kIni);
  }
  EXPECT_EQ(count(""), 2u);
  EXPECT_EQ(count(".sha256"), 2u);
  EXPECT_EQ(count(".asc"), 2u);
  EXPECT_EQ(downloader->Handed(), 6u);
  EXPECT_TRUE(downloader->Leftovers().empty());
}

TEST_F(SchemaFetchTest, WithoutKeysOnlyTheChecksumIsChecked) {
  publish(archive, releaseKey());
  // A null provider and a provider with an empty list must behave alike: neither may cause a
  // request for the .asc file.
  for (auto keys : {std::shared_ptr<gitea::KeyProvider>(), std::shared_ptr<gitea::KeyProvider>(
                                                              std::make_shared<fixedKeys>(std::vector<std::string>{}))}) {
    auto ini = fetcher(keys)->Fetch(Context::Background(), "v1.27.0");
    ASSERT_TRUE(ini) << ini.error().Message();
    EXPECT_EQ(*ini, kIni);
  }
  EXPECT_EQ(count(".asc"), 0u);
  EXPECT_TRUE(downloader->Leftovers().empty());
}

TEST_F(SchemaFetchTest, Failures) {
  const std::string url = server.Url(kArchivePath);
  auto otherKey = testkit::MakePgpKey();
  auto keys = std::make_shared<fixedKeys>(std::vector{releaseKey().armoredPublic});
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string version;
    std::string want;
    bool prefixOnly = false;
  };
  // The arrange step spoils part of a valid release, or nothing when the version itself is bad.
  // The short checksum has 63 hex digits where SHA-256 needs 64. The mismatch case changes the
  // archive but not its checksum, and the stranger signs with otherKey while the provider holds
  // only releaseKey. The archive without the entry has a matching checksum and signature, so only
  // extraction can fail.
  const Case cases[] = {
      {"empty version", [] {}, "", "schemafetch: empty version"},
      {"version with a path", [] {}, "1.27.0/../../x",
       "schemafetch: building URLs: gitea: invalid version \"1.27.0/../../x\""},
      {"no checksum file",
       [&] { server.Handle(std::string(kArchivePath).append(".sha256"), {.status = 404}); },
       "v1.27.0",
       "schemafetch: fetching checksum: download: " + url + ".sha256: giving up after 1 attempts: " + url +
           ".sha256: unexpected status 404 Not Found"},
      {"short checksum",
       [&] { server.Handle(std::string(kArchivePath).append(".sha256"), {.body = std::string(63, 'a').append("  x\n")}); },
       "v1.27.0", "schemafetch: malformed sha256 checksum file"},
      {"no signature file",
       [&] { server.Handle(std::string(kArchivePath).append(".asc"), {.status = 404}); },
       "v1.27.0", "schemafetch: fetching signature: download: " + url + ".asc: giving up after 1 attempts: ", true},
      {"checksum mismatch",
       [&] { server.Handle(std::string(kArchivePath), {.body = archive + "tampered"}); },
       "v1.27.0", "schemafetch: downloading tarball: download: " + url + ": sha256 mismatch: got ", true},
      {"signed by a stranger", [&] { publish(archive, otherKey); }, "v1.27.0",
       "schemafetch: downloading tarball: download: " + url + ": gpg signature verification failed: ", true},
      {"entry missing", [&] { publish(TarGz({{"gitea-src-1.27.0/docs/custom/conf/app.example.ini.sample", "x"}}),
                                      releaseKey()); },
       "v1.27.0",
       "schemafetch: extracting app.example.ini: schemafetch: entry custom/conf/app.example.ini not found in "
       "tarball"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Publishing afresh undoes what the previous case changed, so this must come before arrange.
    // Only the last three cases get as far as requesting the archive, hence the count of 3 at the
    // end.
    publish(archive, releaseKey());
    tc.arrange();
    auto ini = fetcher(keys)->Fetch(Context::Background(), tc.version);
    ASSERT_FALSE(ini);
    if (tc.prefixOnly) {
      EXPECT_TRUE(ini.error().Message().starts_with(tc.want)) << ini.error().Message();
    } else {
      EXPECT_EQ(ini.error().Message(), tc.want);
    }
    // When the entry is missing, the archive was already downloaded and verified, so this also
    // shows that a failed extraction removes it.
    EXPECT_TRUE(downloader->Leftovers().empty());
  }
  // A malformed checksum ends the fetch before the archive is asked for.
  EXPECT_EQ(count(""), 3u);
}

}  // namespace
}  // namespace hovrel::schemafetch
