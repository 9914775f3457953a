/*
 * Tests the lookup in a checksum list, then the whole update and rollback against a loopback
 * server and a temporary directory. The fixture publishes a release and writes a shell script as
 * the running executable; a test starts a run, drains its events into lines and compares those
 * lines and the files left behind. The state directory carries over between runs of one test, so
 * an update leaves the record and copy that a later rollback reads. Tests that change the host or
 * the proof must set those fields before the run, since a new Core is built for each one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/adapters/hostfuncs.hpp"
#include "internal/base/gotext.hpp"
#include "internal/core/core.hpp"
#include "internal/core/operation.hpp"
#include "internal/core/selfupdate/binary.hpp"
#include "internal/dlhost/client.hpp"
#include "internal/download/fetcher.hpp"
#include "internal/state/store.hpp"
#include "internal/testkit/httpserver.hpp"
#include "internal/testkit/ops/corefakes.hpp"
#include "internal/testkit/ops/events.hpp"
#include "internal/testkit/sha256.hpp"
#include "internal/testkit/tempdir.hpp"
#include "internal/version/version.hpp"

namespace hovrel::core {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Has the length and alphabet of a SHA-256 digest but belongs to no content served here, so it can
// stand for a well-formed digest or for a wrong one.
const std::string kDigest(64, 'a');

TEST(ChecksumForTest, PicksTheFirstTwoFieldLineNamingTheFile) {
  const std::string other(64, 'b');
  struct Case {
    std::string name;
    std::string list;
    std::string want;  // the digest; empty: no checksum
  };
  // A line counts only with two fields, a 64-character digest and a matching last path element, so
  // "dist/v2/" and the "*" marker are ignored. A line that falls short is passed over and does not
  // end the search: after the 65-character digest the next line is still read, and its "b" digest
  // is the answer.
  const std::vector<Case> cases = {
      {"plain line", kDigest + "  hovrel-v2.0.0-linux-amd64\n", kDigest},
      {"binary-mode marker", kDigest + " *hovrel-v2.0.0-linux-amd64\n", kDigest},
      {"directory prefix", kDigest + "  dist/v2/hovrel-v2.0.0-linux-amd64\n", kDigest},
      {"carriage returns and no final line feed", "x  y\r\n" + kDigest + "\thovrel-v2.0.0-linux-amd64\r", kDigest},
      {"the first of two lines wins", kDigest + "  hovrel-v2.0.0-linux-amd64\n" + other + "  hovrel-v2.0.0-linux-amd64\n",
       kDigest},
      {"digest kept as written", std::string(64, 'F') + "  hovrel-v2.0.0-linux-amd64\n", std::string(64, 'F')},
      {"another architecture only", kDigest + "  hovrel-v2.0.0-linux-arm64\n", ""},
      {"names compare case-sensitively", kDigest + "  HOVREL-v2.0.0-linux-amd64\n", ""},
      {"three fields never match", kDigest + "  hovrel-v2.0.0-linux-amd64 extra\n", ""},
      {"63-character digest", std::string(63, 'a') + "  hovrel-v2.0.0-linux-amd64\n", ""},
      {"65-character digest, then a good line",
       std::string(65, 'a') + "  hovrel-v2.0.0-linux-amd64\n" + other + "  hovrel-v2.0.0-linux-amd64\n", other},
      {"empty list", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = checksumFor(c.list, "hovrel-v2.0.0-linux-amd64");
    // The message is the same whatever disqualified the lines, be it the name, the field count or
    // the digest's length.
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), "no checksum for hovrel-v2.0.0-linux-amd64 in checksums.txt");
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ChecksumForTest, AnOverlongLineBeforeTheMatchIsAReadError) {
  // The first line is 70 * 1024 = 71680 bytes long. Met before the match, it fails the lookup and
  // is not passed over like a malformed line.
  const std::string list = std::string(70 * 1024, 'x') + "\n" + kDigest + "  f\n";
  auto got = checksumFor(list, "f");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), StartsWith("reading checksums.txt: "));
  // With the same long line after the match the lookup succeeds, because it stops at the first
  // line that fits.
  EXPECT_EQ(*checksumFor(kDigest + "  f\n" + list, "f"), kDigest);
}

// Stands in for a hovrel binary: the real proof runs it with --version, and the script ignores its
// arguments. The text goes between single quotes, so it must not contain one.
std::string script(std::string_view printed, int exitCode = 0) {
  return fmt::format("#!/bin/sh\necho '{}'\nexit {}\n", printed, exitCode);
}

// The run as lines; its stages report no duration, so a timed one fails
// the test.
std::vector<std::string> untimedLines(const std::vector<Event>& events) {
  EXPECT_THAT(testkit::TimedStages(events), IsEmpty());
  return testkit::EventLines(events);
}

// The distribution host on loopback with one release, the running
// executable a script in a bin directory, the state directory beside it.
class SelfUpdateTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kNew = "v9.9.9";

  // The script prints the test program's own version and the release prints kNew, so the bytes of
  // the two differ and a test can tell which one is installed.
  SelfUpdateTest() {
    exe_ = dir_.Write("bin/hovrel", script(fmt::format("hovrel {} (the running one)", current_)), 0755).string();
    store_ = std::make_shared<state::Store>(dir_.Path("state"));
    Publish(std::string(kNew), script(fmt::format("hovrel {} (commit abc)", kNew)));
  }

  // Serves version as the manifest's latest; checksums, when given, replaces
  // the correct checksum list.
  void Publish(const std::string& version, const std::string& body, std::optional<std::string> checksums = {}) {
    // Kept so that tests can compare the installed executable with what was published last.
    // Publishing again under the same version changes what the next run downloads.
    newBody_ = body;
    const std::string name = fmt::format("hovrel-{}-linux-{}", version, dlhost::CurrentArch());
    // v0.1.0 is listed in the manifest but gets no binary and no checksum list here.
    srv_.Handle("/hovrel/versions.json",
                testkit::Route{.body = fmt::format(R"({{"latest":"{0}","versions":[{{"version":"{0}"}},)"
                                                   R"({{"version":"v0.1.0"}}]}})",
                                                   version)});
    srv_.Handle(fmt::format("/hovrel/{}/{}", version, name), testkit::Route{.body = body});
    // The default list puts another file's digest first, so an update that took the first line
    // instead of the named one would fail its download.
    srv_.Handle(fmt::format("/hovrel/{}/checksums.txt", version),
                testkit::Route{.body = checksums.value_or(fmt::format("{}  other-file\n{}  {}\n", kDigest,
                                                                      testkit::Sha256Hex(body), name))});
  }

  // Reads sourceBase_ and verify_ at the time of the call. The short retry pause keeps a retried
  // download from slowing the tests, and selfBinaryPath makes the script, not the test program,
  // the file that is replaced.
  std::shared_ptr<Core> core() {
    Deps d;
    d.Store = store_;
    auto http = std::make_shared<base::HttpClient>();
    d.Fetcher = download::NewHTTPFetcher(http, {.retryPause = std::chrono::milliseconds(10)});
    d.SelfUpdateSource = dlhost::NewClientWithBaseURL(http, sourceBase_.empty() ? base() : sourceBase_);
    HostFuncs h;
    h.selfBinaryPath = [this]() -> base::Result<std::string> { return exe_; };
    h.selfVerify = verify_ ? verify_ : adapters::RealHostFuncs().selfVerify;
    return Core::New(std::move(d), std::move(h));
  }

  // Has no trailing slash. The name does not get in the way of base::Context within the class,
  // since a name before "::" is looked up among namespaces and types only.
  std::string base() const { return testkit::BaseOf(srv_) + "/hovrel"; }

  // The Core is a temporary here; SelfUpdate passes Start a shared pointer to it, so the run does
  // not depend on this one. Draining the queue first means that the files are looked at after the
  // last event.
  std::vector<std::string> update(SelfUpdateOpts opts = {}) {
    auto q = core()->SelfUpdate(base::Context::Background(), std::move(opts));
    return untimedLines(Drain(q));
  }
  std::vector<std::string> rollback() {
    auto q = core()->RollbackSelfUpdate(base::Context::Background());
    return untimedLines(Drain(q));
  }

  std::string exeBytes() const { return dir_.Read("bin/hovrel"); }
  // Nothing but the executable in its directory: no download, no rollback file.
  void expectBinDirClean() const { EXPECT_THAT(testkit::DirEntries(dir_.Path("bin")), ElementsAre("hovrel")); }
  // The record ends in a line feed, which has to go before the text can be used as a path.
  std::string recordedCopy() const { return base::TrimSpace(dir_.Read("state/last-selfupdate-backup")); }
  // The record and exe_ hold absolute paths, while the directory's helpers take paths relative to
  // its root.
  std::string rel(const std::string& path) const { return fs::relative(path, dir_.path()).string(); }
  void put(const std::string& path, std::string_view content, mode_t mode) const {
    dir_.Write(rel(path), content, mode);
  }

  // Members are destroyed in reverse order, so the directory outlives the server and the store
  // declared after it.
  testkit::TempDir dir_;
  testkit::HttpServer srv_;
  const std::string current_{version::ProgramVersion()};
  std::string exe_;
  std::string newBody_;
  std::string sourceBase_;  // the configured source's host; empty: srv_
  decltype(HostFuncs::selfVerify) verify_;  // empty: the real check
  std::shared_ptr<state::Store> store_;
};

// Where another account can write the executable's directory it could swap
// the new file, or the saved copy, before root runs it: both refuse before
// anything is fetched or written there.
TEST_F(SelfUpdateTest, ADirectoryAnotherAccountCanWriteIsRefused) {
  // One update has to succeed first: the rollback reads its record before it looks at the
  // directory, and without a record it would fail with another message.
  ASSERT_THAT(update(), testing::Contains(fmt::format("done hovrel updated {} → {}", current_, kNew)));
  const std::string updated = exeBytes();
  const std::string dir = dir_.Path("bin").string();
  const std::string refusal = "failed core: " + dir +
                              " can be written by an account other than root — that account could replace the "
                              "executable root installs there; make the directory root's and writable by root "
                              "alone, or install elsewhere, then re-run";
  struct Case {
    std::string name;
    mode_t mode;
    uid_t owner;
  };
  // Each case opens one way in: 0775 adds the group's write bit, 0757 the others', and 0755 leaves
  // only the owner's but gives the directory to account 4242. Mode and owner are both set each
  // time, so no case inherits from the one before. Changing the owner requires the test to run as
  // root.
  for (const Case& c : {Case{"group-writable", 0775, 0}, Case{"world-writable", 0757, 0}, Case{"another's", 0755, 4242}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(dir.c_str(), c.owner, 0), 0);
    // The current version comes from the test program and not from the installed script, so an
    // update to v9.9.9 is still due after the first one and the run gets as far as the directory
    // check.
    Publish("v9.9.9", script("hovrel v9.9.9 (commit def)"));
    EXPECT_EQ(update().back(), refusal);
    EXPECT_EQ(rollback().back(), refusal);
    EXPECT_EQ(exeBytes(), updated);
    expectBinDirClean();
  }
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
}

TEST_F(SelfUpdateTest, UpdatesThenRollsBackToTheOriginalBytes) {
  const std::string original = exeBytes();
  // The list is exact. Saving the copy, writing the record and swapping happen between "<==
  // download" and "==> verify" without a stage, so they show no line when they succeed.
  EXPECT_THAT(update(), ElementsAre("==> resolve-version", "<== resolve-version", "==> download", "<== download",
                                    "==> verify", "<== verify",
                                    fmt::format("done hovrel updated {} → {}", current_, kNew)));
  EXPECT_EQ(exeBytes(), newBody_);
  EXPECT_EQ(dir_.Mode("bin/hovrel"), 0755u);
  expectBinDirClean();
  const std::string saved = recordedCopy();
  // The copy lies at state/backups/<id>/hovrel, hence two steps up; the id differs from run to run
  // and is not compared.
  EXPECT_EQ(fs::path(saved).parent_path().parent_path(), dir_.Path("state/backups"));
  EXPECT_EQ(fs::path(saved).filename(), "hovrel");
  // The digest is that of the replaced executable, not of the new one, and the line gives the bare
  // file name without its directory.
  EXPECT_EQ(dir_.Read(rel(saved + ".sha256")), testkit::Sha256Hex(original) + "  hovrel\n");
  EXPECT_EQ(dir_.Mode(rel(saved + ".sha256")), 0644u);

  // The record and the copy stay, so a second rollback installs the same copy.
  for (int i = 0; i < 2; ++i) {
    EXPECT_THAT(rollback(), ElementsAre("==> restore", "<== restore", "==> verify", "<== verify",
                                        "done rolled back to the previous hovrel binary"));
    EXPECT_EQ(exeBytes(), original);
    EXPECT_EQ(dir_.Mode("bin/hovrel"), 0755u);
    expectBinDirClean();
  }
}

TEST_F(SelfUpdateTest, ANewBinaryThatFailsItsProofIsReplacedByTheSavedCopy) {
  struct Case {
    std::string name;
    std::string body;
    std::string wantCause;
  };
  // Each script breaks one half of the proof: the first exits with 0 but prints the wrong version,
  // the second prints the right version but exits with 3.
  const std::vector<Case> cases = {
      {"prints another version", script("hovrel v0.0.1"),
       R"(expected version v9.9.9 in output, got "hovrel v0.0.1")"},
      {"exits non-zero", script("hovrel v9.9.9", 3), "running " + exe_ + " --version: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string original = exeBytes();
    Publish(std::string(kNew), c.body);
    auto got = update();
    // The sixth line is the rollback heading; there is no "<== verify" because the stage failed.
    // Undo steps that succeed add no line, so a seventh line that is not the failure would mean
    // that one of them went wrong.
    ASSERT_EQ(got.size(), 7u) << ::testing::PrintToString(got);
    EXPECT_THAT(std::vector(got.begin(), got.begin() + 6),
                ElementsAre("==> resolve-version", "<== resolve-version", "==> download", "<== download",
                            "==> verify", "warn self-update failed — rolling back to the previous binary"));
    EXPECT_THAT(got[6], StartsWith("failed core: the new binary failed verification: " + c.wantCause));
    EXPECT_EQ(exeBytes(), original);
    EXPECT_EQ(dir_.Mode("bin/hovrel"), 0755u);
    expectBinDirClean();
    // Nothing of the failed run stays in the state directory either.
    EXPECT_THAT(testkit::DirEntries(dir_.Path("state")), ElementsAre("hovrel.lock"));
  }
}

TEST_F(SelfUpdateTest, AFailedUpdateKeepsTheRollbackPointOfTheUpdateBefore) {
  const std::string original = exeBytes();
  ASSERT_THAT(update().back(), StartsWith("done hovrel updated"));
  const std::string updated = exeBytes();
  const std::string record = dir_.Read("state/last-selfupdate-backup");
  const auto backups = testkit::DirEntries(dir_.Path("state/backups"));
  // The release is named v9.9.10 but prints v0.0.1, so it is swapped in and then fails its proof,
  // by which time the second run has already overwritten the record.
  Publish("v9.9.10", script("hovrel v0.0.1"));
  EXPECT_THAT(update().back(), StartsWith("failed core: the new binary failed verification: "));
  // The undo goes back one step, to the executable the first update installed; the original is
  // reached only by the rollback below.
  EXPECT_EQ(exeBytes(), updated);
  EXPECT_EQ(dir_.Read("state/last-selfupdate-backup"), record);
  // The second run's snapshot is gone while the first one's stays, which the record put back above
  // still needs.
  EXPECT_EQ(testkit::DirEntries(dir_.Path("state/backups")), backups);
  EXPECT_EQ(rollback().back(), "done rolled back to the previous hovrel binary");
  EXPECT_EQ(exeBytes(), original);
}

TEST_F(SelfUpdateTest, ABinaryThatCannotBePutBackKeepsItsCopyAndARecordNamingIt) {
  const std::string original = exeBytes();
  // The new executable fails its proof, and its name has become a directory
  // nothing can be renamed over.
  verify_ = [](const base::Context&, const std::string& path, const std::string&) -> base::Status {
    // The path is that of the installed executable, since the proof runs after the swap. Renaming
    // a file over a directory fails, so the undo cannot restore the copy.
    fs::remove(path);
    fs::create_directories(fs::path(path) / "in-the-way");
    return base::Failf("refused");
  };
  auto got = update();
  // One line more than after an ordinary failed proof: the restore that failed reports itself as a
  // warning, and the run still ends with the reason the proof gave, not with the undo's trouble.
  ASSERT_EQ(got.size(), 8u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[5], "warn self-update failed — rolling back to the previous binary");
  EXPECT_THAT(got[6], StartsWith("warn rollback: restoring the previous binary: swapping in the rollback binary: "));
  EXPECT_EQ(got[7], "failed core: the new binary failed verification: refused");
  // undoUpdate returns as soon as the restore fails, so it never gets to the record or the
  // snapshot. Dropping either at that point would lose the old executable.
  const std::string saved = recordedCopy();
  EXPECT_EQ(dir_.Read(rel(saved)), original);
  EXPECT_TRUE(fs::exists(saved + ".sha256"));
}

// Without a record a later rollback would install the copy of the update
// before: the update does not happen, and leaves nothing behind.
TEST_F(SelfUpdateTest, AnUpdateWhoseRecordCannotBeWrittenChangesNothing) {
  const std::string original = exeBytes();
  // A directory in the record's place can be neither read nor replaced by a rename. The run
  // therefore has no previous record to keep, and fails when it writes its own.
  fs::create_directories(dir_.Path("state/last-selfupdate-backup/blocked"));
  auto got = update();
  // The executable was not yet swapped, so the rollback heading is never set and no warning
  // appears between the download and the failure.
  ASSERT_EQ(got.size(), 5u) << ::testing::PrintToString(got);
  EXPECT_THAT(std::vector(got.begin(), got.begin() + 4),
              ElementsAre("==> resolve-version", "<== resolve-version", "==> download", "<== download"));
  EXPECT_THAT(got[4], StartsWith("failed core: writing the rollback record: "));
  EXPECT_EQ(exeBytes(), original);
  expectBinDirClean();
  // The snapshot had been taken by then, so the missing "backups" shows that the undo ran although
  // nothing was swapped.
  EXPECT_THAT(testkit::DirEntries(dir_.Path("state")), ElementsAre("hovrel.lock", "last-selfupdate-backup"));
  EXPECT_THAT(testkit::DirEntries(dir_.Path("state/last-selfupdate-backup")), ElementsAre("blocked"));
}

TEST_F(SelfUpdateTest, RollbackRefusesBeforeTouchingTheExecutable) {
  const std::string original = exeBytes();
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;
  };
  const std::string gone = dir_.Path("state/backups/x/hovrel").string();
  // The order counts: the first case needs a state directory without a record, and the later ones
  // each overwrite it.
  const std::vector<Case> cases = {
      {"no record", [] {}, "failed core: no self-update to roll back (no backup recorded)"},
      {"blank record", [&] { dir_.Write("state/last-selfupdate-backup", " \n\t\n"); },
       "failed core: the rollback record is empty"},
      {"vanished copy", [&] { dir_.Write("state/last-selfupdate-backup", gone + "\n"); },
       fmt::format("failed core: the recorded backup {0} is unavailable: stat {0}: no such file or directory", gone)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // A single line, without "==> restore": the record is read before the first stage begins.
    EXPECT_THAT(rollback(), ElementsAre(c.want));
    EXPECT_EQ(exeBytes(), original);
    expectBinDirClean();
  }
}

TEST_F(SelfUpdateTest, RollbackPutsBackOnlyACopyThatMatchesItsChecksumAndStarts) {
  const std::string original = exeBytes();
  ASSERT_THAT(update().back(), StartsWith("done hovrel updated"));
  const std::string saved = recordedCopy(), sum = saved + ".sha256";
  const std::string sumText = dir_.Read(rel(sum));
  // The digest is the first 64 characters of the line; in capitals it is still the same digest,
  // and checkSavedCopy lowers the case before it compares.
  std::string upper = sumText.substr(0, 64);
  std::ranges::transform(upper, upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
  const std::string mismatch =
      fmt::format("failed core: the saved binary {} does not match its recorded checksum — nothing changed", saved);
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::vector<std::string> want;  // a last line ending in "…" is a prefix
    bool restored;
  };
  // Every case but the last two keeps something under the checksum's name. A garbled file yields
  // no digest, and an empty one never equals the copy's, so it is reported as a mismatch. Only a
  // file that is absent lets the copy through to the proof.
  const std::vector<Case> cases = {
      {"truncated copy", [&] { put(saved, original.substr(0, original.size() / 2), 0755); },
       {"==> restore", mismatch}, false},
      {"copy emptied by a crash", [&] { put(saved, "", 0755); }, {"==> restore", mismatch}, false},
      {"another binary in the copy's place", [&] { put(saved, script("hovrel v0.0.2"), 0755); },
       {"==> restore", mismatch}, false},
      {"checksum of something else", [&] { put(sum, kDigest + "  hovrel\n", 0644); },
       {"==> restore", mismatch}, false},
      {"checksum file garbled", [&] { put(sum, "no digest here\n", 0644); },
       {"==> restore", mismatch}, false},
      {"checksum file unreadable",
       [&] {
         // A directory makes the read fail with something other than "not found". That is the
         // difference from the case without a checksum file, which is let through.
         fs::remove(sum);
         fs::create_directories(sum);
       },
       {"==> restore",
        fmt::format("failed core: checking the saved binary {} against its recorded checksum: …", saved)},
       false},
      {"checksum written in capitals", [&] { put(sum, upper + "  hovrel\n", 0644); },
       {"==> restore", "<== restore", "==> verify", "<== verify", "done rolled back to the previous hovrel binary"},
       true},
      // A copy saved by a version that kept no checksum: it must still start
      // before it takes the executable's name.
      {"copy without a checksum file", [&] { fs::remove(sum); },
       {"==> restore", "<== restore", "==> verify", "<== verify", "done rolled back to the previous hovrel binary"},
       true},
      {"copy without a checksum file that does not start",
       [&] {
         // With no checksum to compare, the failing start is all that keeps this copy from being
         // installed. It is started under a temporary name beside the executable, and the end of
         // that name varies, so the expected line stops before it.
         fs::remove(sum);
         put(saved, script("hovrel v0.0.1", 3), 0755);
       },
       {"==> restore", "<== restore", "==> verify",
        "failed core: the restored binary failed verification: running " + dir_.Path("bin/hovrel-rollback-").string() +
            "…"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts everything back as the update left it, since earlier cases changed the copy, the
    // checksum or the executable. remove_all is needed because one case leaves a directory where
    // the checksum file belongs.
    put(exe_, newBody_, 0755);
    put(saved, original, 0755);
    fs::remove_all(sum);
    put(sum, sumText, 0644);
    c.arrange();
    auto got = rollback();
    ASSERT_EQ(got.size(), c.want.size()) << ::testing::PrintToString(got);
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (c.want[i].ends_with("…")) {
        // The ellipsis takes three bytes in UTF-8, so three are cut off to get the prefix.
        EXPECT_THAT(got[i], StartsWith(c.want[i].substr(0, c.want[i].size() - 3)));
      } else {
        EXPECT_EQ(got[i], c.want[i]);
      }
    }
    // A refused copy leaves the updated executable in place: it is staged under another name and
    // renamed only after the proof.
    EXPECT_EQ(exeBytes(), c.restored ? original : newBody_);
    EXPECT_EQ(dir_.Mode("bin/hovrel"), 0755u);
    expectBinDirClean();
  }
}

TEST_F(SelfUpdateTest, AChecksumMismatchFailsTheDownloadAndChangesNothing) {
  const std::string original = exeBytes();
  const std::string name = fmt::format("hovrel-{}-linux-{}", kNew, dlhost::CurrentArch());
  // The list names the right file with a well-formed digest, so the lookup succeeds and the
  // mismatch shows only once the binary has been fetched.
  Publish(std::string(kNew), script("hovrel v9.9.9"), fmt::format("{}  {}\n", kDigest, name));
  auto got = update();
  ASSERT_EQ(got.size(), 4u) << ::testing::PrintToString(got);
  EXPECT_THAT(std::vector(got.begin(), got.begin() + 3),
              ElementsAre("==> resolve-version", "<== resolve-version", "==> download"));
  EXPECT_THAT(got[3], StartsWith("failed core: downloading the new binary: "));
  EXPECT_THAT(got[3], HasSubstr("sha256 mismatch"));
  EXPECT_EQ(exeBytes(), original);
  expectBinDirClean();
  // The snapshot is taken after the download has passed, so there is nothing in the state
  // directory to undo.
  EXPECT_FALSE(fs::exists(dir_.Path("state/backups")));
  EXPECT_FALSE(fs::exists(dir_.Path("state/last-selfupdate-backup")));
}

TEST_F(SelfUpdateTest, RunsThatReplaceNothing) {
  const std::string original = exeBytes();
  struct Case {
    std::string name;
    std::string published;
    SelfUpdateOpts opts;
    std::vector<std::string> want;
  };
  // The second case shows that equal versions are settled before the dry run is considered. In the
  // last one the run's own host is refused as it stands, and the configured source is not used in
  // its place.
  const std::vector<Case> cases = {
      {"already on the latest", current_, {},
       {"==> resolve-version", "<== resolve-version", fmt::format("done already on {} — nothing to do", current_)}},
      {"already on the latest, dry run", current_, {.DryRun = true},
       {"==> resolve-version", "<== resolve-version", fmt::format("done already on {} — nothing to do", current_)}},
      {"dry run with an update", "v9.9.9", {.DryRun = true},
       {"==> resolve-version", "<== resolve-version",
        fmt::format("    update available: {} → v9.9.9 (run without --dry-run to apply)", current_),
        "done v9.9.9 available"}},
      {"a version the manifest lacks", "v9.9.9", {.Version = "v9.9.8"},
       {"==> resolve-version", "failed core: resolving the release: dlhost: version v9.9.8 not found in manifest"}},
      {"plain http to a remote host", "v9.9.9", {.DLHost = "http://dl.example.com/hovrel"},
       {"==> resolve-version",
        "failed core: resolving the release: dlhost: refusing http://dl.example.com/hovrel: the distribution host "
        "must be reached over https (plain http only on a loopback address)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Publish(c.published, script("hovrel " + c.published));
    EXPECT_THAT(update(c.opts), ::testing::ElementsAreArray(c.want));
    EXPECT_EQ(exeBytes(), original);
    expectBinDirClean();
  }
  // Taken over all cases together: even the dry run that finds an update asks for the manifest
  // alone, not for the checksum list or the binary.
  for (const auto& r : srv_.Requests()) EXPECT_THAT(r.path, ::testing::EndsWith("/versions.json"));
  EXPECT_FALSE(fs::exists(dir_.Path("state/backups")));
}

TEST_F(SelfUpdateTest, TheRunsHostOverridesTheConfiguredSource) {
  // The configured source names a host that does not answer; the override
  // (with a trailing "/") is the one asked.
  testkit::HttpServer elsewhere;
  // The 500 turns up in the error text, so the outcome tells which of the two servers was asked.
  elsewhere.Handle("/hovrel/versions.json", testkit::Route{.status = 500});
  sourceBase_ = testkit::BaseOf(elsewhere) + "/hovrel";
  EXPECT_THAT(update({.DryRun = true}),
              ElementsAre("==> resolve-version",
                          "failed core: resolving the release: dlhost: manifest: unexpected status 500 Internal Server Error"));
  // sourceBase_ still points to the failing server, so success can only come from the override.
  // With its trailing slash it must still reach the route registered as /hovrel/versions.json.
  auto got = update({.Version = "", .DryRun = true, .DLHost = base() + "/"});
  EXPECT_THAT(got, ElementsAre("==> resolve-version", "<== resolve-version",
                               fmt::format("    update available: {} → v9.9.9 (run without --dry-run to apply)",
                                           current_),
                               "done v9.9.9 available"));
}

TEST_F(SelfUpdateTest, ADryRunWaitsForNoOtherOperation) {
  // Held until the test ends. Both operations take the lock before their first stage, so they fail
  // at once without waiting, and no stage line appears.
  auto lock = store_->Lock();
  ASSERT_TRUE(lock);
  EXPECT_THAT(update({.DryRun = true}),
              ElementsAre("failed core: acquiring lock: state: another hovrel operation is already in progress"));
  EXPECT_THAT(rollback(),
              ElementsAre("failed core: acquiring lock: state: another hovrel operation is already in progress"));
  // Not even the manifest is asked for while another operation holds the lock, although a dry run
  // would change nothing.
  EXPECT_EQ(srv_.Requests().size(), 0u);
}

}  // namespace
}  // namespace hovrel::core
