// Registration of a host runner: the runner's own "register" run with the
// token, its ".runner" handed to the runner account, a baseline config.yaml,
// then start, stability check and enable. Nothing is undone: once the runner
// is registered, a single-use token must not have to be issued again.

#include "internal/core/runner/register.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "internal/base/gotext.hpp"
#include "internal/core/core.hpp"
#include "internal/core/operation.hpp"
#include "internal/core/runner/config.hpp"
#include "internal/core/runner/dind.hpp"
#include "internal/core/runner/inspect.hpp"
#include "internal/core/tables.hpp"

namespace hovrel::core {
namespace {

constexpr auto kVersionTimeout = std::chrono::seconds(5);
constexpr std::string_view kTokenFileVersion = "2.1.0";

int semverPart(std::string_view s) {
  if (s.empty() || s.size() > 9) return 0;
  int v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return 0;
    v = v * 10 + (ch - '0');
  }
  return v;
}

std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

struct registerRun {
  RunnerPaths paths;
  std::string unit{kRunnerUnit};
};

base::Status preflightRegister(Op& op, const RunnerPaths& paths, bool force) {
  return op.Stage("preflight", [&]() -> base::Status {
    struct stat st {};
    if (::stat(paths.Binary.c_str(), &st) != 0) {
      if (errno == ENOENT) {
        return base::Failf("core: no runner installed at {} — run `hovrel runner install` first",
                           paths.Binary);
      }
      return base::Failf("core: checking the runner binary: {}",
                         base::Error::FromErrno(errno, "stat", paths.Binary));
    }
    if (::stat(paths.WorkDir.c_str(), &st) != 0) {
      return base::Failf("core: checking the runner work-dir {}: {}", paths.WorkDir,
                         base::Error::FromErrno(errno, "stat", paths.WorkDir));
    }
    const std::string runnerFile = (std::filesystem::path(paths.WorkDir) / ".runner").string();
    auto exists = existsNoFollow(runnerFile);
    if (!exists) return base::Failf("core: checking .runner: {}", exists.error());
    if (!*exists) return base::Ok();
    if (!force) {
      return base::Failf(
          "core: {} already exists — pass --force to re-register (the runner is already known to Gitea)",
          runnerFile);
    }
    if (::unlink(runnerFile.c_str()) != 0 && errno != ENOENT) {
      return base::Failf("core: removing existing .runner: {}",
                         base::Error::FromErrno(errno, "remove", runnerFile));
    }
    op.Log("removed existing .runner (--force)");
    return base::Ok();
  });
}

base::Result<registerRun> resolveRegisterPaths(const Core& c, const base::Context& ctx,
                                               const RunnerRegisterOpts& opts) {
  registerRun r;
  if (opts.Paths) {
    r.paths = *opts.Paths;
    return r;
  }
  r.paths = c.runnerPaths();
  auto insp = c.InspectRunnerInstall(ctx);
  if (!insp) return base::Failf("core: inspecting the runner install: {}", insp.error());
  if (insp->UnitPresent) {
    if (!insp->Binary.empty()) r.paths.Binary = insp->Binary;
    if (!insp->WorkDir.empty()) r.paths.WorkDir = insp->WorkDir;
    r.unit = insp->UnitName;
  }
  return r;
}

base::Result<std::string> runRegisterRunner(Op& op, const RunnerRegisterOpts& opts) {
  const Core& c = *op.core();
  auto run = resolveRegisterPaths(c, op.Ctx(), opts);
  if (!run) return run.error();
  const RunnerPaths& paths = run->paths;
  if (isDindInstall(paths)) return runRegisterRunnerDind(op, opts, paths);

  if (auto s = preflightRegister(op, paths, opts.Force); !s) return s.error();
  if (auto s = execRegister(op, paths, opts); !s) return s.error();
  if (auto s = ownRunnerFile(op, paths); !s) return s.error();
  if (auto s = ensureRunnerConfig(op, paths); !s) return s.error();
  if (auto s = startRunner(op, run->unit); !s) {
    return base::Failf("{} (.runner is in place; fix the cause and try `systemctl start {}`)", s.error(),
                       run->unit);
  }
  if (auto s = healthCheckRunner(op, run->unit); !s) {
    return base::Failf("{} (.runner is in place; service did not stabilise — inspect `journalctl -u {}`)",
                       s.error(), run->unit);
  }
  enableRunner(op, run->unit);
  return fmt::format("runner registered with {} and started", opts.Instance);
}

}  // namespace

