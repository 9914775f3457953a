#include "internal/gitea/unit.hpp"

#include <gtest/gtest.h>

namespace hovrel::gitea {
namespace {

UnitParams full() {
  return {.User = "git",
          .Group = "git",
          .Home = "/home/git",
          .WorkingDirectory = "/var/lib/gitea",
          .BinaryPath = "/usr/local/bin/gitea",
          .ConfigPath = "/etc/gitea/app.ini",
          .LogDir = "/var/log/gitea"};
}

TEST(RenderUnit, GoldenBytes) {
  const std::string want = R"unit([Unit]
Description=Gitea (Git with a cup of tea)
After=network.target

[Service]
Type=simple
User=git
Group=git
WorkingDirectory=/var/lib/gitea
ExecStart=/usr/local/bin/gitea web --config /etc/gitea/app.ini
Environment=USER=git HOME=/home/git GITEA_WORK_DIR=/var/lib/gitea
Restart=always
RestartSec=2s
# The next two lines let the non-root service bind ports below 1024 (for
# example HTTP_PORT=443 with Gitea's built-in ACME). AmbientCapabilities grants
# the capability to a non-root process and keeps working under NoNewPrivileges;
# CapabilityBoundingSet contains it and drops every other capability. Harmless
# while Gitea listens on its default port 3000.
CapabilityBoundingSet=CAP_NET_BIND_SERVICE
AmbientCapabilities=CAP_NET_BIND_SERVICE

[Install]
WantedBy=multi-user.target
)unit";
  auto p = full();
  p.LogDir.clear();  // not needed by the systemd form
  auto got = RenderUnit(p);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, want);
  EXPECT_EQ(*RenderUnit(p), *got);
}

TEST(RenderOpenRCUnit, GoldenBytes) {
  const std::string want = "#!/sbin/openrc-run\n"
                           R"unit(# Rendered by hovrel; "hovrel gitea install" or "hovrel gitea upgrade"
# regenerates it.
# Do not edit it by hand: a hand-modified init script is treated the same way
# as a hand-written systemd unit, and is preserved on the next install or
# upgrade unless --rewrite-unit is passed.

name="gitea"
description="Gitea (Git with a cup of tea)"

supervisor=supervise-daemon
command="/usr/local/bin/gitea"
command_args="web --config /etc/gitea/app.ini"
command_user="git:git"
directory="/var/lib/gitea"
pidfile="/run/${RC_SVCNAME}.pid"
output_log="/var/log/gitea/gitea.log"
error_log="/var/log/gitea/gitea.err"

export HOME="/home/git"
export GITEA_WORK_DIR="/var/lib/gitea"

depend() {
)unit"
                           "\tneed net\n"
                           "\tafter firewall\n"
                           "}\n";
  auto got = RenderOpenRCUnit(full());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, want);
  EXPECT_EQ(*RenderOpenRCUnit(full()), *got);
}

TEST(RenderUnit, ValidationFirstEmptyFieldWins) {
  struct Case {
    std::string name;
    void (*blank)(UnitParams&);
    std::string wantUnit;
    std::string wantOpenRC;
  };
  const std::vector<Case> cases = {
      {"user", [](UnitParams& p) { p.User.clear(); }, "gitea: unit User is empty",
       "gitea: unit User is empty"},
      {"home and config", [](UnitParams& p) { p.Home.clear(), p.ConfigPath.clear(); },
       "gitea: unit Home is empty", "gitea: unit Home is empty"},
      {"group", [](UnitParams& p) { p.Group.clear(); }, "gitea: unit Group is empty",
       "gitea: unit Group is empty"},
      {"workdir", [](UnitParams& p) { p.WorkingDirectory.clear(); },
       "gitea: unit WorkingDirectory is empty", "gitea: unit WorkingDirectory is empty"},
      {"binary", [](UnitParams& p) { p.BinaryPath.clear(); }, "gitea: unit BinaryPath is empty",
       "gitea: unit BinaryPath is empty"},
      {"config and logdir", [](UnitParams& p) { p.ConfigPath.clear(), p.LogDir.clear(); },
       "gitea: unit ConfigPath is empty", "gitea: unit ConfigPath is empty"},
      {"logdir", [](UnitParams& p) { p.LogDir.clear(); }, "", "gitea: openrc unit LogDir is empty"},
      {"line feed", [](UnitParams& p) { p.WorkingDirectory = "/srv\nExecStartPre=/bin/evil"; },
       R"(gitea: unit WorkingDirectory holds a forbidden character "\n")",
       R"(gitea: openrc unit WorkingDirectory holds a forbidden character "\n")"},
      {"carriage return", [](UnitParams& p) { p.User = "git\r"; },
       R"(gitea: unit User holds a forbidden character "\r")",
       R"(gitea: openrc unit User holds a forbidden character "\r")"},
      {"nul", [](UnitParams& p) { p.Home = std::string("/h\0", 3); },
       R"(gitea: unit Home holds a forbidden character "\x00")",
       R"(gitea: openrc unit Home holds a forbidden character "\x00")"},
      {"dollar", [](UnitParams& p) { p.ConfigPath = "/etc/$(reboot)"; }, "",
       R"(gitea: openrc unit ConfigPath holds a forbidden character "$")"},
      {"quote", [](UnitParams& p) { p.LogDir = "/var/log/\"x"; }, "",
       R"(gitea: openrc unit LogDir holds a forbidden character "\"")"},
      {"backtick", [](UnitParams& p) { p.BinaryPath = "/bin/`id`"; }, "",
       R"(gitea: openrc unit BinaryPath holds a forbidden character "`")"},
      {"backslash", [](UnitParams& p) { p.Group = "g\\"; }, "",
       R"(gitea: openrc unit Group holds a forbidden character "\\")"},
  };
  for (const auto& c : cases) {
    UnitParams p = full();
    c.blank(p);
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

TEST(RenderUnit, OrdinaryValuesAreCopiedUnchanged) {
  UnitParams p = full();
  p.User = " git ";
  p.ConfigPath = "/etc/gitea dir/app;ini#'x'%h";
  auto unit = RenderUnit(p);
  ASSERT_TRUE(unit);
  EXPECT_NE(unit->find("\nUser= git \n"), std::string::npos);
  EXPECT_NE(unit->find(" web --config /etc/gitea dir/app;ini#'x'%h\n"), std::string::npos);
  auto script = RenderOpenRCUnit(p);
  ASSERT_TRUE(script);
  EXPECT_NE(script->find("\ncommand_user=\" git :git\"\n"), std::string::npos);
}

}  // namespace
}  // namespace hovrel::gitea
