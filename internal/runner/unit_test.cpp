#include "internal/runner/unit.hpp"

#include <gtest/gtest.h>

namespace hovrel::runner {
namespace {

UnitParams full() {
  return {.User = "gitea-runner",
          .Group = "gitea-runner",
          .Home = "/var/lib/gitea-runner",
          .WorkingDirectory = "/var/lib/gitea-runner",
          .BinaryPath = "/usr/local/bin/gitea-runner",
          .DockerHost = "unix:///run/user/990/docker.sock",
          .ConfigPath = "/var/lib/gitea-runner/config.yaml",
          .LogDir = "/var/log/gitea-runner"};
}

TEST(RenderUnit, GoldenBytes) {
  struct Case {
    std::string name;
    UnitParams params;
    std::string want;
  };
  UnitParams bare = full();
  bare.DockerHost.clear();
  bare.ConfigPath.clear();
  bare.LogDir.clear();
  const std::vector<Case> cases = {
      {"every optional line", full(), R"unit([Unit]
Description=Gitea Actions runner (act_runner)
Documentation=https://gitea.com/gitea/runner
After=network.target

[Service]
Type=simple
User=gitea-runner
Group=gitea-runner
WorkingDirectory=/var/lib/gitea-runner
ExecStart=/usr/local/bin/gitea-runner daemon --config /var/lib/gitea-runner/config.yaml
Environment=USER=gitea-runner HOME=/var/lib/gitea-runner
Environment=DOCKER_HOST=unix:///run/user/990/docker.sock
Restart=always
RestartSec=2s

[Install]
WantedBy=multi-user.target
)unit"},
      {"no config, no docker host", bare, R"unit([Unit]
Description=Gitea Actions runner (act_runner)
Documentation=https://gitea.com/gitea/runner
After=network.target

[Service]
Type=simple
User=gitea-runner
Group=gitea-runner
WorkingDirectory=/var/lib/gitea-runner
ExecStart=/usr/local/bin/gitea-runner daemon
Environment=USER=gitea-runner HOME=/var/lib/gitea-runner
Restart=always
RestartSec=2s

[Install]
WantedBy=multi-user.target
)unit"},
  };
  for (const auto& c : cases) {
    auto got = RenderUnit(c.params);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
    EXPECT_EQ(*RenderUnit(c.params), *got) << c.name;
  }
}

TEST(RenderOpenRCUnit, GoldenBytes) {
  const std::string head = "#!/sbin/openrc-run\n"
                           R"unit(# Rendered by hovrel; "hovrel runner install" or "hovrel runner upgrade"
# regenerates it.
# Do not edit it by hand: a hand-modified init script is treated the same way
# as a hand-written systemd unit, and is preserved on the next install or
# upgrade unless --rewrite-unit is passed.

name="gitea-runner"
description="Gitea Actions runner (act_runner)"

supervisor=supervise-daemon
command="/usr/local/bin/gitea-runner"
)unit";
  const std::string tail = "\ndepend() {\n\tneed net\n}\n";
  struct Case {
    std::string name;
    UnitParams params;
    std::string want;
  };
  UnitParams bare = full();
  bare.DockerHost.clear();
  bare.ConfigPath.clear();
  const std::vector<Case> cases = {
      {"every optional line", full(), head + R"unit(command_args="daemon --config /var/lib/gitea-runner/config.yaml"
command_user="gitea-runner:gitea-runner"
directory="/var/lib/gitea-runner"
pidfile="/run/${RC_SVCNAME}.pid"
output_log="/var/log/gitea-runner/gitea-runner.log"
error_log="/var/log/gitea-runner/gitea-runner.err"

export HOME="/var/lib/gitea-runner"
export DOCKER_HOST="unix:///run/user/990/docker.sock"
)unit" + tail},
      {"no config, no docker host", bare, head + R"unit(command_args="daemon"
command_user="gitea-runner:gitea-runner"
directory="/var/lib/gitea-runner"
pidfile="/run/${RC_SVCNAME}.pid"
output_log="/var/log/gitea-runner/gitea-runner.log"
error_log="/var/log/gitea-runner/gitea-runner.err"

export HOME="/var/lib/gitea-runner"
)unit" + tail},
  };
  for (const auto& c : cases) {
    auto got = RenderOpenRCUnit(c.params);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
    EXPECT_EQ(*RenderOpenRCUnit(c.params), *got) << c.name;
  }
}

TEST(RenderDindUnit, GoldenBytes) {
  const DindUnitParams p{.Image = "docker.io/gitea/runner:0.2.11-dind-rootless",
                         .ContainerName = "gitea-runner",
                         .EnvFile = "/var/lib/gitea-runner/registration.env",
                         .DataVolume = "gitea-runner-data"};
  const std::string want = R"unit([Unit]
Description=Gitea Actions Runner (dind-rootless container)
Documentation=https://docs.gitea.com/usage/actions/act-runner
After=docker.service network-online.target
Requires=docker.service
Wants=network-online.target

[Service]
# The runner lives entirely in this container, which runs its own rootless
# Docker-in-Docker; the host's docker.sock is not mounted.
# The registration env-file /var/lib/gitea-runner/registration.env is written by "hovrel runner register".
# The container registers itself from it on first start and keeps its state in
# the volume gitea-runner-data, so restarts do not register again.
ExecStartPre=-/usr/bin/docker rm -f gitea-runner
ExecStart=/usr/bin/docker run --rm --name gitea-runner \
)unit" "\t--privileged \\\n"
                           "\t--security-opt apparmor=unconfined \\\n"
                           "\t--env-file /var/lib/gitea-runner/registration.env \\\n"
                           "\t-v gitea-runner-data:/data \\\n"
                           "\tdocker.io/gitea/runner:0.2.11-dind-rootless\n"
                           R"unit(ExecStop=/usr/bin/docker stop gitea-runner
Restart=on-failure
RestartSec=5
# Pulling and booting the container can take a while; systemd must not time it out.
TimeoutStartSec=0

[Install]
WantedBy=multi-user.target
)unit";
  auto got = RenderDindUnit(p);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, want);
  EXPECT_EQ(*RenderDindUnit(p), *got);
}

