/*
 * Runs the fetcher against a loopback HTTP server and checks four things: the result, the retries
 * reported, the Range headers sent and the files left in the directory. A test builds a Harness,
 * sets what /f answers, calls Fetch and compares. Scripted routes answer by request number, so a
 * case spells out a sequence such as a broken transfer followed by a full one. Timing is shortened
 * through FetcherTiming where a test has to sit through a wait, or lengthened to prove that a wait
 * was cut short.
 */
#include "internal/download/fetcher.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/gotext.hpp"
#include "internal/testkit/httpserver.hpp"
#include "internal/testkit/pgp.hpp"
#include "internal/testkit/sha256.hpp"
#include "internal/testkit/tempdir.hpp"

namespace hovrel::download {
namespace {

using namespace std::chrono_literals;
using testkit::Route;
using Retry = std::tuple<int, int, int64_t>;
namespace fs = std::filesystem;

// The fixed seed gives the same bytes on each run. Irregular content matters: a part written at
// the wrong place changes the file visibly, which a repeated character would hide.
std::string randomBody(size_t n) {
  std::mt19937 gen(42);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// The Content-Range headers written out below, such as "bytes 500-4999/5000", depend on this
// length.
const std::string kBody = randomBody(5000);

// A loopback server, a destination directory and a fetcher whose waits are
// short enough for tests.
struct Harness {
  // Only the retry pause is shortened here; the stall limit and the progress interval keep their
  // defaults unless a test passes its own timing.
  explicit Harness(FetcherTiming timing = {.retryPause = 1ms}) : fetcher(NewHTTPFetcher(nullptr, timing)) {}

  FetchOpts Opts() {
    FetchOpts o;
    o.DestDir = dir.path().string();
    // Captures this, so the options must not be used after the Harness is gone. OnRetry runs on
    // the caller's thread, so the vector needs no lock.
    o.OnRetry = [this](int attempt, int max, int64_t offset) { retries.emplace_back(attempt, max, offset); };
    return o;
  }
  // The tests expect one name after a success and none after a failure, which shows leftovers of
  // abandoned attempts.
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path().filename().string());
    return out;
  }
  // The Range header of each request made, "" when there was none.
  std::vector<std::string> Ranges() const {
    std::vector<std::string> out;
    for (const auto& r : server.Requests()) out.push_back(r.Header("Range").value_or(""));
    return out;
  }
  // Routes requests to /f by their number, counted from 1.
  void Script(std::function<Route(int n)> script) {
    // The script is copied into the route. The count already includes the request being answered,
    // so the first call sees 1.
    server.Handle("/f", Route{.dynamic = [this, script](const testkit::RecordedRequest&) {
                    return script(static_cast<int>(server.RequestCount("/f")));
                  }});
  }

