#include "internal/runner/unit.hpp"

#include <fmt/format.h>

#include "internal/base/gotemplate.hpp"

namespace hovrel::runner {
namespace {

constexpr std::string_view kSystemdUnit = R"unit([Unit]
Description=Gitea Actions runner (act_runner)
Documentation=https://gitea.com/gitea/runner
After=network.target

[Service]
Type=simple
User={{.User}}
Group={{.Group}}
WorkingDirectory={{.WorkingDirectory}}
ExecStart={{.BinaryPath}} daemon{{if .ConfigPath}} --config {{.ConfigPath}}{{end}}
Environment=USER={{.User}} HOME={{.Home}}
{{if .DockerHost}}Environment=DOCKER_HOST={{.DockerHost}}
{{end}}Restart=always
RestartSec=2s

[Install]
WantedBy=multi-user.target
)unit";

// The continuation lines of ExecStart begin with a tab.
constexpr std::string_view kDindUnit = R"unit([Unit]
Description=Gitea Actions Runner (dind-rootless container)
Documentation=https://docs.gitea.com/usage/actions/act-runner
After=docker.service network-online.target
Requires=docker.service
Wants=network-online.target

[Service]
# The runner lives entirely in this container, which runs its own rootless
# Docker-in-Docker; the host's docker.sock is not mounted.
# The registration env-file {{.EnvFile}} is written by "hovrel runner register".
# The container registers itself from it on first start and keeps its state in
# the volume {{.DataVolume}}, so restarts do not register again.
ExecStartPre=-/usr/bin/docker rm -f {{.ContainerName}}
ExecStart=/usr/bin/docker run --rm --name {{.ContainerName}} \
	--privileged \
	--security-opt apparmor=unconfined \
	--env-file {{.EnvFile}} \
	-v {{.DataVolume}}:/data \
	{{.Image}}
ExecStop=/usr/bin/docker stop {{.ContainerName}}
Restart=on-failure
RestartSec=5
# Pulling and booting the container can take a while; systemd must not time it out.
TimeoutStartSec=0

[Install]
WantedBy=multi-user.target
)unit";

constexpr std::string_view kOpenRCScript = R"unit(#!/sbin/openrc-run
# Rendered by hovrel; "hovrel runner install" or "hovrel runner upgrade"
# regenerates it.
# Do not edit it by hand: a hand-modified init script is treated the same way
# as a hand-written systemd unit, and is preserved on the next install or
# upgrade unless --rewrite-unit is passed.

name="gitea-runner"
description="Gitea Actions runner (act_runner)"

supervisor=supervise-daemon
command="{{.BinaryPath}}"
command_args="daemon{{if .ConfigPath}} --config {{.ConfigPath}}{{end}}"
command_user="{{.User}}:{{.Group}}"
directory="{{.WorkingDirectory}}"
pidfile="/run/${RC_SVCNAME}.pid"
output_log="{{.LogDir}}/gitea-runner.log"
error_log="{{.LogDir}}/gitea-runner.err"

export HOME="{{.Home}}"
{{if .DockerHost}}export DOCKER_HOST="{{.DockerHost}}"
{{end}}
depend() {
	need net
}
)unit";

constexpr std::string_view kRegistryHost = "docker.io";

const base::Result<base::Template>& systemdTemplate() {
  static const auto t = base::Template::Parse(kUnitName, kSystemdUnit);
  return t;
}

const base::Result<base::Template>& dindTemplate() {
  static const auto t = base::Template::Parse("gitea-runner-dind", kDindUnit);
  return t;
}

const base::Result<base::Template>& openRCTemplate() {
  static const auto t = base::Template::Parse("gitea-runner.openrc", kOpenRCScript);
  return t;
}

base::TemplateFields fields(const UnitParams& p) {
  return {{"User", p.User},
          {"Group", p.Group},
          {"Home", p.Home},
          {"WorkingDirectory", p.WorkingDirectory},
          {"BinaryPath", p.BinaryPath},
          {"DockerHost", p.DockerHost},
          {"ConfigPath", p.ConfigPath},
          {"LogDir", p.LogDir}};
}

base::TemplateFields fields(const DindUnitParams& p) {
  return {{"Image", p.Image},
          {"ContainerName", p.ContainerName},
          {"EnvFile", p.EnvFile},
          {"DataVolume", p.DataVolume}};
}

base::Status validate(const base::TemplateFields& f) {
  return base::RequireFields(f, "runner", "unit",
                             {"User", "Group", "Home", "WorkingDirectory", "BinaryPath"});
}

}  // namespace

base::Result<std::string> RenderUnit(const UnitParams& p) {
  auto f = fields(p);
  if (auto st = validate(f); !st) return base::Fail(st.error());
  return base::RenderChecked(systemdTemplate(), f, base::kUnitFileRefused, "runner", "unit");
}

base::Result<std::string> RenderOpenRCUnit(const UnitParams& p) {
  auto f = fields(p);
  auto st = validate(f);
  if (st) st = base::RequireFields(f, "runner", "openrc unit", {"LogDir"});
  if (!st) return base::Fail(st.error());
  return base::RenderChecked(openRCTemplate(), f, base::kShellQuotedRefused, "runner", "openrc unit");
}

base::Result<std::string> RenderDindUnit(const DindUnitParams& p) {
  auto f = fields(p);
  auto st = base::RequireFields(f, "runner", "dind unit",
                                {"Image", "ContainerName", "EnvFile", "DataVolume"});
  if (!st) return base::Fail(st.error());
  return base::RenderChecked(dindTemplate(), f, base::kUnitFileRefused, "runner", "dind unit");
}

std::string DindImage(std::string_view version) {
  if (version.starts_with('v')) version.remove_prefix(1);
  return fmt::format("{}/gitea/runner:{}-dind-rootless", kRegistryHost, version);
}

}  // namespace hovrel::runner
