/*
 * Checks detection and the package commands without touching the packages of the host. Detection
 * tests write os-release text into a temporary directory and point a manager at it. Command tests
 * use the Tools fixture, which puts fake shell scripts first in PATH, runs them through the real
 * RunProcess and compares the log they leave with the expected command lines. The fixture changes
 * the environment of the test process, so its tests must not run side by side in one process.
 */
#include "internal/pkgmgr/pkgmgr.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <thread>

#include "internal/testkit/startsignal.hpp"
#include "internal/testkit/tempdir.hpp"

namespace hovrel::pkgmgr {
namespace {

using Argv = std::vector<std::string>;

// Spelled out again instead of being taken from ErrUnsupportedDistro, so a change of the wording
// there makes these tests fail.
constexpr std::string_view kUnsupported =
    "pkgmgr: unsupported distro (supported: debian, ubuntu, rocky, almalinux, opensuse-leap, "
    "alpine)";

// Runs the three reading methods on one file per case. A case with an error text expects the same
// failure from all three, since they share one reader; the other cases compare distribution,
// family and version separately, because a host can have a known family and still be
// Distro::Unknown.
TEST(Detect, ReadsOSReleaseFixtures) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: no file at all
    Distro distro;
    Family family;
    std::string versionID;
    std::string err;  // non-empty: every call fails with this text (path as %s)
  } cases[] = {
      {"quoted ubuntu", "NAME=\"Ubuntu\"\nID=\"ubuntu\"\nVERSION_ID=\"24.04\"\nID_LIKE=debian\n",
       Distro::Ubuntu, Family::Debian, "24.04", ""},
      {"single-quoted alpine", "ID='alpine'\nVERSION_ID=3.20.1\n", Distro::Alpine, Family::Alpine,
       "3.20.1", ""},
      {"capitalised Ubuntu", "ID=Ubuntu\n", Distro::Unknown, Family::Unknown, "", ""},
      {"ID_LIKE only debian", "ID=linuxmint\nID_LIKE=\"ubuntu debian\"\n", Distro::Unknown,
       Family::Debian, "", ""},
      {"ID_LIKE first known token", "ID=centos\nID_LIKE=\"rhel centos fedora\"\n", Distro::Unknown,
       Family::RHEL, "", ""},
      {"ID_LIKE suse", "ID=sles\nID_LIKE=\"  suse\topensuse \"\n", Distro::Unknown, Family::SUSE,
       "", ""},
      {"ID_LIKE unknown words only", "ID=arch\nID_LIKE=\"ubuntu centos\"\n", Distro::Unknown,
       Family::Unknown, "", ""},
      {"lone quote kept", "ID=rocky\nVERSION_ID=\"\n", Distro::Rocky, Family::RHEL, "\"", ""},
      {"mixed quotes kept", "ID=almalinux\nVERSION_ID=\"9.4'\n", Distro::AlmaLinux, Family::RHEL,
       "\"9.4'", ""},
      {"later key wins, comments and junk skipped",
       "# ID=debian\nID=debian\ngarbage line\n ID = opensuse-leap \nVERSION_ID=15.6",
       Distro::OpenSUSELeap, Family::SUSE, "15.6", ""},
      {"CRLF lines", "ID=debian\r\nVERSION_ID=\"12\"\r\n", Distro::Debian, Family::Debian, "12",
       ""},
      {"line of 70,000 bytes", "ID=debian\nPRETTY_NAME=" + std::string(70000, 'x') + "\n",
       Distro::Unknown, Family::Unknown, "", "pkgmgr: reading {}: bufio.Scanner: token too long"},
      {"missing file", std::nullopt, Distro::Unknown, Family::Unknown, "",
       "pkgmgr: opening {0}: open {0}: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir tmp;
    std::string path = tmp.Path("os-release").string();
    if (c.content) tmp.Write("os-release", *c.content);
    // Detection has to work from the file alone, so a runner that is called at all fails the test.
    auto m = NewHostManager(path, [](auto&&...) -> base::RunResult {
      ADD_FAILURE() << "nothing may run";
      return {};
    });
    auto d = m->Detect();
    auto f = m->DetectFamily();
    auto v = m->DistroVersionID();
    if (!c.err.empty()) {
      // The expected text is itself a format string chosen at run time, hence fmt::runtime.
      // Writing {0} lets the missing-file text name the path twice.
      std::string want = fmt::format(fmt::runtime(c.err), path);
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().Message(), want);
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().Message(), want);
      ASSERT_FALSE(v);
      // The wrapped open error must still be recognisable as "not found" beneath the added
      // wording.
      if (!c.content) {
        EXPECT_TRUE(d.error().IsNotFound());
      }
      continue;
    }
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ(*d, c.distro);
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(*f, c.family);
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(*v, c.versionID);
  }
}

