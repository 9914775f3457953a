#include "internal/gitea/unit.hpp"

#include "internal/base/gotemplate.hpp"
#include "internal/base/gotext.hpp"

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

// A line break or NUL would start a directive of its own in a unit file.
constexpr std::string_view kUnitRefused("\r\n\0", 3);
// Inside a double-quoted string of a root shell these end the string or expand.
constexpr std::string_view kScriptRefused("\r\n\0\"$`\\", 7);

const base::Result<base::Template>& systemdTemplate() {
  static const auto t = base::Template::Parse("gitea.service", kSystemdUnit);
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

base::Status validate(const UnitParams& p) {
  const std::pair<std::string_view, const std::string*> required[] = {
      {"User", &p.User},
      {"Group", &p.Group},
      {"Home", &p.Home},
      {"WorkingDirectory", &p.WorkingDirectory},
      {"BinaryPath", &p.BinaryPath},
      {"ConfigPath", &p.ConfigPath}};
  for (const auto& [name, value] : required) {
    if (value->empty()) return base::Failf("gitea: unit {} is empty", name);
  }
  return base::Ok();
}

base::Status validateOpenRC(const UnitParams& p) {
  if (auto st = validate(p); !st) return st;
  if (p.LogDir.empty()) return base::Failf("gitea: openrc unit LogDir is empty");
  return base::Ok();
}

// what: "unit" or "openrc unit", as in the other validation messages.
base::Status checkValues(const base::TemplateFields& f, std::string_view what,
                         std::string_view refused) {
  if (auto bad = base::FindRefusedByte(f, refused)) {
    return base::Failf("gitea: {} {} holds a forbidden character {}", what, bad->field,
                       base::Quote({&bad->byte, 1}));
  }
  return base::Ok();
}

base::Result<std::string> render(const base::Result<base::Template>& t,
                                 const base::TemplateFields& f) {
  if (!t) return base::Fail(t.error());
  return t->Execute(base::TemplateData(f.begin(), f.end()));
}

}  // namespace

base::Result<std::string> RenderUnit(const UnitParams& p) {
  if (auto st = validate(p); !st) return base::Fail(st.error());
  auto f = fields(p);
  if (auto st = checkValues(f, "unit", kUnitRefused); !st) return base::Fail(st.error());
  auto out = render(systemdTemplate(), f);
  if (!out) return base::Failf("gitea: rendering unit: {}", out.error());
  return out;
}

base::Result<std::string> RenderOpenRCUnit(const UnitParams& p) {
  if (auto st = validateOpenRC(p); !st) return base::Fail(st.error());
  auto f = fields(p);
  if (auto st = checkValues(f, "openrc unit", kScriptRefused); !st) return base::Fail(st.error());
  auto out = render(openRCTemplate(), f);
  if (!out) return base::Failf("gitea: rendering openrc unit: {}", out.error());
  return out;
}

}  // namespace hovrel::gitea