TEST(RenderUnit, Validation) {
  struct Case {
    std::string name;
    void (*change)(UnitParams&);
    std::string wantUnit;  // empty: renders
    std::string wantOpenRC;
  };
  const std::vector<Case> cases = {
      {"user", [](UnitParams& p) { p.User.clear(); }, "runner: unit User is empty",
       "runner: unit User is empty"},
      {"group and binary", [](UnitParams& p) { p.Group.clear(), p.BinaryPath.clear(); },
       "runner: unit Group is empty", "runner: unit Group is empty"},
      {"home", [](UnitParams& p) { p.Home.clear(); }, "runner: unit Home is empty",
       "runner: unit Home is empty"},
      {"workdir", [](UnitParams& p) { p.WorkingDirectory.clear(); },
       "runner: unit WorkingDirectory is empty", "runner: unit WorkingDirectory is empty"},
      {"binary and logdir", [](UnitParams& p) { p.BinaryPath.clear(), p.LogDir.clear(); },
       "runner: unit BinaryPath is empty", "runner: unit BinaryPath is empty"},
      {"logdir", [](UnitParams& p) { p.LogDir.clear(); }, "", "runner: openrc unit LogDir is empty"},
      {"line feed in an optional field", [](UnitParams& p) { p.DockerHost = "tcp://x\nUser=root"; },
       R"(runner: unit DockerHost holds a forbidden character "\n")",
       R"(runner: openrc unit DockerHost holds a forbidden character "\n")"},
      {"dollar", [](UnitParams& p) { p.ConfigPath = "$HOME/c.yaml"; }, "",
       R"(runner: openrc unit ConfigPath holds a forbidden character "$")"},
      {"backslash", [](UnitParams& p) { p.Home = "C:\\"; }, "",
       R"(runner: openrc unit Home holds a forbidden character "\\")"},
  };
  for (const auto& c : cases) {
    UnitParams p = full();
    c.change(p);
    auto unit = RenderUnit(p);
    if (c.wantUnit.empty()) {
      EXPECT_TRUE(unit) << c.name << ": " << unit.error().Message();
    } else {
      ASSERT_FALSE(unit) << c.name;
      EXPECT_EQ(unit.error().Message(), c.wantUnit);
    }
    auto script = RenderOpenRCUnit(p);
    ASSERT_FALSE(script) << c.name;
    EXPECT_EQ(script.error().Message(), c.wantOpenRC);
  }
}

TEST(RenderDindUnit, Validation) {
  struct Case {
    void (*change)(DindUnitParams&);
    std::string want;
  };
  const std::vector<Case> cases = {
      {[](DindUnitParams& p) { p.Image.clear(), p.EnvFile.clear(); },
       "runner: dind unit Image is empty"},
      {[](DindUnitParams& p) { p.ContainerName.clear(); }, "runner: dind unit ContainerName is empty"},
      {[](DindUnitParams& p) { p.EnvFile.clear(); }, "runner: dind unit EnvFile is empty"},
      {[](DindUnitParams& p) { p.DataVolume.clear(); }, "runner: dind unit DataVolume is empty"},
      {[](DindUnitParams& p) { p.EnvFile = "/e\r"; },
       R"(runner: dind unit EnvFile holds a forbidden character "\r")"},
  };
  for (const auto& c : cases) {
    DindUnitParams p{"img", "name", "/env", "vol"};
    c.change(p);
    auto got = RenderDindUnit(p);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // Ordinary values, blanks and shell characters included, are copied as they are.
  auto got = RenderDindUnit({" img ", "n$me", "/env file", "vol\\x"});
  ASSERT_TRUE(got);
  EXPECT_NE(got->find("--env-file /env file \\\n"), std::string::npos);
  EXPECT_NE(got->find("docker stop n$me\n"), std::string::npos);
  EXPECT_NE(got->find("\t img \n"), std::string::npos);
}

TEST(DindImage, StripsOneLeadingV) {
  EXPECT_EQ(DindImage("v0.2.11"), "docker.io/gitea/runner:0.2.11-dind-rootless");
  EXPECT_EQ(DindImage("0.2.11"), DindImage("v0.2.11"));
  EXPECT_EQ(DindImage("vv1"), "docker.io/gitea/runner:v1-dind-rootless");
}

}  // namespace
}  // namespace hovrel::runner