  testkit::HttpServer server;
  testkit::TempDir dir;
  std::unique_ptr<Fetcher> fetcher;
  std::vector<Retry> retries;
};

// A failed ASSERT_TRUE leaves this helper, not the test that called it.
void expectDownloaded(const Harness& h, const base::Result<std::string>& got, const std::string& want) {
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(fs::path(*got).parent_path(), h.dir.path());
  EXPECT_TRUE(fs::path(*got).filename().string().starts_with("hovrel-download-")) << *got;
  EXPECT_EQ(h.dir.Mode(fs::path(*got).filename().string()), 0600u);
  // Compared as a bool so that a failure prints a short message and not thousands of binary bytes.
  EXPECT_EQ(h.dir.Read(fs::path(*got).filename().string()) == want, true) << "content differs";
  EXPECT_EQ(h.Files().size(), 1u);
}

// A retry {2, 3, 1000} reads as attempt 2 of 3, starting at byte 1000. wantRanges has one entry
// per request, so its length also fixes how many requests are made.
TEST(Fetch, RetriesResumeOnlyWhereTheServerProvesIt) {
  // Exactly the bytes that belong at offset 1000. Served without proof of their position they must
  // still be refused, so these cases test the status and header rules, not the content.
  const std::string tail1000 = kBody.substr(1000);
  const testkit::PgpKey key = testkit::MakePgpKey();
  const std::string signature = testkit::DetachSign(key, kBody);
  struct Case {
    std::string name;
    std::function<Route(int n)> script;
    std::vector<Retry> wantRetries;
    std::vector<std::string> wantRanges;
  };
  const Route full{.body = kBody};
  // Sends 1000 of the 5000 bytes and breaks off, which leaves a file of 1000 bytes to resume from.
  const Route cut{.body = kBody, .cutAfter = 1000};
  const Case cases[] = {
      {"break-off resumes with a range",
       [&](int n) { return n == 1 ? cut : full; },
       {{2, 3, 1000}},
       {"", "bytes=1000-"}},
      {"a 200 answer to a range rewrites from zero",
       [&](int n) { return n == 1 ? cut : Route{.body = kBody, .honourRange = false}; },
       {{2, 3, 1000}},
       {"", "bytes=1000-"}},
      {"after a 200 to a range the next attempt starts over without one",
       [&](int n) {
         if (n == 1) return cut;
         // The second answer ignores the range and breaks off at 2000. Those 2000 bytes are a
         // correct start of the file, yet the third attempt goes back to zero because the second
         // one rewrote it.
         if (n == 2) return Route{.body = kBody, .honourRange = false, .cutAfter = 2000};
         return full;
       },
       {{2, 3, 1000}, {3, 3, 0}},
       {"", "bytes=1000-", ""}},
      {"no Accept-Ranges: start over",
       [&](int n) {
         // The first answer offers no ranges, so the 1000 bytes received are dropped and neither
         // request carries a Range header.
         return Route{.body = kBody, .acceptRanges = false,
                      .cutAfter = n == 1 ? std::optional<size_t>(1000) : std::nullopt};
       },
       {{2, 3, 0}},
       {"", ""}},
      {"a range starting elsewhere is not spliced in",
       [&](int n) {
         if (n == 1) return cut;
         if (n == 2) {
           // The response is consistent in itself, but starts at 500 where 1000 was asked for;
           // appending it would repeat bytes 500 to 999.
           return Route{.status = 206, .body = kBody.substr(500),
                        .headers = {{"Content-Range", "bytes 500-4999/5000"}}, .honourRange = false};
         }
         return full;
       },
       {{2, 3, 1000}, {3, 3, 0}},
       {"", "bytes=1000-", ""}},
      {"a 206 without Content-Range is not spliced in",
       [&](int n) {
         if (n == 1) return cut;
         // A missing header is parsed as start -1, which matches neither 1000 nor 0.
         if (n == 2) return Route{.status = 206, .body = tail1000, .honourRange = false};
         return full;
       },
       {{2, 3, 1000}, {3, 3, 0}},
       {"", "bytes=1000-", ""}},
      {"a range from byte zero rewrites the file",
       [&](int n) {
         if (n == 1) return cut;
         // Start 0 is accepted within the same attempt: the file is emptied and refilled, so two
         // requests are enough.
         return Route{.status = 206, .body = kBody,
                      .headers = {{"Content-Range", "bytes 0-4999/5000"}}, .honourRange = false};
       },
       {{2, 3, 1000}},
       {"", "bytes=1000-"}},
      {"a 203 to a range is not taken as the file",
       [&](int n) {
         if (n == 1) return cut;
         // Neither 200 nor 206, so the body is dropped and the third attempt asks for the whole
         // file.
         if (n == 2) return Route{.status = 203, .body = tail1000, .honourRange = false};
         return full;
       },
       {{2, 3, 1000}, {3, 3, 0}},
       {"", "bytes=1000-", ""}},
      {"a server error is retried from zero",
       [&](int n) { return n == 1 ? Route{.status = 500, .body = "oops"} : full; },
       {{2, 3, 0}},
       {"", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so the request numbers begin at 1 again.
    Harness h;
    h.Script(c.script);
    std::vector<std::pair<int64_t, int64_t>> progress;
    FetchOpts opts = h.Opts();
    // Both checks follow the file through every resume and restart.
    opts.SHA256 = testkit::Sha256Hex(kBody);
    opts.Signature = signature;
    opts.PublicKeys = {key.armoredPublic};
    // Filled on the copy thread and read after Fetch has returned, by which time that thread has
    // been joined.
    opts.OnProgress = [&](int64_t done, int64_t total) { progress.emplace_back(done, total); };

    auto got = h.fetcher->Fetch(base::Context::Background(), h.server.Url("/f"), opts);

    expectDownloaded(h, got, kBody);
    EXPECT_EQ(h.retries, c.wantRetries);
    EXPECT_EQ(h.Ranges(), c.wantRanges);
    ASSERT_FALSE(progress.empty());
    // The total must be the size of the whole file, even where the last response carried just the
    // remaining 4000 bytes.
    EXPECT_EQ(progress.back(), std::make_pair(int64_t{5000}, int64_t{5000}));
  }
}

// The small companion files are fetched with no digest to catch a body that
// is not the file, so the status alone must decide.
TEST(Fetch, ResumeAnsweredWithAnother2xxStartsOverWithoutADigest) {
  const std::string tail1000 = kBody.substr(1000);
  for (int status : {201, 202, 203}) {
    SCOPED_TRACE(status);
    Harness h;
    h.Script([&](int n) {
      if (n == 1) return Route{.body = kBody, .cutAfter = 1000};
      // Appending this tail would give the right content, so the content check cannot tell whether
      // it was refused. The third request and the retry from offset 0 are what prove it.
      if (n == 2) return Route{.status = status, .body = tail1000, .honourRange = false};
      return Route{.body = kBody};
    });

    auto got = h.fetcher->Fetch(base::Context::Background(), h.server.Url("/f"), h.Opts());

    expectDownloaded(h, got, kBody);
    EXPECT_EQ(h.retries, (std::vector<Retry>{{2, 3, 1000}, {3, 3, 0}}));
    EXPECT_EQ(h.Ranges(), (std::vector<std::string>{"", "bytes=1000-", ""}));
  }
}

TEST(Fetch, StatusErrors) {
  struct Case {
    std::string name;
    int status;
    std::string want;  // {0} is the URL
    std::vector<Retry> wantRetries;
  };
  const Case cases[] = {
      {"a 404 ends at once", 404,
       "download: {0}: giving up after 1 attempts: {0}: unexpected status 404 Not Found", {}},
      {"a 500 is tried three times", 500,
       "download: {0}: giving up after 3 attempts: {0}: unexpected status 500 Internal Server Error",
       {{2, 3, 0}, {3, 3, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // The body of an error answer must not end up in the file or in the message.
    h.server.Handle("/f", Route{.status = c.status, .body = "nope"});
    const std::string url = h.server.Url("/f");

    auto got = h.fetcher->Fetch(base::Context::Background(), url, h.Opts());

    ASSERT_FALSE(got);
    // The pattern comes from the table at run time, so it needs fmt::runtime. {0} may occur more
    // than once in it and stands for the same URL each time.
    EXPECT_EQ(got.error().Message(), fmt::format(fmt::runtime(c.want), url));
    EXPECT_EQ(h.retries, c.wantRetries);
    // One request to begin with plus one for each retry: 0 + 1 for the 404 and 2 + 1 for the 500.
    EXPECT_EQ(h.server.RequestCount("/f"), c.wantRetries.size() + 1);
    EXPECT_TRUE(h.Files().empty());
  }
}

TEST(Fetch, StalledAttemptsAreAbandoned) {
  // The stall bound passes in full on every stalled attempt; it is long enough
  // that a busy machine's slow first bytes are not taken for a stall.
  const FetcherTiming timing{.retryPause = 1ms, .stallTimeout = 1s};
  const Route stall{.body = kBody, .stallAfter = 1000};  // stalls until the server stops
  {
    SCOPED_TRACE("every attempt stalls");
    Harness h(timing);
    h.server.Handle("/f", stall);
    const std::string url = h.server.Url("/f");
    // Takes about three seconds, one full stall limit per attempt.
    auto got = h.fetcher->Fetch(base::Context::Background(), url, h.Opts());
    ASSERT_FALSE(got);
    // The message counts the last attempt alone: it received 1000 bytes, although the file held
    // 2000 before it began.
    EXPECT_EQ(got.error().Message(),
              fmt::format("download: {0}: giving up after 3 attempts: writing {0}: download stalled "
                          "after 1000 bytes: no data for 1s: no data",
                          url));
    // Each attempt keeps what the one before it received.
    EXPECT_EQ(h.retries, (std::vector<Retry>{{2, 3, 1000}, {3, 3, 2000}}));
    EXPECT_TRUE(h.Files().empty());
  }
  {
    SCOPED_TRACE("a stall, then the rest");
    Harness h(timing);
    // The full route answers the second request from byte 1000, so the stalled transfer is
    // continued.
    h.Script([&](int n) { return n == 1 ? stall : Route{.body = kBody}; });
    auto got = h.fetcher->Fetch(base::Context::Background(), h.server.Url("/f"), h.Opts());
    expectDownloaded(h, got, kBody);
    // The offset 1000 shows that a stall does not discard what was received from a server that
    // offers ranges.
    EXPECT_EQ(h.retries, (std::vector<Retry>{{2, 3, 1000}}));
  }
}

TEST(Fetch, CancelDuringThePauseReturnsAtOnce) {
  // With a pause of one hour, the test can finish in reasonable time only if the cancel interrupts
  // the wait.
  Harness h({.retryPause = 1h});
  h.server.Handle("/f", Route{.status = 503, .body = "busy"});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Declared outside the callback so that the thread is joined at the end of the test and not
  // inside OnRetry, which would hold up the pause.
  std::jthread canceller;
  FetchOpts opts = h.Opts();
  // Replaces the Harness callback, so h.retries stays empty here. It is called just before the
  // pause; the 20 ms delay gives Fetch time to enter it.
  opts.OnRetry = [&](int, int, int64_t) {
    canceller = std::jthread([cancel] {
      std::this_thread::sleep_for(20ms);
      cancel();
    });
  };
  const std::string url = h.server.Url("/f");

  auto got = h.fetcher->Fetch(ctx, url, opts);

  ASSERT_FALSE(got);
  // No "giving up after" text: a cancelled pause returns directly instead of counting as a failed
  // attempt.
  EXPECT_EQ(got.error().Message(), fmt::format("download: {}: context canceled", url));
  EXPECT_TRUE(got.error().IsCancelled());
  EXPECT_TRUE(h.Files().empty());
}

TEST(Fetch, VerifiesDigestAndSignatureAfterTheDownload) {
  const testkit::PgpKey key = testkit::MakePgpKey();
  const testkit::PgpKey stranger = testkit::MakePgpKey();
  const std::string sum = testkit::Sha256Hex(kBody);
  // The comparison must ignore case, so the same digest in capitals has to pass.
  std::string upper = sum;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string otherSum = testkit::Sha256Hex("other");
  struct Case {
    std::string name;
    std::string sha256;
    std::string signature;
    std::vector<std::string> keys;
    std::string want;  // "" = success; else the message, {0} the URL, or its start before "..."
  };
  // Messages pass through fmt twice. The doubled braces in {{0}} become {0} when the digests are
  // filled in, and the URL replaces that in the loop below. The digest with a blank is 65
  // characters long and fails because it is not trimmed.
  const Case cases[] = {
      {"digest and armored signature", sum, testkit::DetachSign(key, kBody), {key.armoredPublic}, ""},
      {"binary signature, no digest", "", testkit::DetachSign(key, kBody, false), {key.armoredPublic}, ""},
      {"upper-case digest", upper, "", {}, ""},
      {"digest mismatch", otherSum, "", {},
       fmt::format("download: {{0}}: sha256 mismatch: got {}, want {}", sum, otherSum)},
      {"digest with a blank", sum + " ", "", {},
       fmt::format("download: {{0}}: sha256 mismatch: got {}, want {} ", sum, sum)},
      {"signature over other content", "", testkit::DetachSign(key, "other"), {key.armoredPublic},
       "download: {0}: gpg signature verification failed: ..."},
      {"signer not among the keys", "", testkit::DetachSign(stranger, kBody), {key.armoredPublic},
       "download: {0}: gpg signature verification failed: signature made by a key outside the given keys"},
      {"signature without keys", "", testkit::DetachSign(key, kBody), {},
       "download: {0}: gpg verification requested but no public keys provided"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.server.Handle("/f", Route{.body = kBody});
    const std::string url = h.server.Url("/f");
    FetchOpts opts = h.Opts();
    opts.SHA256 = c.sha256;
    opts.Signature = c.signature;
    opts.PublicKeys = c.keys;

    auto got = h.fetcher->Fetch(base::Context::Background(), url, opts);

    // A failed check lies outside the attempt loop, so it leads to no second request.
    EXPECT_EQ(h.server.RequestCount("/f"), 1u) << "checks come after one complete download";
    if (c.want.empty()) {
      expectDownloaded(h, got, kBody);
      continue;
    }
    ASSERT_FALSE(got);
    const std::string want = fmt::format(fmt::runtime(c.want), url);
    // Drops the three dots and compares the start, for a message whose ending the test does not
    // fix.
    if (want.ends_with("...")) {
      EXPECT_TRUE(got.error().Message().starts_with(want.substr(0, want.size() - 3))) << got.error().Message();
    } else {
      EXPECT_EQ(got.error().Message(), want);
    }
    EXPECT_TRUE(h.Files().empty());
  }
}

TEST(Fetch, TempFileLocation) {
  Harness h;
  h.server.Handle("/f", Route{.body = "x"});
  {
    SCOPED_TRACE("missing directory");
    FetchOpts opts = h.Opts();
    // Creating the file fails before the first request, and that failure is not retried.
    opts.DestDir = h.dir.Path("missing").string();
    auto got = h.fetcher->Fetch(base::Context::Background(), h.server.Url("/f"), opts);
    ASSERT_FALSE(got);
    const std::string& msg = got.error().Message();
    EXPECT_TRUE(msg.starts_with(fmt::format("download: creating temp file: open {}/hovrel-download-",
                                            opts.DestDir)))
        << msg;
    EXPECT_TRUE(msg.ends_with(": no such file or directory")) << msg;
    EXPECT_EQ(h.server.RequestCount("/f"), 0u);
  }
  {
    SCOPED_TRACE("empty DestDir means the system's temporary directory");
    const char* old = std::getenv("TMPDIR");
    // Copied because setenv may invalidate the pointer from getenv; afterwards old is used just to
    // tell unset from set.
    std::string saved = old != nullptr ? old : "";
    ::setenv("TMPDIR", h.dir.path().c_str(), 1);
    FetchOpts opts = h.Opts();
    opts.DestDir.clear();
    auto got = h.fetcher->Fetch(base::Context::Background(), h.server.Url("/f"), opts);
    // Put back before the checks. A variable that was unset is removed again, since an empty value
    // would not be the same state.
    if (old != nullptr) {
      ::setenv("TMPDIR", saved.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    expectDownloaded(h, got, "x");
  }
}

// Into a directory held by its descriptor, as for a place another account
// can write: the file comes back open, and a failure removes only what the
// download's name still holds.
TEST(Fetch, IntoAHeldDirectory) {
  Harness h;
  h.server.Handle("/f", Route{.body = kBody});
  auto held = base::Dir::Open(h.dir.path());
  ASSERT_TRUE(held) << held.error().Message();
  // Clears DestDir so that the held directory alone decides the place. The options keep pointers
  // to held and kept, so both must outlive the fetch.
  auto into = [&](base::Fd& kept, std::string sha256) {
    FetchOpts opts = h.Opts();
    opts.DestDir.clear();
    opts.DestHeld = &*held;
    opts.Kept = &kept;
    opts.SHA256 = std::move(sha256);
    return opts;
  };
  {
    SCOPED_TRACE("verified: the file comes back open");
    base::Fd kept;
    FetchOpts opts = into(kept, testkit::Sha256Hex(kBody));
    auto got = h.fetcher->Fetch(base::Context::Background(), h.server.Url("/f"), opts);
    expectDownloaded(h, got, kBody);
    ASSERT_TRUE(kept);
    struct stat byName {}, byFd {};
    ASSERT_EQ(::stat(got->c_str(), &byName), 0);
    ASSERT_EQ(::fstat(kept.Get(), &byFd), 0);
    // The same inode by name and by descriptor shows that the open file is the one the returned
    // path names.
    EXPECT_EQ(byName.st_ino, byFd.st_ino);
    std::string head(4, '\0');
    // Reads through the returned descriptor, which must still work although the fetcher closed its
    // own.
    EXPECT_EQ(::pread(kept.Get(), head.data(), head.size(), 0), 4);
    EXPECT_EQ(head, kBody.substr(0, 4));
    // Empties the directory, so the next block finds just its own download to swap and count.
    fs::remove(*got);
  }
  {
    SCOPED_TRACE("the name swapped, then the digest fails: what stands there stays");
    base::Fd kept;
    FetchOpts opts = into(kept, std::string(64, '0'));
    bool swapped = false;
    opts.OnProgress = [&](int64_t, int64_t) {
      // The callback can run several times; the swap is done on the first call alone, so the
      // planted file is not replaced again.
      if (swapped) return;
      for (const auto& e : fs::directory_iterator(h.dir.path())) {
        // The fetcher still has the removed file open and goes on writing to it, so the digest is
        // taken of the download and not of the planted text. Its inode stays in use meanwhile,
        // which gives the new file a different one for the destructor to notice.
        fs::remove(e.path());
        std::ofstream(e.path()) << "planted";
      }
      swapped = true;
    };
    auto got = h.fetcher->Fetch(base::Context::Background(), h.server.Url("/f"), opts);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().find("sha256 mismatch") != std::string::npos) << got.error().Message();
    // The descriptor is handed over after the checks passed, so a mismatch leaves kept empty.
    EXPECT_FALSE(kept);
    // One file remains, the planted one: the download has already lost its name, and the cleanup
    // must not remove what took its place.
    ASSERT_EQ(h.Files().size(), 1u);
    EXPECT_EQ(h.dir.Read(h.Files()[0]), "planted");
  }
}

}  // namespace
}  // namespace hovrel::download
