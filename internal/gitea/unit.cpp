#include "internal/gitea/unit.hpp"

#include "internal/base/gotemplate.hpp"

namespace hovrel::gitea {
namespace {

constexpr std::string_view kSystemdUnit = R"unit([Unit]
Description=Gitea (Git with a cup of tea)
After=network.target

[Service]
Type=simple
User={{.User}}
Group={{.Group}}
WorkingDirectory={{.WorkingDirectory}}
ExecStart={{.BinaryPath}} web --config {{.ConfigPath}}
Environment=USER={{.User}} HOME={{.Home}} GITEA_WORK_DIR={{.WorkingDirectory}}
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

constexpr std::string_view kOpenRCScript = R"unit(#!/sbin/openrc-run
# Rendered by hovrel; "hovrel gitea install" or "hovrel gitea upgrade"
# regenerates it.
# Do not edit it by hand: a hand-modified init script is treated the same way
# as a hand-written systemd unit, and is preserved on the next install or
# upgrade unless --rewrite-unit is passed.

name="gitea"
description="Gitea (Git with a cup of tea)"

supervisor=supervise-daemon
command="{{.BinaryPath}}"
command_args="web --config {{.ConfigPath}}"
command_user="{{.User}}:{{.Group}}"
directory="{{.WorkingDirectory}}"
pidfile="/run/${RC_SVCNAME}.pid"
output_log="{{.LogDir}}/gitea.log"
error_log="{{.LogDir}}/gitea.err"

export HOME="{{.Home}}"
export GITEA_WORK_DIR="{{.WorkingDirectory}}"

depend() {
	need net
	after firewall
}
)unit";

const base::Result<base::Template>& systemdTemplate() {
  static const auto t = base::Template::Parse(kUnitName, kSystemdUnit);
  return t;
}

const base::Result<base::Template>& openRCTemplate() {
  static const auto t = base::Template::Parse("gitea.openrc", kOpenRCScript);
  return t;
}

base::TemplateFields fields(const UnitParams& p) {
  return {{"User", p.User},
          {"Group", p.Group},
          {"Home", p.Home},
          {"WorkingDirectory", p.WorkingDirectory},
          {"BinaryPath", p.BinaryPath},
          {"ConfigPath", p.ConfigPath},
          {"LogDir", p.LogDir}};
}

base::Status validate(const base::TemplateFields& f) {
  return base::RequireFields(
      f, "gitea", "unit", {"User", "Group", "Home", "WorkingDirectory", "BinaryPath", "ConfigPath"});
}

}  // namespace

base::Result<std::string> RenderUnit(const UnitParams& p) {
  auto f = fields(p);
  if (auto st = validate(f); !st) return base::Fail(st.error());
  return base::RenderChecked(systemdTemplate(), f, base::kUnitFileRefused, "gitea", "unit");
}

base::Result<std::string> RenderOpenRCUnit(const UnitParams& p) {
  auto f = fields(p);
  auto st = validate(f);
  if (st) st = base::RequireFields(f, "gitea", "openrc unit", {"LogDir"});
  if (!st) return base::Fail(st.error());
  return base::RenderChecked(openRCTemplate(), f, base::kShellQuotedRefused, "gitea", "openrc unit");
}

}  // namespace hovrel::gitea
