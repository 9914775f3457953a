#include "internal/download/companions.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "internal/testkit/httpserver.hpp"
#include "internal/testkit/pgp.hpp"
#include "internal/testkit/sha256.hpp"
#include "internal/testkit/tempdir.hpp"

namespace hovrel::download {
namespace {

using namespace std::chrono_literals;
using testkit::Route;
namespace fs = std::filesystem;

std::string randomBody(size_t n) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

const std::string kBody = randomBody(5000);

// Polls until done() holds, for at most a deadline no healthy run comes near.
bool waitFor(const std::function<bool()>& done) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

// A loopback release: the artefact at /f with "/f.sha256" and "/f.asc"
// beside it, and everything the caller hears, in the order it hears it.
struct Release {
  explicit Release(FetcherTiming timing = {.retryPause = 1ms})
      : fetcher(NewHTTPFetcher(nullptr, timing)) {
    server.Handle("/f", Route{.body = kBody});
    server.Handle("/f.sha256", Route{.body = testkit::Sha256Hex(kBody) + "  f\n"});
    server.Handle("/f.asc", Route{.body = testkit::DetachSign(key, kBody)});
  }

  std::string Url() const { return server.Url("/f"); }
  void Log(std::string line) {
    std::lock_guard g(mu);
    heard.push_back(std::move(line));
  }
  std::vector<std::string> Heard() {
    std::lock_guard g(mu);
    return heard;
  }
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path().filename().string());
    return out;
  }
  // The size of the one file the transfer is writing, 0 while there is none.
  uintmax_t Landed() const {
    for (const auto& e : fs::directory_iterator(dir.path())) return e.file_size();
    return 0;
  }
  // A route that answers with r only once ready() holds.
  Route After(std::function<bool()> ready, Route r) {
    return Route{.dynamic = [this, ready, r](const testkit::RecordedRequest&) {
      if (!waitFor(ready)) ADD_FAILURE() << "a companion's request waited in vain";
      Log("companion answered");
      return r;
    }};
  }

  struct Outcome {
    base::Result<std::string> path;
    std::optional<Companions::Failure> failure;
  };
  Outcome Fetch(const base::Context& ctx = base::Context::Background()) {
    Companions companions(*fetcher, ctx,
                          {.ChecksumURL = Url() + ".sha256",
                           .SignatureURL = Url() + ".asc",
                           .LoadKeys = [this](const base::Context&) {
                             if (onLoadKeys) onLoadKeys();
                             return std::vector<std::string>{key.armoredPublic};
                           }});
    FetchOpts opts{
        .DestDir = dir.path().string(),
        .OnProgress = [this](int64_t done, int64_t total) { Log(fmt::format("progress {}/{}", done, total)); },
        .OnRetry = [this](int attempt, int maximum,
                          int64_t offset) { Log(fmt::format("retry {}/{} from {}", attempt, maximum, offset)); },
    };
    companions.Attach(opts);
    Outcome out{fetcher->Fetch(companions.TransferContext(), Url(), opts), std::nullopt};
    out.failure = companions.Wait();
    return out;
  }

  testkit::PgpKey key = testkit::MakePgpKey();
  // Called as the keys are loaded.
  std::function<void()> onLoadKeys;
  testkit::TempDir dir;
  std::unique_ptr<Fetcher> fetcher;
  std::mutex mu;
  std::vector<std::string> heard;
  // Last, so that it goes first: a route may still be answering a request
  // whose client a failure cancelled, and it reads the members above.
  testkit::HttpServer server;
};

// The signature is answered only once the artefact has arrived whole, after
// a retry: fetched one after the other, nothing would ever arrive. What the
// transfer reported meanwhile reaches the caller afterwards, in its order.
TEST(Companions, ArriveBesideTheArtefactAndKeepItsReportsUntilThen) {
  Release r;
  r.server.Handle("/f", Route{.dynamic = [&](const testkit::RecordedRequest&) {
                    return r.server.RequestCount("/f") == 1 ? Route{.status = 500, .body = "busy"}
                                                            : Route{.body = kBody};
                  }});
  r.server.Handle("/f.asc", r.After([&] { return r.Landed() == kBody.size(); },
                                    Route{.body = testkit::DetachSign(r.key, kBody)}));

  auto got = r.Fetch();

  ASSERT_TRUE(got.path) << got.path.error().Message();
  EXPECT_FALSE(got.failure);
  EXPECT_EQ(r.dir.Read(fs::path(*got.path).filename().string()) == kBody, true) << "content differs";
  std::vector<std::string> heard = r.Heard();
  ASSERT_GE(heard.size(), 3u);
  EXPECT_EQ(heard[0], "companion answered");
  EXPECT_EQ(heard[1], "retry 2/3 from 0");
  EXPECT_EQ(heard.back(), "progress 5000/5000");
}

