// Runner config.yaml generation: the operation and the "config" stage that
// registration shares.

#include "internal/core/runner/config.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "internal/base/atomicfile.hpp"
#include "internal/base/dir.hpp"
#include "internal/base/regularfile.hpp"
#include "internal/core/core.hpp"
#include "internal/core/operation.hpp"
#include "internal/core/runner/inspect.hpp"
#include "internal/core/runner/register.hpp"

namespace hovrel::core {
namespace {

std::string utcStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Generator, atomic write and owner: the steps both entry points share. The
// owner goes on the temporary file before it takes the name.
base::Status writeBaseline(Op& op, const RunnerPaths& paths, const std::string& configPath,
                           const runnerAccount& account) {
  const Core& c = *op.core();
  // In the runner's work directory, as the runner itself runs; root's own
  // run stays where it is.
  auto gen = c.host().runGenerateConfig(op.Ctx(), paths.Binary, account.RunAs(),
                                        account.Root() ? std::string() : paths.WorkDir);
  if (!gen.status) return base::Failf("core: generating baseline config.yaml: {}", gen.status.error());
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  if (!account.Root()) {
    uid = account.Uid;
    gid = account.Gid;
  }
  auto w = base::WriteFileAtomicSteps(configPath, gen.out, 0640, {.uid = uid, .gid = gid});
  if (!w && w.error().step == base::WriteStep::Own) {
    return base::Failf("core: setting owner of {}: {}", configPath, w.error().err);
  }
  if (!w) return base::Failf("core: writing {}: {}", configPath, describeConfigWrite(configPath, w.error()));
  // Root ran the generator for a runner that runs as root: the file still
  // goes to the runner account, as it always has.
  if (account.Root()) {
    if (auto s = c.host().chownFileToRunner(configPath); !s) {
      return base::Failf("core: setting owner of {}: {}", configPath, s.error());
    }
  }
  return base::Ok();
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
  auto gen = op.Stage("generate", [&]() -> base::Status {
    auto account = lookupRunnerAccount(*op.core(), std::string(kRunnerUser));
    if (!account) return base::Failf("core: generating baseline config.yaml: {}", account.error());
    return writeBaseline(op, paths, configPath, *account);
  });
  if (!gen) return gen.error();
  std::string summary = fmt::format("generated baseline {} via `gitea-runner generate-config`", configPath);
  if (!backup.empty()) summary += fmt::format(" (previous file backed up to {})", backup);
  return summary;
}

}  // namespace

base::Result<bool> existsNoFollow(const std::string& path) {
  auto entry = base::Dir::OpenParent(path);
  base::Result<struct stat> st = entry ? entry->Parent.Stat(entry->Name) : base::Result<struct stat>(entry.error());
  if (st) return true;
  if (st.error().IsNotFound()) return false;
  return st.error();
}

base::Error describeConfigWrite(const std::string& target, const base::WriteFailure& f) {
  const std::string tmp = f.temp.string();
  switch (f.step) {
    case base::WriteStep::Create: return base::Errorf("creating temp file next to {}: {}", target, f.err);
    case base::WriteStep::Write: return base::Errorf("writing {}: {}", tmp, f.err);
    case base::WriteStep::Sync: return base::Errorf("fsyncing {}: {}", tmp, f.err);
    case base::WriteStep::Close: return base::Errorf("closing {}: {}", tmp, f.err);
    case base::WriteStep::Own:
    case base::WriteStep::Mode: return base::Errorf("chmod {}: {}", tmp, f.err);
    case base::WriteStep::Rename:
    case base::WriteStep::SyncDir: break;
  }
  return base::Errorf("renaming {} -> {}: {}", tmp, target, f.err);
}

base::Result<std::string> backupRunnerConfig(const std::string& path) {
  // Read as any file of the runner account's: no link, FIFO, device or
  // second hard link, and no more than a config file can sensibly hold.
  auto data = base::ReadRegularFile(path);
  if (!data) return base::Failf("reading {} for backup: {}", path, data.error());
  std::string name = fmt::format("{}.{}.bak", path, utcStamp());
  // Exclusive: a second forced run within the same second must not
  // overwrite the first run's copy of an older file.
  if (auto s = base::WriteFileNew(name, *data, 0640, true); !s) {
    return base::Failf("writing backup {}: {}", name, s.error());
  }
  return name;
}

base::Status ensureRunnerConfig(Op& op, const RunnerPaths& paths, const runnerAccount& account) {
  return op.Stage("config", [&]() -> base::Status {
    const std::string configPath = runnerConfigPath(paths);
    auto exists = existsNoFollow(configPath);
    if (!exists) return base::Failf("core: checking {}: {}", configPath, exists.error());
    if (*exists) {
      op.Log(configPath + " already exists — leaving it untouched");
      return base::Ok();
    }
    if (auto s = writeBaseline(op, paths, configPath, account); !s) return s;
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
