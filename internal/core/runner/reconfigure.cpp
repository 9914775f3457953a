// Moving an installed host runner to another executor mode. A runner cannot
// be relabelled without registering again and registration tokens are
// usually single-use, so it always registers afresh. It converges forward
// only: nothing the previous mode installed is removed, the unit is neither
// rendered, deployed nor enabled (a hand-made unit stays byte for byte), and
// nothing is rolled back: a failure leaves the host where it stopped.

#include "internal/core/runner/reconfigure.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "internal/base/dir.hpp"
#include "internal/core/core.hpp"
#include "internal/core/operation.hpp"
#include "internal/core/runner/config.hpp"
#include "internal/core/runner/executor.hpp"
#include "internal/core/runner/inspect.hpp"
#include "internal/core/runner/register.hpp"
#include "internal/giteaadmin/client.hpp"
#include "internal/runner/registration.hpp"

namespace hovrel::core {
namespace {

std::string runnerFileOf(const RunnerPaths& paths) {
  return (std::filesystem::path(paths.WorkDir) / runner::kRegistrationFile).string();
}

base::Result<std::string> runReconfigureRunner(Op& op, const RunnerReconfigureOpts& opts) {
  const Core& c = *op.core();
  const RunnerPaths paths = opts.Paths ? *opts.Paths : c.runnerPaths();
  auto insp = c.InspectRunnerInstall(op.Ctx());
  if (!insp) return base::Failf("core: inspecting the runner install: {}", insp.error());
  if (insp->Dind) {
    return base::Failf(
        "core: the live unit {} runs a dind-rootless container — reconfiguring to/from dind-rootless is "
        "out of scope; reinstall with the target --executor instead",
        insp->UnitName);
  }
  const std::string unit = insp->UnitPresent ? insp->UnitName : std::string(kRunnerUnit);

  auto wasActive = preflightReconfigure(op, paths, unit);
  if (!wasActive) return wasActive.error();
  const std::string oldUUID = captureOldRunnerUUID(op, paths, opts.AdminToken);
  if (*wasActive) {
    if (auto s = stopRunner(op, unit); !s) return s.error();
  }
  if (auto s = setupExecutor(op, opts.Executor); !s) return s.error();
  if (auto s = removeExistingRunnerFile(paths); !s) return s.error();
  const RunnerRegisterOpts reg{
      .Instance = opts.Instance, .Token = opts.Token, .Name = opts.Name, .Labels = opts.Labels};
  auto account = execRegister(op, paths, reg, runnerAccountName(&*insp));
  if (!account) return account.error();
  if (auto s = ownRunnerFile(op, paths, *account); !s) return s.error();
  if (auto s = ensureRunnerConfig(op, paths, *account); !s) return s.error();
  // Started whether or not it ran before: after a reconfigure the runner
  // runs under its new registration.
  if (auto s = startRunner(op, unit); !s) {
    return base::Failf("{} (.runner is in place; fix the cause and try `systemctl start {}`)", s.error(), unit);
  }
  if (auto s = healthCheckRunner(op, unit); !s) {
    return base::Failf("{} (.runner is in place; service did not stabilise — inspect `journalctl -u {}`)",
                       s.error(), unit);
  }
  cleanupOldRunner(op, opts.Instance, opts.AdminToken, oldUUID);
  return fmt::format("runner reconfigured to {}", opts.Executor);
}

}  // namespace

base::Result<bool> preflightReconfigure(Op& op, const RunnerPaths& paths, const std::string& unit) {
  return op.Stage("preflight", [&]() -> base::Result<bool> {
    if (auto s = checkRunnerBinary(paths.Binary); !s) return s.error();
    if (auto s = checkRunnerWorkDir(paths.WorkDir); !s) return s.error();
    auto active = op.core()->deps().Units->IsActive(op.Ctx(), unit);
    if (!active) return base::Failf("core: querying runner unit state: {}", active.error());
    op.Log(fmt::format("reconfigure target: {} (unit {}, was-active={})", paths.Binary, unit, *active));
    return *active;
  });
}

std::string captureOldRunnerUUID(Op& op, const RunnerPaths& paths, const std::string& adminToken) {
  if (adminToken.empty()) return "";
  auto uuid = runner::ReadUUID(paths.WorkDir);
  if (!uuid) {
    op.Log(fmt::format(
        "admin-token cleanup: cannot read old .runner uuid ({}) — will skip cleanup. Remove the orphan "
        "manually in Site Admin if needed.",
        uuid.error()));
    return "";
  }
  return *uuid;
}

base::Status removeExistingRunnerFile(const RunnerPaths& paths) {
  // Removed by name in the held work directory: a link the runner account
  // planted there goes, never what it points to.
  const std::string file = runnerFileOf(paths);
  auto entry = base::Dir::OpenParent(file);
  base::Status s = entry ? entry->Parent.Remove(entry->Name) : base::Status(base::Fail(entry.error()));
  if (!s && !s.error().IsNotFound()) return base::Failf("core: removing existing .runner: {}", s.error());
  return base::Ok();
}

void cleanupOldRunner(Op& op, const std::string& instance, const std::string& adminToken, const std::string& uuid) {
  giteaadmin::Client* admin = op.core()->deps().RunnerAdmin.get();
  if (adminToken.empty() || uuid.empty() || admin == nullptr) return;
  op.Log(fmt::format("cleaning up old runner registration uuid={} via admin API", uuid));
  base::Status s = admin->DeleteRunnerByUUID(op.Ctx(), instance, adminToken, uuid);
  if (s) {
    op.Log("old runner registration deleted");
    return;
  }
  if (s.error().Is(giteaadmin::ErrRunnerNotFound)) {
    op.Warn(fmt::format("old runner uuid={} not found in Gitea — already removed?", uuid));
    return;
  }
  // The client scrubs the token from its errors; a client that does not
  // must still not put it into an event.
  op.Warn(redact(fmt::format("admin-token cleanup failed (orphan stays in Site Admin): {}", s.error()), adminToken));
}

base::Result<EventQueue> Core::ReconfigureRunner(const base::Context& ctx, RunnerReconfigureOpts opts) const {
  return Start(shared_from_this(), ctx, {.capacity = kQueueCapacity, .lock = LockRule::First},
               [opts = std::move(opts)](Op& op) { return runReconfigureRunner(op, opts); });
}

}  // namespace hovrel::core