base::Status execRegister(Op& op, const RunnerPaths& paths, const RunnerRegisterOpts& opts) {
  return op.Stage("register", [&]() -> base::Status {
    const Core& c = *op.core();
    RunnerRegistrar* registrar = c.deps().RunnerRegistrar.get();
    if (registrar == nullptr) return base::Failf("core: no RunnerRegistrar configured");
    RegisterOpts ro{.BinaryPath = paths.Binary,
                    .WorkDir = paths.WorkDir,
                    .Instance = opts.Instance,
                    .Name = opts.Name,
                    .Labels = opts.Labels};
    // A runner of unknown version may lack --token-file; refusing it would
    // strand a single-use token, so only a known new runner gets the file.
    std::string version = detectRunnerVersion(op, paths.Binary);
    std::function<void()> removeTokenFile;
    if (!version.empty() && compareSemver(version, kTokenFileVersion) >= 0) {
      auto tf = writeTempTokenFile(paths.WorkDir, opts.Token);
      if (!tf) return base::Failf("core: writing temporary token file: {}", tf.error());
      ro.TokenFile = tf->path;
      removeTokenFile = tf->remove;
    } else {
      ro.Token = opts.Token;
    }
    base::Status s = registrar->Register(op.Ctx(), ro);
    if (removeTokenFile) removeTokenFile();
    if (!s) {
      // The runner's standard error may echo the token back.
      if (opts.Token.empty()) return base::Failf("core: {}", s.error());
      return base::Fail(base::Error(redact(fmt::format("core: {}", s.error()), opts.Token)));
    }
    return base::Ok();
  });
}

base::Status ownRunnerFile(Op& op, const RunnerPaths& paths) {
  return op.Stage("ownership", [&]() -> base::Status {
    const std::string file = (std::filesystem::path(paths.WorkDir) / ".runner").string();
    if (auto s = op.core()->host().chownFileToRunner(file); !s) {
      return base::Failf("core: setting owner of {}: {}", file, s.error());
    }
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      return base::Failf("core: setting mode of {}: {}", file, base::Error::FromErrno(errno, "open", file));
    }
    int rc = ::fchmod(fd, 0640);
    int err = errno;
    ::close(fd);
    if (rc != 0) {
      return base::Failf("core: setting mode of {}: {}", file, base::Error::FromErrno(err, "chmod", file));
    }
    return base::Ok();
  });
}