// A transfer that stalls half-way before the companions are in: what it
// reported reaches the caller as the last of them arrives, while it is still
// stalled, and not only once the transfer ends.
TEST(Companions, ReportsHeldBackReachTheCallerAsTheLastOneArrives) {
  Release r({.retryPause = 1ms, .stallTimeout = 30s});
  const size_t half = kBody.size() / 2;
  r.server.Handle("/f", Route{.body = kBody, .stallAfter = half});
  r.server.Handle("/f.asc", r.After([&] { return r.Landed() == half; },
                                    Route{.body = testkit::DetachSign(r.key, kBody)}));
  const std::string want = fmt::format("progress {}/{}", half, kBody.size());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  bool heardWhileStalled = false;
  std::thread watcher([&] {
    heardWhileStalled = waitFor([&] {
      std::vector<std::string> heard = r.Heard();
      return std::find(heard.begin(), heard.end(), want) != heard.end();
    });
    cancel();
  });

  auto got = r.Fetch(ctx);
  watcher.join();

  EXPECT_TRUE(heardWhileStalled) << "heard only: " << fmt::format("{}", fmt::join(r.Heard(), "; "));
  ASSERT_FALSE(got.path);
  EXPECT_TRUE(got.path.error().IsCancelled()) << got.path.error().Message();
}

// The keys are loaded once the signature is in, not beside the transfer's
// start: loading them brings in the OpenPGP library, and the dynamic loader
// would take it before the HTTP library the artefact's request waits for.
TEST(Companions, LoadTheKeysOnceTheSignatureIsIn) {
  Release r;
  std::atomic<bool> signatureSent{false};
  r.server.Handle("/f.asc", Route{.dynamic = [&](const testkit::RecordedRequest&) {
                    if (!waitFor([&] { return r.Landed() == kBody.size(); })) {
                      ADD_FAILURE() << "the artefact never arrived";
                    }
                    signatureSent = true;
                    return Route{.body = testkit::DetachSign(r.key, kBody)};
                  }});
  int loads = 0;
  bool beforeSignature = false;
  r.onLoadKeys = [&] {
    ++loads;
    beforeSignature = !signatureSent;
  };

  auto got = r.Fetch();

  ASSERT_TRUE(got.path) << got.path.error().Message();
  EXPECT_EQ(loads, 1);
  EXPECT_FALSE(beforeSignature);
}

