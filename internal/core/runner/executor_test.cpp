// Executor preparation over mode × distribution family × what is installed.

#include "internal/core/runner/executor.hpp"

#include "internal/core/runner/fixture_test.hpp"

namespace hovrel::core {
namespace {

// Rows of the docker mode expect this text even when preparation later fails, as on Alpine or an
// unknown family, so the warning has to come before the family is chosen.
const std::string kDockerWarning =
    "Docker mode mounts docker.sock into every job container. Anyone who can write workflows on "
    "this Gitea instance effectively has root on this runner host. Confirm only if all "
    "repositories that can target this runner are trusted. Consider --executor=docker-rootless or "
    "--executor=dind-rootless for safer defaults.";
const std::string kPodmanWarning =
    "podman executor is Tier 3 experimental — known to work in practice but officially untested by "
    "act_runner upstream. If your workflows are critical, prefer --executor=docker (Tier 1) or "
    "--executor=docker-rootless (Tier 2).";
const std::string kEgress =
    "verifying container egress (docker run --rm alpine wget https://www.cloudflare.com/cdn-cgi/trace ...)";
const std::string kRootlessStep =
    "Tier 2 docker-rootless requires a final manual step: run `runuser -u gitea-runner -- "
    "dockerd-rootless-setuptool.sh install` to start the rootless dockerd as gitea-runner before "
    "`hovrel runner register`.";
const std::string kPodmanStep =
    "podman Tier 3 requires a final manual step: run `runuser -u gitea-runner -- systemctl --user "
    "enable --now podman.socket` to start the rootless podman socket as gitea-runner before `hovrel "
    "runner register`.";
// The label is what the error names, which is not always the mode asked for: the docker mode
// reports itself as "docker/dind", while docker-rootless and podman use their own names.
std::string alpine(const std::string& label) {
  return "core: --executor=" + label +
         " on Alpine is not implemented — Alpine has no systemd-logind session manager for "
         "rootless/dind executors to rely on, and container executors were out of scope for this "
         "phase. Use --executor=host, or run hovrel on a systemd host for container executors";
}

using pkgmgr::Distro;
using pkgmgr::Family;

// A row that gives {} gets Debian 12 with nothing installed. Distro and family are set separately
// because they can disagree: a derivative known only by ID_LIKE has an unknown distro but the
// Debian family, and a row that changes only one keeps the default of the other.
struct Host {
  Distro distro = Distro::Debian;
  Family family = Family::Debian;
  std::string versionID = "12";
  std::set<std::string> installed;
};

// Rows fill these fields by position, so a new field in the middle shifts each later value.
// Finished stages and group changes have no field, as the loop derives them from wantErr and
// executor.
struct Case {
  std::string name;
  std::string executor;
  Host host;
  // Holds the bare error; the loop puts "failed: " in front before comparing.
  std::string wantErr;                 // empty: success
  std::vector<std::string> stages;     // started
  std::vector<std::string> logs;
  std::vector<std::string> pkgCalls;   // Install and AddYumRepo only
  std::vector<std::string> unitCalls;
  std::vector<std::string> warnings;
};

class ExecutorTest : public RunnerCoreTest {
 protected:
  // Prepares one executor in an operation of its own and returns its events. core() hands over the
  // fixture's fakes as they are at this moment, so a test has to replace or adjust them before
  // calling this.
  std::vector<Event> run(const std::string& executor) {
    auto q = Start(core(), Context::Background(), {.lock = LockRule::None},
                   [executor](Op& op) -> base::Result<std::string> {
                     // The error or the word "prepared" ends the operation, and that is the text
                     // Outcome is compared with.
                     if (auto s = setupExecutor(op, executor); !s) return s.error();
                     return "prepared";
                   });
    return Drain(q);
  }
};

// Drops the IsInstalled queries, which change nothing, and keeps the order of the rest. Filtering
// by what to leave out means that a new kind of recorded call shows up in the comparison and fails
// the row instead of passing unseen.
std::vector<std::string> changes(const std::vector<std::string>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) {
    if (!c.starts_with("IsInstalled")) out.push_back(c);
  }
  return out;
}

TEST_F(ExecutorTest, ModesByFamily) {
  // What a successful docker run logs after the package step, whatever the family. The 40 GB is
  // the fake prober's answer, which this test leaves untouched.
  const std::vector<std::string> dockerTail = {"docker.service started and enabled", kEgress,
                                               "container egress OK",
                                               "disk space OK: 40 GB free on /var/lib/docker (threshold 5 GB)"};
  // Takes the head by value, so it can be extended and returned without touching the caller's
  // list. One head line on Debian gives five expected lines, and the three on Rocky give seven.
  auto docker = [&](std::vector<std::string> head) {
    head.insert(head.end(), dockerTail.begin(), dockerTail.end());
    return head;
  };
  // The comparison is ordered, so this also fixes that the service is started before it is
  // enabled. The row with docker-ce already installed expects both calls too: skipping the
  // packages does not skip the service.
  const std::vector<std::string> dockerUnits = {"Start docker.service", "Enable docker.service"};
  // Neighbouring rows differ in one fact to show what decides. Debian 13 adds docker-cli where
  // Debian 12 does not, yet the derivative with the same VERSION_ID 13 gets docker.io alone,
  // because its distro is not Debian itself. A VERSION_ID of "12.5" fails before any package
  // change, and "Docker" with a capital is an unknown mode that starts no stage.
  const std::vector<Case> cases = {
      {"host", "host", {}, "", {}, {}, {}, {}, {}},
      {"empty key", "", {}, "", {}, {}, {}, {}, {}},
      {"docker on Debian 12", "docker", {}, "", {"setup-docker"},
       docker({"installing [docker.io] via debian"}), {"Install docker.io"}, dockerUnits, {kDockerWarning}},
      {"docker on Debian 13", "docker", {.versionID = "13"}, "", {"setup-docker"},
       docker({"installing [docker.io docker-cli] via debian"}), {"Install docker.io docker-cli"},
       dockerUnits, {kDockerWarning}},
      {"docker on Ubuntu", "docker", {.distro = Distro::Ubuntu, .versionID = "24.04"}, "",
       {"setup-docker"}, docker({"installing [docker.io] via ubuntu"}), {"Install docker.io"},
       dockerUnits, {kDockerWarning}},
      {"docker on a Debian derivative known by ID_LIKE", "docker",
       {.distro = Distro::Unknown, .versionID = "13"}, "", {"setup-docker"},
       docker({"installing [docker.io] via unknown"}), {"Install docker.io"}, dockerUnits, {kDockerWarning}},
      {"docker-ce already there", "docker", {.installed = {"docker-ce"}}, "", {"setup-docker"},
       docker({"docker already installed via docker-ce — skipping package install"}), {}, dockerUnits,
       {kDockerWarning}},
      {"Debian VERSION_ID not a whole number", "docker", {.versionID = "12.5"},
       "core: determining Debian version: unexpected VERSION_ID \"12.5\" for Debian", {"setup-docker"},
       {}, {}, {}, {kDockerWarning}},
      {"docker on Rocky", "docker", {.distro = Distro::Rocky, .family = Family::RHEL}, "",
       {"setup-docker"},
       docker({"installing dnf-plugins-core (provides dnf config-manager)",
               "adding the Docker CE repo: https://download.docker.com/linux/centos/docker-ce.repo",
               "installing docker-ce, docker-ce-cli, containerd.io via rocky"}),
       {"Install dnf-plugins-core", "AddYumRepo https://download.docker.com/linux/centos/docker-ce.repo",
        "Install docker-ce docker-ce-cli containerd.io"},
       dockerUnits, {kDockerWarning}},
      {"docker on openSUSE", "docker", {.distro = Distro::OpenSUSELeap, .family = Family::SUSE}, "",
       {"setup-docker"}, docker({"installing docker via opensuse-leap"}), {"Install docker"},
       dockerUnits, {kDockerWarning}},
      {"docker on Alpine", "docker", {.distro = Distro::Alpine, .family = Family::Alpine},
       alpine("docker/dind"), {"setup-docker"}, {}, {}, {}, {kDockerWarning}},
      {"docker on an unknown family", "docker", {.distro = Distro::Unknown, .family = Family::Unknown},
       "core: docker/dind executor: unsupported host distribution \"unknown\"", {"setup-docker"}, {}, {},
       {}, {kDockerWarning}},
      {"docker-rootless on Debian", "docker-rootless", {}, "", {"setup-docker-rootless"},
       {"installing docker-rootless-extras via debian", "enabling linger for gitea-runner", kRootlessStep},
       {"Install docker-rootless-extras"}, {"EnableLinger gitea-runner"}, {}},
      {"docker-rootless on Rocky", "docker-rootless", {.distro = Distro::Rocky, .family = Family::RHEL},
       "core: --executor=docker-rootless on the RHEL family (Rocky, AlmaLinux) is not implemented — it "
       "requires the Docker CE third-party repo and docker-ce-rootless-extras; queued as a follow-up if "
       "a user asks",
       {"setup-docker-rootless"}, {}, {}, {}, {}},
      {"docker-rootless on Alpine", "docker-rootless", {.distro = Distro::Alpine, .family = Family::Alpine},
       alpine("docker-rootless"), {"setup-docker-rootless"}, {}, {}, {}, {}},
      {"podman already there", "podman", {.installed = {"podman"}}, "", {"setup-podman"},
       {"podman already installed — skipping package install", "enabling linger for gitea-runner",
        kPodmanStep},
       {}, {"EnableLinger gitea-runner"}, {kPodmanWarning}},
      {"podman on openSUSE", "podman", {.distro = Distro::OpenSUSELeap, .family = Family::SUSE}, "",
       {"setup-podman"},
       {"installing podman via opensuse-leap", "enabling linger for gitea-runner", kPodmanStep},
       {"Install podman"}, {"EnableLinger gitea-runner"}, {kPodmanWarning}},
      {"podman on Alpine", "podman", {.distro = Distro::Alpine, .family = Family::Alpine}, alpine("podman"),
       {"setup-podman"}, {}, {}, {}, {kPodmanWarning}},
      {"dind-rootless", "dind-rootless", {},
       "core: --executor=dind-rootless: switching an existing runner to dind-rootless is not supported "
       "yet (install fresh with `hovrel runner install --executor=dind-rootless`)",
       {}, {}, {}, {}, {}},
      {"case matters", "Docker", {}, "core: --executor=\"Docker\": unknown executor mode", {}, {}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fakes record calls and keep state, so each row needs new ones; otherwise the calls of
    // earlier rows would pile up in its lists. They have to be in place before run() builds the
    // core from them.
    units_ = hostUnits();
    pkgs_ = std::make_shared<FakePkgMgr>();
    pkgs_->distro = c.host.distro;
    pkgs_->family = c.host.family;
    pkgs_->versionID = c.host.versionID;
    pkgs_->installed = c.host.installed;
    users_ = std::make_shared<FakeUsers>();

    auto ev = run(c.executor);

    EXPECT_EQ(Outcome(ev), c.wantErr.empty() ? "prepared" : "failed: " + c.wantErr);
    EXPECT_EQ(StagesStarted(ev), c.stages);
    // No row expects more than one stage, so a failure leaves that stage started but not done, and
    // a success finishes exactly what it started.
    EXPECT_EQ(StagesDone(ev), c.wantErr.empty() ? c.stages : std::vector<std::string>{});
    // The whole log is compared. The failing rows expect it empty, which means they are refused
    // before any install step is announced.
    EXPECT_EQ(LogLines(ev), c.logs);
    EXPECT_EQ(WarningLines(ev), c.warnings);
    EXPECT_EQ(changes(pkgs_->calls), c.pkgCalls);
    EXPECT_EQ(units_->calls, c.unitCalls);
    // Only the docker mode puts the runner account in the docker group. The rootless modes and
    // podman expect lingering among the unit calls instead, and a failed row expects no
    // membership.
    EXPECT_EQ(users_->grouped, (c.wantErr.empty() && c.executor == "docker"
                                    ? std::vector<std::string>{"gitea-runner docker"}
                                    : std::vector<std::string>{}));
  }
}

// Both probes report trouble here, yet the operation still ends as prepared.
TEST_F(ExecutorTest, ProbesOnlyAdvise) {
  prober_->probeError = "dockerprobe: docker run: exit status 1";
  // Four is the largest whole number below the threshold of 5 GB, so it is the first value that
  // has to warn.
  prober_->freeGB = uint64_t{4};

  auto ev = run("docker");

  EXPECT_EQ(Outcome(ev), "prepared");
  auto warnings = WarningLines(ev);
  // Five are the mode's own warning at index 0, then a finding and a hint for egress, then the
  // same pair for disk space. It asserts instead of expecting because the lines below index up to
  // 4.
  ASSERT_EQ(warnings.size(), 5u);
  EXPECT_EQ(warnings[1], "container egress probe failed: dockerprobe: docker run: exit status 1");
  EXPECT_TRUE(warnings[2].starts_with("docker is up but containers cannot reach the internet."));
  EXPECT_EQ(std::ranges::count(warnings[2], '\n'), 4) << "a five-line hint";
  EXPECT_TRUE(warnings[2].ends_with("\nThis is a Warning, not a hard failure — install / reconfigure continues."));
  EXPECT_EQ(warnings[3], "disk-space probe: 4 GB free on /var/lib/docker (threshold 5 GB)");
  EXPECT_TRUE(warnings[4].starts_with("free space on /var/lib/docker is below the recommended threshold;"));
  EXPECT_NE(warnings[4].find("\n  docker system prune -af --volumes   # old images"), std::string::npos);
}

// Each row breaks one thing on an otherwise working Debian host and checks the full error text and
// how far the operation got.
TEST_F(ExecutorTest, WhatTheHostCannotDo) {
  struct Fail {
    std::string name;
    std::string executor;
    // Runs after the loop's reset, so it changes the new fakes of its own row. The lambdas reach
    // them through the fixture and not through a pointer copied when the table was built.
    std::function<void()> setup;
    std::string want;
    std::vector<std::string> stages;
  };
  // The stage lists differ for the same missing package manager: docker finds out inside its
  // stage, so the stage has started, while docker-rootless and podman are refused before theirs
  // begins.
  const std::vector<Fail> cases = {
      {"docker without a package manager", "docker", [&] { withPkgMgr_ = false; },
       "core: the docker/dind executor requires a configured PkgMgr (Deps.PkgMgr is nil)", {"setup-docker"}},
      {"rootless without a package manager", "docker-rootless", [&] { withPkgMgr_ = false; },
       "core: --executor=docker-rootless requires a configured PkgMgr (Deps.PkgMgr is nil)", {}},
      {"podman without a package manager", "podman", [&] { withPkgMgr_ = false; },
       "core: --executor=podman requires a configured PkgMgr (Deps.PkgMgr is nil)", {}},
      {"rootless without lingering (OpenRC)", "docker-rootless", [&] { useOpenRC(); },
       "core: enabling linger for gitea-runner: core: enabling linger for gitea-runner: the active "
       "service backend does not support session lingering",
       {"setup-docker-rootless"}},
      {"unreadable os-release", "podman", [&] { pkgs_->failing.insert("Detect"); },
       "core: detecting host distribution: pkgmgr: reading /etc/os-release: denied", {"setup-podman"}},
      {"package install fails", "docker", [&] { pkgs_->failing.insert("Install"); },
       "core: installing Docker packages [docker.io]: pkgmgr: apt-get install: exit status 100",
       {"setup-docker"}},
      {"docker does not start", "docker", [&] { units_->failing.insert("Start docker.service"); },
       "core: starting docker.service: systemd: Start docker.service: job failed", {"setup-docker"}},
      {"docker group", "docker", [&] { users_->failAddToGroup = true; },
       "core: adding gitea-runner to the docker group: osuser: usermod -aG docker gitea-runner: exit "
       "status 6",
       {"setup-docker"}},
  };
  for (const Fail& c : cases) {
    SCOPED_TRACE(c.name);
    units_ = hostUnits();
    // The OpenRC row changes the init kind as well as the units, and the first rows switch the
    // package manager off. Without resetting both here, later rows would fail for the reason of an
    // earlier one.
    kind_ = service::Kind::Systemd;
    pkgs_ = std::make_shared<FakePkgMgr>();
    users_ = std::make_shared<FakeUsers>();
    withPkgMgr_ = true;
    c.setup();

    auto ev = run(c.executor);

    EXPECT_EQ(Outcome(ev), "failed: " + c.want);
    EXPECT_EQ(StagesStarted(ev), c.stages);
    // Holds for late failures too: in the docker group row the packages and the service have
    // succeeded by default, and the stage still must not be reported as done.
    EXPECT_TRUE(StagesDone(ev).empty());
  }
}

// The 65534 in the sockets is the uid the fixture's lookupUser returns for gitea-runner, so the
// paths are built from the looked-up account and not from a fixed number. The question needs only
// a core, no operation.
TEST_F(ExecutorTest, DockerHostByMode) {
  auto c = core();
  for (auto [mode, want] : std::vector<std::pair<std::string, std::string>>{
           {"host", ""},
           {"docker", ""},
           {"docker-rootless", "unix:///run/user/65534/docker.sock"},
           {"podman", "unix:///run/user/65534/podman/podman.sock"}}) {
    auto got = dockerHostForExecutor(*c, mode);
    // Stops at an error, because the next line dereferences the result.
    ASSERT_TRUE(got) << mode;
    EXPECT_EQ(*got, want) << mode;
  }
}

}  // namespace
}  // namespace hovrel::core
