// Runner config.yaml generation: the operation and the "config" stage that
// registration shares.

#include "internal/core/runner/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "internal/base/atomicfile.hpp"
#include "internal/core/core.hpp"
#include "internal/core/operation.hpp"

namespace hovrel::core {
namespace {

base::Error errnoError(std::string_view op, const std::string& path) {
  return base::Error::FromErrno(errno, op, path);
}

// The whole file, without following a link at its name.
base::Result<std::string> readNoFollow(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::Fail(errnoError("open", path));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto e = errnoError("read", path);
      ::close(fd);
      return base::Fail(std::move(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string utcStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Generator, atomic write and owner: the steps both entry points share.
base::Status writeBaseline(Op& op, const RunnerPaths& paths, const std::string& configPath) {
  const Core& c = *op.core();
  auto gen = c.host().runGenerateConfig(op.Ctx(), paths.Binary);
  if (!gen.status) return base::Failf("core: generating baseline config.yaml: {}", gen.status.error());
  if (auto s = writeRunnerConfigAtomic(configPath, gen.out); !s) {
    return base::Failf("core: writing {}: {}", configPath, s.error());
  }
  if (auto s = c.host().chownFileToRunner(configPath); !s) {
    return base::Failf("core: setting owner of {}: {}", configPath, s.error());
  }
  return base::Ok();
}

base::Status checkRunnerBinary(const std::string& binary) {
  struct stat st {};
  if (::stat(binary.c_str(), &st) == 0) return base::Ok();
  if (errno == ENOENT) {
    return base::Failf("core: no runner installed at {} — run `hovrel runner install` first", binary);
  }
  return base::Failf("core: checking the runner binary: {}", errnoError("stat", binary));
}

base::Result<std::string> runGenerateRunnerConfig(Op& op, const RunnerConfigGenerateOpts& opts) {
  const RunnerPaths paths = opts.Paths.value_or(op.core()->runnerPaths());
  const std::string configPath = runnerConfigPath(paths);
  std::string backup;
  auto pre = op.Stage("preflight", [&]() -> base::Status {
    if (auto s = checkRunnerBinary(paths.Binary); !s) return s;
    auto exists = existsNoFollow(configPath);
    if (!exists) return base::Failf("core: checking {}: {}", configPath, exists.error());
    if (!*exists) return base::Ok();
    if (!opts.Force) {
      return base::Failf("core: {} already exists — pass --force to overwrite (a timestamped backup is kept)",
                         configPath);
    }
    auto b = backupRunnerConfig(configPath);
    if (!b) return base::Failf("core: backing up {}: {}", configPath, b.error());
    backup = *b;
    op.Log(fmt::format("backed up existing {} to {}", configPath, backup));
    return base::Ok();
  });
  if (!pre) return pre.error();
  if (auto s = op.Stage("generate", [&] { return writeBaseline(op, paths, configPath); }); !s) {
    return s.error();
  }
  std::string summary = fmt::format("generated baseline {} via `gitea-runner generate-config`", configPath);
  if (!backup.empty()) summary += fmt::format(" (previous file backed up to {})", backup);
  return summary;
}

}  // namespace

base::Result<bool> existsNoFollow(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return base::Fail(errnoError("lstat", path));
}

base::Status writeRunnerConfigAtomic(const std::string& target, std::string_view bytes) {
  auto w = base::WriteFileAtomicSteps(target, bytes, 0640);
  if (w) return base::Ok();
  const std::string tmp = w.error().temp.string();
  switch (w.error().step) {
    case base::WriteStep::Create:
      return base::Failf("creating temp file next to {}: {}", target, w.error().err);
    case base::WriteStep::Write: return base::Failf("writing {}: {}", tmp, w.error().err);
    case base::WriteStep::Sync: return base::Failf("fsyncing {}: {}", tmp, w.error().err);
    case base::WriteStep::Close: return base::Failf("closing {}: {}", tmp, w.error().err);
    case base::WriteStep::Own:
    case base::WriteStep::Mode: return base::Failf("chmod {}: {}", tmp, w.error().err);
    case base::WriteStep::Rename:
    case base::WriteStep::SyncDir: break;
  }
  return base::Failf("renaming {} -> {}: {}", tmp, target, w.error().err);
}

base::Result<std::string> backupRunnerConfig(const std::string& path) {
  auto data = readNoFollow(path);
  if (!data) return base::Failf("reading {} for backup: {}", path, data.error());
  std::string name = fmt::format("{}.{}.bak", path, utcStamp());
  // Exclusive: a second forced run within the same second must not
  // overwrite the first run's copy of an older file.
  if (auto s = base::WriteFileNew(name, *data, 0640, true); !s) {
    return base::Failf("writing backup {}: {}", name, s.error());
  }
  return name;
}

base::Status ensureRunnerConfig(Op& op, const RunnerPaths& paths) {
  return op.Stage("config", [&]() -> base::Status {
    const std::string configPath = runnerConfigPath(paths);
    auto exists = existsNoFollow(configPath);
    if (!exists) return base::Failf("core: checking {}: {}", configPath, exists.error());
    if (*exists) {
      op.Log(configPath + " already exists — leaving it untouched");
      return base::Ok();
    }
    if (auto s = writeBaseline(op, paths, configPath); !s) return s;
    op.Log(fmt::format(
        "generated baseline {} via `gitea-runner generate-config` — every Runner 2.x key is documented "
        "inline; edit it freely, hovrel will never overwrite it without --force",
        configPath));
    return base::Ok();
  });
}

base::Result<EventQueue> Core::GenerateRunnerConfig(const base::Context& ctx,
                                                    RunnerConfigGenerateOpts opts) const {
  return Start(shared_from_this(), ctx, {.capacity = kSmallQueueCapacity, .lock = LockRule::First},
               [opts = std::move(opts)](Op& op) { return runGenerateRunnerConfig(op, opts); });
}

}  // namespace hovrel::core
