#include "internal/openrc/manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/gotext.hpp"
#include "internal/service/unitname.hpp"

namespace hovrel::openrc {
namespace {

// Like Go's os.MkdirAll: existing directories are left as they are.
base::Status mkdirAll(const std::filesystem::path& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(base::Error::FromErrno(ENOTDIR, "mkdir", dir.string()));
  }
  std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto s = mkdirAll(parent, mode); !s) return s;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return base::Fail(base::Error::FromErrno(errno, "mkdir", dir.string()));
  }
  return base::Ok();
}

base::Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno(errno, "write", path));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

base::Status checkName(const std::string& unit) {
  if (auto st = service::ValidateUnitName(unit); !st) return base::Failf("openrc: {}", st.error());
  return base::Ok();
}

}  // namespace

base::RunResult CombinedOutputRun(const base::Context& ctx, const std::string& name,
                                  const std::vector<std::string>& args) {
  return base::Run(ctx, base::Command{.name = name, .args = args, .mode = base::OutputMode::Combined});
}

std::shared_ptr<Manager> NewManager(std::filesystem::path initDir, CommandRunner run) {
  return std::make_shared<Manager>(std::move(initDir), std::move(run));
}

base::Status Manager::DaemonReload(const base::Context&, service::Scope) { return base::Ok(); }

// Written beside the target and renamed over it, so OpenRC never runs a
// half-written script. No fsync: a script lost in a crash is rewritten by
// the next install.
base::Status Manager::DeployUnit(const std::string& name, std::string_view content,
                                 service::Scope) {
  if (auto st = checkName(name); !st) return st;
  if (auto st = mkdirAll(initDir_, 0755); !st) {
    return base::Failf("openrc: creating {}: {}", initDir_.string(), st.error());
  }
  std::string tmp = (initDir_ / ("." + name + ".XXXXXX")).string();
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    return base::Failf("openrc: creating temp init script: {}",
                       base::Error::FromErrno(errno, "open", tmp));
  }
  auto abandon = [&](base::Error e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return base::Fail(std::move(e));
  };
  if (auto st = writeAll(fd, content, tmp); !st) {
    return abandon(base::Errorf("openrc: writing init script content: {}", st.error()));
  }
  // fchmod, unlike the mode given at creation, is not cut down by the umask.
  if (::fchmod(fd, 0755) != 0) {
    return abandon(base::Errorf("openrc: setting init script mode: {}",
                                base::Error::FromErrno(errno, "chmod", tmp)));
  }
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) {
    return abandon(base::Errorf("openrc: closing temp init script: {}",
                                base::Error::FromErrno(errno, "close", tmp)));
  }
  std::string target = unitPath(name).string();
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return abandon(base::Errorf("openrc: installing {}: {}", target,
                                base::Error::FromErrno(errno, "rename", tmp)));
  }
  return base::Ok();
}

base::Status Manager::Enable(const base::Context& ctx, const std::string& unit) {
  if (auto st = checkName(unit); !st) return st;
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
  int code = 0;
  if (!r.status) {
    // A run killed because ctx ended is a cancelled query, whatever the
    // signal looks like; callers test the error for cancellation.
    bool exited = r.output.exitCode > 0 || r.output.signal != 0;
    if (!exited || ctx.Done()) {
      return base::Failf("openrc: querying {}: {}: {}", unit, r.status.error(), out);
    }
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

base::Result<bool> Manager::IsEnabled(const base::Context& ctx, const std::string& unit) {
  auto r = run_(ctx, "rc-update", {"show", "default"});
  if (!r.status) {
    return base::Failf("openrc: rc-update show default: {}: {}", r.status.error(),
                       base::TrimSpace(r.output.out));
  }
  return parseRCUpdateShow(r.output.out, unit);
}

base::Status Manager::RemoveUnit(const std::string& name, service::Scope) {
  if (auto st = checkName(name); !st) return st;
  std::string path = unitPath(name).string();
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
    output.remove_prefix(nl == std::string_view::npos ? output.size() : nl + 1);
    size_t bar = line.find('|');
    if (bar == std::string_view::npos) continue;
    if (base::TrimSpace(line.substr(0, bar)) == unit) return true;
  }
  return false;
}

}  // namespace hovrel::openrc
