/*
 * Controls OpenRC services by running rc-service and rc-update through the injected runner, and by
 * writing or unlinking scripts in the init directory. Start, Stop and Restart share one helper
 * that treats a failed command as an error. IsActive reads the exit code itself, because there a
 * non-zero code is often an answer. The object keeps only the directory and the runner, so each
 * query asks OpenRC afresh.
 */
#include "internal/openrc/manager.hpp"

#include <unistd.h>

#include <cerrno>

#include "internal/base/atomicfile.hpp"
#include "internal/base/gotext.hpp"
#include "internal/service/unitname.hpp"

namespace hovrel::openrc {
namespace {

// Must run before the name is used: it becomes a path component under initDir_ and a command
// argument, so "../../x" would lead out of the directory and "--help" would be taken as an option.
base::Status checkName(const std::string& unit) {
  if (auto st = service::ValidateUnitName(unit); !st) return base::Failf("openrc: {}", st.error());
  return base::Ok();
}

}  // namespace

std::shared_ptr<Manager> NewManager(std::filesystem::path initDir, base::CommandRunner run) {
  return std::make_shared<Manager>(std::move(initDir), std::move(run));
}

base::Status Manager::DaemonReload(const base::Context&, service::Scope) { return base::Ok(); }

// Written beside the target and renamed over it, so OpenRC never runs a
// half-written script. No fsync: a script lost in a crash is rewritten by
// the next install.
base::Status Manager::DeployUnit(const std::string& name, std::string_view content,
                                 service::Scope) {
  if (auto st = checkName(name); !st) return st;
  // The temp file is created in this directory too, so it has to exist before the write starts.
  if (auto st = base::MkdirAll(initDir_, 0755); !st) {
    return base::Failf("openrc: creating {}: {}", initDir_.string(), st.error());
  }
  const std::string target = unitPath(name).string();
  // For "gitea.service" the temp name starts with ".gitea.service.". It lies in the same directory
  // as the target, which keeps the rename within one file system.
  auto w = base::WriteFileAtomicSteps(target, content, 0755,
                                      {.fsyncFile = false, .fsyncDir = false, .tempPrefix = "." + name + "."});
  if (w) return base::Ok();
  const base::Error& err = w.error().err;
  switch (w.error().step) {
    case base::WriteStep::Create:
      return base::Failf("openrc: creating temp init script: {}", err);
    case base::WriteStep::Mode:
      return base::Failf("openrc: setting init script mode: {}", err);
    case base::WriteStep::Close:
      return base::Failf("openrc: closing temp init script: {}", err);
    case base::WriteStep::Rename:
      return base::Failf("openrc: installing {}: {}", target, err);
    default:  // Write; the script is neither chowned nor synced
      return base::Failf("openrc: writing init script content: {}", err);
  }
}

base::Status Manager::Enable(const base::Context& ctx, const std::string& unit) {
  if (auto st = checkName(unit); !st) return st;
  // The same runlevel that IsEnabled lists, so a unit added here is found there.
  auto r = run_(ctx, "rc-update", {"add", unit, "default"});
  if (!r.status) {
    return base::Failf("openrc: rc-update add {} default: {}: {}", unit, r.status.error(),
                       base::TrimSpace(r.output.out));
  }
  return base::Ok();
}

// rc-service's status exit codes: 0 is started; 3, 4, 8, 16 and 32 are the
// stopped, starting, stopping, inactive and crashed states, and 1 the plain
// failure of a service that is not running. Anything else is not a state we
// can read as "not active".
base::Result<bool> Manager::IsActive(const base::Context& ctx, const std::string& unit) {
  if (auto st = checkName(unit); !st) return base::Fail(st.error());
  auto r = run_(ctx, "rc-service", {unit, "status"});
  std::string out = base::TrimSpace(r.output.out);
  // Stays 0 when the command succeeded, which the switch below reads as active.
  int code = 0;
  if (!r.status) {
    // A run killed because ctx ended is a cancelled query, whatever the
    // signal looks like; callers test the error for cancellation.
    bool exited = r.output.exitCode > 0 || r.output.signal != 0;
    // Neither an exit code nor a signal means that the command never ran, so there is no state to
    // read.
    if (!exited || ctx.Done()) {
      return base::Failf("openrc: querying {}: {}: {}", unit, r.status.error(), out);
    }
    // A death by signal has no exit code. The -1 matches no case below and so ends as an error,
    // whereas "exit 3" keeps its 3 and gives false.
    code = r.output.exitCode > 0 ? r.output.exitCode : -1;
  }
  switch (code) {
    case 0:
      return true;
    case 1:
    case 3:
    case 4:
    case 8:
    case 16:
    case 32:
      return false;
    default:
      return base::Failf("openrc: querying {}: unrecognised rc-service status exit code {}: {}",
                         unit, code, out);
  }
}

// The name is not checked here, since it is not passed to the command but only compared with the
// listing. A malformed name that is not listed gives false, not an error.
base::Result<bool> Manager::IsEnabled(const base::Context& ctx, const std::string& unit) {
  auto r = run_(ctx, "rc-update", {"show", "default"});
  if (!r.status) {
    return base::Failf("openrc: rc-update show default: {}: {}", r.status.error(),
                       base::TrimSpace(r.output.out));
  }
  return parseRCUpdateShow(r.output.out, unit);
}

// Removes the script only: the service is neither stopped nor taken out of its runlevel.
base::Status Manager::RemoveUnit(const std::string& name, service::Scope) {
  if (auto st = checkName(name); !st) return st;
  std::string path = unitPath(name).string();
  // A script that is already gone counts as removed, so the call can be repeated. unlink does not
  // delete directories, so one in the script's place is reported and left alone.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Failf("openrc: removing {}: {}", name, base::Error::FromErrno(errno, "remove", path));
  }
  return base::Ok();
}

base::Status Manager::Restart(const base::Context& ctx, const std::string& unit) {
  return rcService(ctx, "restart", unit);
}

base::Status Manager::Start(const base::Context& ctx, const std::string& unit) {
  return rcService(ctx, "start", unit);
}

base::Status Manager::Stop(const base::Context& ctx, const std::string& unit) {
  return rcService(ctx, "stop", unit);
}

// rc-service takes the unit before the verb, and the error text keeps that order.
base::Status Manager::rcService(const base::Context& ctx, std::string_view verb,
                                const std::string& unit) {
  if (auto st = checkName(unit); !st) return st;
  auto r = run_(ctx, "rc-service", {unit, std::string(verb)});
  if (!r.status) {
    return base::Failf("openrc: rc-service {} {}: {}: {}", unit, verb, r.status.error(),
                       base::TrimSpace(r.output.out));
  }
  return base::Ok();
}

bool parseRCUpdateShow(std::string_view output, std::string_view unit) {
  while (!output.empty()) {
    size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    // Without a final newline the rest of the text is the last line, and everything is dropped.
    // For "gitea.service|default" that is all 21 characters, and the loop ends.
    output.remove_prefix(nl == std::string_view::npos ? output.size() : nl + 1);
    size_t bar = line.find('|');
    if (bar == std::string_view::npos) continue;
    // The whole trimmed field must match: "  gitea.service-old " becomes "gitea.service-old",
    // which is not "gitea.service".
    if (base::TrimSpace(line.substr(0, bar)) == unit) return true;
  }
  return false;
}

}  // namespace hovrel::openrc