// Pins the limit from both sides: 65535 bytes before the newline pass, one more fails although
// ID=debian was read first. The second write goes to the same path and the same manager sees it,
// which shows that nothing is cached. The null runner is fine because Detect runs no command.
TEST(Detect, LongLineAfterTheKeysStillFails) {
  testkit::TempDir tmp;
  tmp.Write("os-release", "ID=debian\n" + std::string(65535, 'x') + "\nVERSION_ID=12\n");
  auto m = NewHostManager(tmp.Path("os-release").string(), nullptr);
  auto d = m->Detect();
  ASSERT_TRUE(d) << "a line of 65535 bytes still fits: " << d.error().Message();
  tmp.Write("os-release", "ID=debian\n" + std::string(65536, 'x') + "\n");
  EXPECT_FALSE(m->Detect());
}

// The casts produce values with no enumerator, which must fall to the default texts and not to an
// empty string.
TEST(Strings, DistroAndFamilyTexts) {
  EXPECT_EQ(String(Distro::Unknown), "unknown");
  EXPECT_EQ(String(Distro::OpenSUSELeap), "opensuse-leap");
  EXPECT_EQ(String(static_cast<Distro>(42)), "unknown");
  EXPECT_EQ(String(Family::RHEL), "rhel-family");
  EXPECT_EQ(String(Family::Unknown), "unknown-family");
  EXPECT_EQ(String(static_cast<Family>(9)), "unknown-family");
  EXPECT_EQ(FamilyOf(Distro::AlmaLinux), Family::RHEL);
  EXPECT_EQ(FamilyOf(Distro::Unknown), Family::Unknown);
}