int compareSemver(std::string_view a, std::string_view b) {
  auto pa = splitDots(a), pb = splitDots(b);
  for (size_t i = 0; i < 3; ++i) {
    int x = i < pa.size() ? semverPart(pa[i]) : 0;
    int y = i < pb.size() ? semverPart(pb[i]) : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

std::string detectRunnerVersion(Op& op, const std::string& binary) {
  auto [ctx, cancel] = base::WithTimeout(op.Ctx(), kVersionTimeout);
  auto r = op.core()->host().runBinary(ctx, binary, {"--version"});
  cancel();
  if (!r.status) return "";
  return firstMatch(runnerVersionRe(), r.out).value_or("");
}

base::Result<tempTokenFile> writeTempTokenFile(const std::string& dir, std::string_view token) {
  std::string tmpl = (std::filesystem::path(dir) / ".hovrel-register-token-XXXXXX").string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // mkostemp creates with O_EXCL: nothing planted at the name is followed.
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return base::Failf("creating token file in {}: {}", dir, base::Error::FromErrno(errno, "open", tmpl));
  std::string path(name.data());
  auto fail = [&](std::string_view what, std::string_view op, int err) -> base::Result<tempTokenFile> {
    ::close(fd);
    ::unlink(path.c_str());
    return base::Failf("{} {}: {}", what, path, base::Error::FromErrno(err, op, path));
  };
  if (::fchmod(fd, 0600) != 0) return fail("setting mode of", "chmod", errno);
  size_t off = 0;
  while (off < token.size()) {
    ssize_t n = ::write(fd, token.data() + off, token.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("writing", "write", errno);
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return base::Failf("closing {}: {}", path, base::Error::FromErrno(err, "close", path));
  }
  return tempTokenFile{path, [path] { ::unlink(path.c_str()); }};
}

std::string redact(std::string msg, std::string_view secret) {
  if (secret.empty()) return msg;
  size_t at = 0;
  while ((at = msg.find(secret, at)) != std::string::npos) {
    msg.replace(at, secret.size(), "[redacted]");
    at += std::string_view("[redacted]").size();
  }
  return msg;
}

base::Status stopRunner(Op& op, const std::string& unit) {
  return op.Stage("stop", [&]() -> base::Status {
    if (auto s = op.core()->deps().Units->Stop(op.Ctx(), unit); !s) {
      return base::Failf("core: stopping runner: {}", s.error());
    }
    return base::Ok();
  });
}

base::Status swapRunnerBinary(Op& op, const std::string& downloaded, const std::string& binary,
                              bool& renamed) {
  return op.Stage("swap", [&]() -> base::Status {
    if (::rename(downloaded.c_str(), binary.c_str()) != 0) {
      return base::Failf("core: swapping the runner binary: {}",
                         base::Error::FromErrno(errno, "rename", downloaded + " " + binary));
    }
    renamed = true;
    if (auto s = op.core()->host().chmodPath(binary, 0755); !s) {
      return base::Failf("core: setting the runner binary mode: {}", s.error());
    }
    return base::Ok();
  });
}

base::Status startRunner(Op& op, const std::string& unit) {
  return op.Stage("start", [&]() -> base::Status {
    if (auto s = op.core()->deps().Units->Start(op.Ctx(), unit); !s) {
      return base::Failf("core: starting runner: {}", s.error());
    }
    return base::Ok();
  });
}

base::Status healthCheckRunner(Op& op, const std::string& unit) {
  return op.Stage("health check", [&]() -> base::Status {
    RunnerHealthProber* prober = op.core()->deps().RunnerProber.get();
    if (prober == nullptr) return base::Failf("core: no RunnerHealthProber configured");
    if (auto s = prober->Probe(op.Ctx(), unit); !s) {
      return base::Failf("core: runner health check failed: {}", s.error());
    }
    return base::Ok();
  });
}

void enableRunner(Op& op, const std::string& unit) {
  op.Send(StageStarted{"enable"});
  auto start = std::chrono::steady_clock::now();
  if (auto s = op.core()->deps().Units->Enable(op.Ctx(), unit); !s) {
    op.Warn(fmt::format(
        "could not enable {} for boot ({}) — the runner is running now but will not start automatically "
        "after a reboot; enable it manually with `systemctl enable {}`",
        unit, s.error(), unit));
    return;
  }
  op.Send(StageDone{"enable", std::chrono::steady_clock::now() - start});
}

base::Result<EventQueue> Core::RegisterRunner(const base::Context& ctx, RunnerRegisterOpts opts) const {
  return Start(shared_from_this(), ctx, {.capacity = kQueueCapacity, .lock = LockRule::First},
               [opts = std::move(opts)](Op& op) { return runRegisterRunner(op, opts); });
}

}  // namespace hovrel::core