// A companion that fails ends the download with its own error, the
// checksum's before the signature's, as if it had come first: the transfer
// under way stops rather than stalling into its retries, nothing it reported
// reaches the caller, and nothing is left behind.
TEST(Companions, AFailureStopsTheTransferAndRanksAsIfItCameFirst) {
  struct Case {
    std::string name;
    std::optional<Route> checksum;  // nullopt: the good one
    bool signatureMissing;
    Companions::Step wantStep;
    std::string want;  // {0} is the artefact's URL
  };
  const std::string notFound =
      "download: {0}{1}: giving up after 1 attempts: {0}{1}: unexpected status 404 Not Found";
  const std::vector<Case> cases = {
      {"checksum missing", Route{.status = 404, .body = "no"}, false, Companions::Step::FetchChecksum,
       fmt::format(fmt::runtime(notFound), "{0}", ".sha256")},
      {"checksum malformed", Route{.body = "nonsense  f\n"}, false, Companions::Step::ParseChecksum,
       "malformed sha256 checksum file"},
      {"signature missing", std::nullopt, true, Companions::Step::FetchSignature,
       fmt::format(fmt::runtime(notFound), "{0}", ".asc")},
      {"both missing", Route{.status = 404, .body = "no"}, true, Companions::Step::FetchChecksum,
       fmt::format(fmt::runtime(notFound), "{0}", ".sha256")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Were the transfer not stopped, each stalled attempt would end only after
    // this, and the retries would ask for the artefact again.
    Release r({.retryPause = 1ms, .stallTimeout = 10s});
    r.server.Handle("/f", Route{.body = kBody, .stallAfter = 1000});
    // Once seen, for good: the file goes as soon as the first failure
    // stops the transfer.
    auto seen = std::make_shared<std::atomic<bool>>(false);
    const auto transferring = [&r, seen] { return *seen = *seen || r.Landed() >= 1000; };
    if (c.checksum) r.server.Handle("/f.sha256", r.After(transferring, *c.checksum));
    if (c.signatureMissing) r.server.Handle("/f.asc", r.After(transferring, Route{.status = 404, .body = "no"}));

    auto got = r.Fetch();

    EXPECT_FALSE(got.path);
    ASSERT_TRUE(got.failure);
    EXPECT_EQ(got.failure->step, c.wantStep);
    EXPECT_EQ(got.failure->error.Message(), fmt::format(fmt::runtime(c.want), r.Url()));
    EXPECT_EQ(r.server.RequestCount("/f"), 1u);
    for (const std::string& line : r.Heard()) EXPECT_EQ(line, "companion answered");
    EXPECT_TRUE(r.Files().empty());
  }
}

// Companions that arrived leave the checks to the artefact's fetch, which
// fails on content they do not vouch for and removes its file.
TEST(Companions, ContentTheyDoNotVouchForFailsTheFetch) {
  const testkit::PgpKey stranger = testkit::MakePgpKey();
  struct Case {
    std::string name;
    std::function<void(Release&)> tamper;
    std::string want;  // {0} is the artefact's URL; "..." ends a prefix
  };
  const std::vector<Case> cases = {
      {"digest of other content",
       [](Release& r) { r.server.Handle("/f.sha256", Route{.body = testkit::Sha256Hex("other") + "  f\n"}); },
       fmt::format("download: {{0}}: sha256 mismatch: got {}, want {}", testkit::Sha256Hex(kBody),
                   testkit::Sha256Hex("other"))},
      {"signature over other content",
       [](Release& r) { r.server.Handle("/f.asc", Route{.body = testkit::DetachSign(r.key, "other")}); },
       "download: {0}: gpg signature verification failed: ..."},
      {"signature by a key outside the keys",
       [&](Release& r) { r.server.Handle("/f.asc", Route{.body = testkit::DetachSign(stranger, kBody)}); },
       "download: {0}: gpg signature verification failed: signature made by a key outside the given keys"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Release r;
    c.tamper(r);

    auto got = r.Fetch();

    EXPECT_FALSE(got.failure);
    ASSERT_FALSE(got.path);
    const std::string want = fmt::format(fmt::runtime(c.want), r.Url());
    if (want.ends_with("...")) {
      EXPECT_TRUE(got.path.error().Message().starts_with(want.substr(0, want.size() - 3)))
          << got.path.error().Message();
    } else {
      EXPECT_EQ(got.path.error().Message(), want);
    }
    EXPECT_TRUE(r.Files().empty());
  }
}

// Cancelled while the artefact transfers and the signature is still on its
// way: every part ends, the artefact's fetch tells of the cancel, and
// neither the artefact nor a companion's temporary file stays.
TEST(Companions, CancelStopsEverything) {
  Release r({.retryPause = 1ms, .stallTimeout = 10s});
  testkit::TempDir tmp;
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  r.server.Handle("/f", Route{.body = kBody, .stallAfter = 1000});
  r.server.Handle("/f.asc", Route{.body = testkit::DetachSign(r.key, kBody), .stallAfter = 10});
  r.server.Handle("/f.sha256", Route{.dynamic = [&](const testkit::RecordedRequest&) {
                    if (!waitFor([&] { return r.Landed() >= 1000 && r.server.RequestCount("/f.asc") == 1; })) {
                      ADD_FAILURE() << "the transfer and the signature's request never began";
                    }
                    cancel();
                    return Route{.body = testkit::Sha256Hex(kBody) + "  f\n"};
                  }});

  auto got = r.Fetch(ctx);

  if (old != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_FALSE(got.path);
  EXPECT_EQ(got.path.error().Message(), fmt::format("download: {}: context canceled", r.Url()));
  EXPECT_FALSE(got.failure) << "the transfer's error tells of the cancel; got " << got.failure->error.Message();
  EXPECT_EQ(r.server.RequestCount("/f"), 1u);
  EXPECT_TRUE(r.Heard().empty());
  EXPECT_TRUE(r.Files().empty());
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

}  // namespace
}  // namespace hovrel::download