// Fake package tools in a temporary PATH directory. Each logs one line per
// run: its name, its arguments and DEBIAN_FRONTEND, separated by '|'. A tool
// listed in a "<name>.fail" file prints that file to stderr and exits 3.
class Tools : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("PATH");
    // Copied before setenv runs, as that call may invalidate the pointer from getenv. The optional
    // tells an unset PATH from an empty one, so TearDown can restore either.
    oldPath_ = old ? std::optional<std::string>(old) : std::nullopt;
    for (const char* name : {"apt-get", "dnf", "zypper", "apk", "dpkg-query", "rpm"}) {
      fake(name, "");
    }
    // The fakes come first and so shadow real package tools; the system directories stay because
    // the scripts need cat and sleep.
    std::string path = tmp.Path("bin").string() + ":/usr/bin:/bin";
    ::setenv("PATH", path.c_str(), 1);
  }
  void TearDown() override {
    if (oldPath_) {
      ::setenv("PATH", oldPath_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

  // body runs after the logging and before the failure check.
  void fake(const std::string& name, const std::string& body) {
    // Writes the script anew, so a later call for the same name replaces the earlier body. Quoting
    // "$a" keeps spaces inside an argument visible in the log, and ${DEBIAN_FRONTEND-unset} prints
    // "unset" when the variable does not exist. The fail file is looked for when the script runs,
    // so failWith may be called after fake.
    std::string log = tmp.Path("calls.log").string();
    std::string failFile = tmp.Path(name + ".fail").string();
    tmp.Write("bin/" + name,
              "#!/bin/sh\n"
              "{ printf '%s' \"" +
                  name +
                  "\"; for a in \"$@\"; do printf '|%s' \"$a\"; done;"
                  " printf '|DEBIAN_FRONTEND=%s\\n' \"${DEBIAN_FRONTEND-unset}\"; } >> '" +
                  log + "'\n" + body + "if [ -f '" + failFile + "' ]; then cat '" + failFile +
                  "' >&2; exit 3; fi\n"
                  "exit 0\n",
              0755);
  }
  // The existence of the file causes the failure, whatever it holds, so blank text still means
  // exit status 3.
  void failWith(const std::string& name, const std::string& stderrText) {
    tmp.Write(name + ".fail", stderrText);
  }
  // Overwrites the one os-release file of the fixture, so a manager from an earlier call would see
  // the new content too.
  std::shared_ptr<Manager> on(const std::string& osRelease) {
    tmp.Write("etc/os-release", osRelease);
    return NewHostManager(tmp.Path("etc/os-release").string(), RunProcess);
  }
  std::vector<std::string> calls() const {
    // No log file means that no tool has run, which the refusal tests rely on.
    if (!tmp.Exists("calls.log")) return {};
    std::vector<std::string> out;
    std::istringstream in(tmp.Read("calls.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  testkit::TempDir tmp;
  base::Context ctx = base::Context::Background();

 private:
  std::optional<std::string> oldPath_;
};

// Compares whole command lines, and with them the order of refresh and install. The leading space
// of " uidmap" has to arrive unchanged, since names are checked for blankness but not trimmed.
// DEBIAN_FRONTEND is removed first so that "unset" holds whatever environment the tests were
// started from.
TEST_F(Tools, InstallRunsTheFamilysSteps) {
  struct Case {
    std::string id;
    std::vector<std::string> want;
  } cases[] = {
      {"debian",
       {"apt-get|update|-q|DEBIAN_FRONTEND=noninteractive",
        "apt-get|install|-y|-q|--no-install-recommends|docker.io| "
        "uidmap|DEBIAN_FRONTEND=noninteractive"}},
      {"ubuntu",
       {"apt-get|update|-q|DEBIAN_FRONTEND=noninteractive",
        "apt-get|install|-y|-q|--no-install-recommends|docker.io| "
        "uidmap|DEBIAN_FRONTEND=noninteractive"}},
      {"rocky", {"dnf|install|-y|docker.io| uidmap|DEBIAN_FRONTEND=unset"}},
      {"opensuse-leap",
       {"zypper|--non-interactive|refresh|DEBIAN_FRONTEND=unset",
        "zypper|--non-interactive|install|docker.io| uidmap|DEBIAN_FRONTEND=unset"}},
      {"alpine",
       {"apk|update|DEBIAN_FRONTEND=unset", "apk|add|docker.io| uidmap|DEBIAN_FRONTEND=unset"}},
  };
  ::unsetenv("DEBIAN_FRONTEND");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // The cases share one fixture, so the log of the case before has to go.
    std::filesystem::remove(tmp.Path("calls.log"));
    auto st = on("ID=" + c.id + "\n")->Install(ctx, {"docker.io", " uidmap"});
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(calls(), c.want);
  }
}

// A script logs its call before it fails, so exactly one entry proves that the refresh ran and the
// install did not.
TEST_F(Tools, FailingRefreshStopsTheInstall) {
  failWith("apt-get", "E: Could not get lock /var/lib/apt/lists/lock\n");
  auto st = on("ID=debian\n")->Install(ctx, {"docker.io"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "pkgmgr: apt-get update -q: exit status 3\n"
            "stderr: E: Could not get lock /var/lib/apt/lists/lock");
  EXPECT_EQ(calls().size(), 1u);
}

// The stderr text is white space only and must leave no "stderr:" part in the message. The
// original error has to stay reachable as the cause, not just as text.
TEST_F(Tools, FailingInstallKeepsTheCauseAndOmitsBlankStderr) {
  failWith("dnf", " \n\t");
  auto st = on("ID=rocky\n")->Install(ctx, {"podman"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "pkgmgr: dnf install -y podman: exit status 3");
  ASSERT_NE(st.error().Cause(), nullptr);
  EXPECT_EQ(st.error().Cause()->Message(), "exit status 3");
}

// Covers the order of the checks. The linuxmint host has a Debian family by ID_LIKE and is still
// refused, and an empty list on arch reports the distribution, not the list. With "curl" beside a
// blank name nothing may be installed, not even curl.
TEST_F(Tools, RefusalsRunNothing) {
  struct Case {
    std::string name, osRelease;
    std::vector<std::string> pkgs;
    std::string want;
    bool sentinel;
  } cases[] = {
      {"ID_LIKE-only host",
       "ID=linuxmint\nID_LIKE=\"ubuntu debian\"\n",
       {"docker.io"},
       std::string(kUnsupported),
       true},
      {"unsupported before the package list", "ID=arch\n", {}, std::string(kUnsupported), true},
      {"no packages",
       "ID=debian\n",
       {},
       "pkgmgr: building install command: pkgmgr: no packages to install",
       false},
      {"blank name among others",
       "ID=alpine\n",
       {"curl", " \t"},
       "pkgmgr: building install command: pkgmgr: empty package name",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = on(c.osRelease)->Install(ctx, c.pkgs);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
    // Argument errors must not match the sentinel, or callers could not tell a bad request from an
    // unsupported host.
    EXPECT_EQ(st.error().Is(ErrUnsupportedDistro), c.sentinel);
  }
  // Looked at once after the loop; the log is not cleared between cases, so a command from any of
  // them would show.
  EXPECT_TRUE(calls().empty());
}

// The debian case with a blank URL expects the URL error although Debian has no such operation,
// because the URL is checked before the family.
TEST_F(Tools, AddYumRepo) {
  struct Case {
    std::string id, url;
    std::vector<std::string> want;
    std::string err;
  } cases[] = {
      {"almalinux",
       "https://example.test/docker-ce.repo",
       {"dnf|config-manager|--add-repo|https://example.test/docker-ce.repo|DEBIAN_FRONTEND=unset"},
       ""},
      {"opensuse-leap",
       "https://example.test/x.repo",
       {"zypper|--non-interactive|addrepo|https://example.test/x.repo|DEBIAN_FRONTEND=unset"},
       ""},
      {"debian", "https://example.test/x.repo", {}, std::string(kUnsupported)},
      {"alpine", "https://example.test/x.repo", {}, std::string(kUnsupported)},
      {"debian", "  ", {}, "pkgmgr: empty repo URL"},
      {"rocky", "", {}, "pkgmgr: empty repo URL"},
  };
  ::unsetenv("DEBIAN_FRONTEND");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.url);
    std::filesystem::remove(tmp.Path("calls.log"));
    auto st = on("ID=" + c.id + "\n")->AddYumRepo(ctx, c.url);
    if (c.err.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.err);
    }
    EXPECT_EQ(calls(), c.want);
  }
}

// The dpkg cases turn on the word printed: " installed\n" counts after trimming, "config-files"
// and "installedx" do not, though the tool exits with 0. The rpm and apk cases turn on the exit
// status. A failing query must give false, not an error. An empty call text leaves the command
// line unchecked.
TEST_F(Tools, IsInstalledJudgesEachFamily) {
  struct Case {
    std::string name, id, fakeBody;
    bool fail;
    bool want;
    std::string call;
  } cases[] = {
      {"dpkg installed", "debian", "printf ' installed\\n'\n", false, true,
       "dpkg-query|-W|-f=${db:Status-Status}|git|DEBIAN_FRONTEND=unset"},
      {"dpkg other status", "ubuntu", "printf 'config-files'\n", false, false, ""},
      {"dpkg unknown package", "debian", "", true, false, ""},
      {"dpkg prefix is not enough", "debian", "printf 'installedx'\n", false, false, ""},
      {"rpm ok", "rocky", "", false, true, "rpm|-q|git|DEBIAN_FRONTEND=unset"},
      {"rpm fails", "opensuse-leap", "", true, false, ""},
      {"apk ok", "alpine", "", false, true, "apk|info|-e|git|DEBIAN_FRONTEND=unset"},
      {"apk fails", "alpine", "", true, false, ""},
  };
  ::unsetenv("DEBIAN_FRONTEND");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(tmp.Path("calls.log"));
    // Bodies and fail files outlast a case, so both are reset for all three tools before the next
    // one.
    for (const char* n : {"dpkg-query", "rpm", "apk"}) {
      std::filesystem::remove(tmp.Path(std::string(n) + ".fail"));
      fake(n, c.fakeBody);
    }
    const char* tool = c.id == "alpine"                               ? "apk"
                       : (c.id == "rocky" || c.id == "opensuse-leap") ? "rpm"
                                                                      : "dpkg-query";
    if (c.fail) failWith(tool, "package git is not installed\n");
    auto got = on("ID=" + c.id + "\n")->IsInstalled("git");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    if (!c.call.empty()) {
      EXPECT_EQ(calls(), std::vector<std::string>{c.call});
    }
  }
}

// The blank name is tried on a supported host and the unsupported host gets a valid name, so each
// refusal has a single possible reason.
TEST_F(Tools, IsInstalledRefusals) {
  auto blank = on("ID=debian\n")->IsInstalled("  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "pkgmgr: empty package name");
  auto unknown = on("ID=gentoo\n")->IsInstalled("git");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(ErrUnsupportedDistro));
  EXPECT_TRUE(calls().empty());
}

// Cancels while the refresh is running and expects Install to return early with a cancellation
// error. The script signals its start before sleeping for 60 seconds.
TEST_F(Tools, CancelKillsASleepingTool) {
  testkit::StartSignal started(tmp.Path("started"));
  fake("apt-get", started.ShellLine() + "sleep 60\n");
  auto [cctx, cancel] = base::WithCancel(ctx);
  bool sawStart = false;
  // Waiting for the signal makes the cancel hit a running tool; cancelling at once could stop the
  // command before it was started.
  std::thread canceller([&, c = cancel] {
    sawStart = started.Wait();
    c();
  });
  auto start = std::chrono::steady_clock::now();
  auto st = on("ID=debian\n")->Install(cctx, {"docker.io"});
  auto took = std::chrono::steady_clock::now() - start;
  // Joined before the first ASSERT, which returns on failure: destroying a thread that is still
  // joinable ends the process. After the join sawStart can also be read without a race.
  canceller.join();
  ASSERT_TRUE(sawStart) << "the refresh never started";
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().IsCancelled()) << st.error().Message();
  // Far below the tool's own sleep: it was killed, not waited for.
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_EQ(calls().size(), 1u) << "the install step must not run after a cancelled refresh";
}

// With "dialog" in the inherited environment, the extra entry must win for its own run.
TEST_F(Tools, RunProcessAppendsEnvironmentAndReturnsStdout) {
  fake("apt-get", "echo out-text; echo err-text >&2\n");
  ::setenv("DEBIAN_FRONTEND", "dialog", 1);
  auto res = RunProcess(ctx, "apt-get", {"x"}, {"DEBIAN_FRONTEND=noninteractive"});
  ASSERT_TRUE(res.status) << res.status.error().Message();
  EXPECT_EQ(res.output.out, "out-text\n");
  EXPECT_EQ(calls(), std::vector<std::string>{"apt-get|x|DEBIAN_FRONTEND=noninteractive"});
  // Without an extra entry the inherited value is back, so the override did not leak into the test
  // process.
  res = RunProcess(ctx, "apt-get", {"y"}, {});
  EXPECT_EQ(calls().back(), "apt-get|y|DEBIAN_FRONTEND=dialog");
  ::unsetenv("DEBIAN_FRONTEND");

  failWith("apt-get", "boom\n");
  // The script writes err-text and then the fail file, so both lines appear in the message with
  // the last newline trimmed. Standard output comes back even though the run failed.
  res = RunProcess(ctx, "apt-get", {"a", "b"}, {});
  ASSERT_FALSE(res.status);
  EXPECT_EQ(res.status.error().Message(),
            "pkgmgr: apt-get a b: exit status 3\nstderr: err-text\nboom");
  EXPECT_EQ(res.output.out, "out-text\n");
}

}  // namespace
}  // namespace hovrel::pkgmgr
