// Registration of a host runner: the runner's own "register" run with the
// token as the runner's account, its ".runner" made 0640, a baseline
// config.yaml, then start, stability check and enable. Nothing is undone:
// once the runner is registered, a single-use token must not have to be
// issued again.

#include "internal/core/runner/register.hpp"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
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
#include "internal/core/versionpatterns.hpp"
#include "internal/runner/registration.hpp"

namespace hovrel::core {
namespace {

constexpr std::string_view kTokenFileVersion = "2.1.0";

// Six random letters and digits, as mkstemp would pick.
std::string randomSuffix() {
  static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::array<unsigned char, 6> b{};
  // A short read counts as a failure as well, and the fallback then fills all six bytes, not just
  // the missing ones.
  if (::getrandom(b.data(), b.size(), 0) != static_cast<ssize_t>(b.size())) {
    // Without randomness the exclusive creation still keeps the file safe;
    // the retries find a free name.
    static std::atomic<unsigned> counter{0};
    // The counter makes two calls in one process start from different values, and the pid does so
    // between processes. Unsigned arithmetic wraps by definition, so the products cannot overflow
    // into undefined behaviour.
    unsigned v = static_cast<unsigned>(::getpid()) * 2654435761u + ++counter;
    for (auto& x : b) {
      x = static_cast<unsigned char>(v);
      v = v * 1103515245u + 12345u;
    }
  }
  std::string out;
  // The remainder maps a byte to one of the 62 characters: 200 % 62 is 14, which is 'o'.
  for (unsigned char x : b) out += kChars[x % kChars.size()];
  return out;
}

// Nine digits are the limit because 999999999 still fits an int while ten digits may not. Empty,
// longer or non-numeric parts such as "0-rc1" give 0 instead of an error.
int semverPart(std::string_view s) {
  if (s.empty() || s.size() > 9) return 0;
  int v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return 0;
    v = v * 10 + (ch - '0');
  }
  return v;
}

// Returns at least one part, and keeps empty ones: "2..1" gives "2", "" and "1", and an empty text
// gives one empty part. The parts are views into s and must not outlive it.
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

// What a registration works on. The default unit and account stand when the caller names the paths
// or no unit is installed.
struct registerRun {
  RunnerPaths paths;
  std::string unit{kRunnerUnit};
  std::string account{kRunnerUser};
};

base::Status preflightRegister(Op& op, const RunnerPaths& paths, bool force) {
  return op.Stage("preflight", [&]() -> base::Status {
    // Both checks come before .runner is touched, so a --force run against an incomplete install
    // does not cost the existing registration.
    if (auto s = checkRunnerBinary(paths.Binary); !s) return s;
    if (auto s = checkRunnerWorkDir(paths.WorkDir); !s) return s;
    const std::string runnerFile = (std::filesystem::path(paths.WorkDir) / runner::kRegistrationFile).string();
    // The work directory is the runner account's: whatever it left at the
    // name is looked at and removed itself, never what a link there names.
    auto work = base::Dir::Open(paths.WorkDir);
    if (!work) return base::Failf("core: checking .runner: {}", work.error());
    auto present = work->Stat(runner::kRegistrationFile);
    if (!present) {
      // The normal case of a first registration: nothing to remove, and --force is not needed.
      if (present.error().IsNotFound()) return base::Ok();
      return base::Failf("core: checking .runner: {}", present.error());
    }
    if (!force) {
      return base::Failf(
          "core: {} already exists — pass --force to re-register (the runner is already known to Gitea)",
          runnerFile);
    }
    // A file that vanished between the look and the removal counts as removed, since the goal is
    // only that none is there.
    if (auto s = work->Remove(runner::kRegistrationFile); !s && !s.error().IsNotFound()) {
      return base::Failf("core: removing existing .runner: {}", s.error());
    }
    op.Log("removed existing .runner (--force)");
    return base::Ok();
  });
}

base::Result<registerRun> resolveRegisterPaths(const Core& c, const base::Context& ctx,
                                               const RunnerRegisterOpts& opts) {
  registerRun r;
  // Given paths are taken as a whole and skip the inspection, so unit and account keep their
  // defaults even if the live unit says otherwise.
  if (opts.Paths) {
    r.paths = *opts.Paths;
    return r;
  }
  r.paths = c.runnerPaths();
  auto insp = c.InspectRunnerInstall(ctx);
  if (!insp) return base::Failf("core: inspecting the runner install: {}", insp.error());
  if (insp->UnitPresent) {
    // The unit overrides only what it names; an empty value leaves the configured default in
    // place.
    if (!insp->Binary.empty()) r.paths.Binary = insp->Binary;
    if (!insp->WorkDir.empty()) r.paths.WorkDir = insp->WorkDir;
    r.unit = insp->UnitName;
    r.account = runnerAccountName(&*insp);
  }
  return r;
}

// Each step returns on failure, so a later one can count on those before it. Ownership and config
// come before the start, so the service first comes up with both in their final state.
base::Result<std::string> runRegisterRunner(Op& op, const RunnerRegisterOpts& opts) {
  const Core& c = *op.core();
  auto run = resolveRegisterPaths(c, op.Ctx(), opts);
  if (!run) return run.error();
  const RunnerPaths& paths = run->paths;
  // A container install registers by a path of its own. It is recognised from the resolved paths,
  // which is why they are settled first.
  if (isDindInstall(paths)) return runRegisterRunnerDind(op, opts, paths);

  if (auto s = preflightRegister(op, paths, opts.Force); !s) return s.error();
  auto account = execRegister(op, paths, opts, run->account);
  if (!account) return account.error();
  if (auto s = ownRunnerFile(op, paths, *account); !s) return s.error();
  if (auto s = ensureRunnerConfig(op, paths, *account); !s) return s.error();
  // From here on .runner exists, so the failure texts point to systemctl or the journal rather
  // than to another registration, which would need a new token.
  if (auto s = startRunner(op, run->unit); !s) {
    return base::Failf("{} (.runner is in place; fix the cause and try `systemctl start {}`)", s.error(),
                       run->unit);
  }
  if (auto s = healthCheckRunner(op, run->unit); !s) {
    return base::Failf("{} (.runner is in place; service did not stabilise — inspect `journalctl -u {}`)",
                       s.error(), run->unit);
  }
  // Last and without a result: by now the runner is registered and stable, and a failure to enable
  // it does not change the outcome.
  enableRunner(op, run->unit);
  return fmt::format("runner registered with {} and started", opts.Instance);
}

}  // namespace

// Asks only whether the entry exists, not whether it can be executed. The advice to install is
// kept for a missing one; other errors, such as a denied permission, are passed on with their
// cause.
base::Status checkRunnerBinary(const std::string& binary) {
  auto st = base::StatEntry(binary);
  if (st) return base::Ok();
  if (st.error().IsNotFound()) {
    return base::Failf("core: no runner installed at {} — run `hovrel runner install` first", binary);
  }
  return base::Failf("core: checking the runner binary: {}", st.error());
}

// A missing directory gets no wording of its own; it reads "core: checking the runner work-dir
// <dir>: stat <dir>: no such file or directory".
base::Status checkRunnerWorkDir(const std::string& workDir) {
  if (auto st = base::StatEntry(workDir); !st) {
    return base::Failf("core: checking the runner work-dir {}: {}", workDir, st.error());
  }
  return base::Ok();
}

base::Result<runnerAccount> execRegister(Op& op, const RunnerPaths& paths, const RunnerRegisterOpts& opts,
                                         const std::string& accountName) {
  return op.Stage("register", [&]() -> base::Result<runnerAccount> {
    const Core& c = *op.core();
    RunnerRegistrar* registrar = c.deps().RunnerRegistrar.get();
    // Checked before the token is written anywhere.
    if (registrar == nullptr) return base::Failf("core: no RunnerRegistrar configured");
    auto account = lookupRunnerAccount(c, accountName);
    if (!account) return base::Failf("core: {}", account.error());
    RegisterOpts ro{.BinaryPath = paths.Binary,
                    .WorkDir = paths.WorkDir,
                    .Instance = opts.Instance,
                    .Name = opts.Name,
                    .Labels = opts.Labels,
                    .RunAs = account->RunAs()};
    // A runner of unknown version may lack --token-file; refusing it would
    // strand a single-use token, so only a known new runner gets the file.
    std::string version = detectRunnerVersion(op, paths.Binary, account->Name);
    // Filled only when a token file was written, so it also tells the clean-up below whether there
    // is one. It keeps the directory open while the runner registers.
    std::optional<base::Dir> work;
    std::string tokenName;
    // Both "2.1.0" and "2.10.3" get the file; "2.0.9" and an undetected version get the token
    // directly.
    if (!version.empty() && compareSemver(version, kTokenFileVersion) >= 0) {
      auto dir = base::Dir::Open(paths.WorkDir);
      if (!dir) {
        return base::Failf("core: writing temporary token file: {}",
                           base::Errorf("creating token file in {}: {}", paths.WorkDir, dir.error()));
      }
      auto name = writeTempTokenFile(*dir, opts.Token, *account);
      if (!name) return base::Failf("core: writing temporary token file: {}", name.error());
      ro.TokenFile = dir->PathOf(*name).string();
      tokenName = *name;
      // Moved last, because the file's name and path are still taken from dir above.
      work.emplace(std::move(*dir));
    } else {
      ro.Token = opts.Token;
    }
    // The status is kept instead of returned at once, so the token file is removed after a failure
    // too.
    base::Status s = registrar->Register(op.Ctx(), ro);
    // Removed by name in the held directory: a link the account put there
    // in the meantime goes, not what it names. A failed removal leaves a
    // spent token in a file only the runner's account could read anyway.
    if (work) (void)work->Remove(tokenName);
    if (!s) {
      // The runner's standard error may echo the token back.
      if (opts.Token.empty()) return base::Failf("core: {}", s.error());
      // The error is rebuilt from the redacted text; passing on the original would carry the token
      // along inside it.
      return base::Fail(base::Error(redact(fmt::format("core: {}", s.error()), opts.Token)));
    }
    return std::move(*account);
  });
}

base::Status ownRunnerFile(Op& op, const RunnerPaths& paths, const runnerAccount& account) {
  return op.Stage("ownership", [&]() -> base::Status {
    const std::string file = (std::filesystem::path(paths.WorkDir) / runner::kRegistrationFile).string();
    if (account.Root()) {
      if (auto s = op.core()->host().chownFileToRunner(file); !s) {
        return base::Failf("core: setting owner of {}: {}", file, s.error());
      }
    }
    auto work = base::Dir::Open(paths.WorkDir);
    // Only the mode is set, so the owner stays as it is. A directory that cannot be opened ends in
    // the same status and is reported with the same message.
    base::Status s = work ? work->ChangeFile(runner::kRegistrationFile, {.Mode = 0640})
                          : base::Status(base::Fail(work.error()));
    if (!s) return base::Failf("core: setting mode of {}: {}", file, s.error());
    return base::Ok();
  });
}

// The fallback covers three cases: no inspection at all (null), no unit present, and a unit
// without a user.
std::string runnerAccountName(const RunnerInspection* insp) {
  if (insp != nullptr && insp->UnitPresent && !insp->RunUser.empty()) return insp->RunUser;
  return std::string(kRunnerUser);
}

// Compares part by part as numbers: for "2.10.0" and "2.9.5" the second part decides, 10 over 9,
// giving 1, where comparing text would say the opposite. "2.1" equals "2.1.0", and so does
// "2.1.0-rc1", because "0-rc1" counts as 0.
int compareSemver(std::string_view a, std::string_view b) {
  auto pa = splitDots(a), pb = splitDots(b);
  for (size_t i = 0; i < 3; ++i) {
    int x = i < pa.size() ? semverPart(pa[i]) : 0;
    int y = i < pb.size() ? semverPart(pb[i]) : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// A run that failed and output without a version both give the empty text, which execRegister
// treats as unknown and not as an error.
std::string detectRunnerVersion(Op& op, const std::string& binary, const std::string& account) {
  auto r = runRunnerVersion(*op.core(), op.Ctx(), binary, account);
  if (!r.status) return "";
  return firstMatch(runnerVersionRe(), r.out).value_or("");
}

base::Result<std::string> writeTempTokenFile(const base::Dir& dir, std::string_view token,
                                             const runnerAccount& owner) {
  base::NewFileOptions opts;
  // For root no owner is set, and the file stays with the process that creates it.
  if (!owner.Root()) {
    opts.Owner = owner.Uid;
    opts.Group = owner.Gid;
  }
  for (int attempt = 0;; ++attempt) {
    // Created exclusively: nothing planted at the name is followed or reused.
    const std::string name = ".hovrel-register-token-" + randomSuffix();
    auto w = dir.WriteNewFileSteps(name, token, 0600, opts);
    if (w) return name;
    const base::WriteFailure& f = w.error();
    const std::string path = dir.PathOf(name).string();
    switch (f.step) {
      case base::WriteStep::Create:
        // Only a name that is already taken is worth another try. Attempts 0 to 99 go round again
        // and the next one reports the error, 101 tries at the most; other errors end the loop at
        // once.
        if (f.err.HasErrno(EEXIST) && attempt < 100) continue;
        return base::Failf("creating token file in {}: {}", dir.Path().string(), f.err);
      case base::WriteStep::Own: return base::Failf("setting owner of {}: {}", path, f.err);
      case base::WriteStep::Mode: return base::Failf("setting mode of {}: {}", path, f.err);
      case base::WriteStep::Write:
      case base::WriteStep::Sync: return base::Failf("writing {}: {}", path, f.err);
      case base::WriteStep::Close:
      case base::WriteStep::Rename:
      // Leaves the switch, not the loop, and so reaches the "closing" message below.
      case base::WriteStep::SyncDir: break;
    }
    return base::Failf("closing {}: {}", path, f.err);
  }
}

std::string redact(std::string msg, std::string_view secret) {
  // find() matches an empty text at every position, so without this the marker would be inserted
  // over and over.
  if (secret.empty()) return msg;
  size_t at = 0;
  while ((at = msg.find(secret, at)) != std::string::npos) {
    msg.replace(at, secret.size(), "[redacted]");
    // Goes on behind the inserted marker. A secret such as "red" occurs in "[redacted]" itself and
    // would otherwise be found there again without end.
    at += std::string_view("[redacted]").size();
  }
  return msg;
}

// Does not ask whether the unit is running; that is the caller's decision, as in a reconfigure,
// which stops only an active one.
base::Status stopRunner(Op& op, const std::string& unit) {
  return op.Stage("stop", [&]() -> base::Status {
    if (auto s = op.core()->deps().Units->Stop(op.Ctx(), unit); !s) {
      return base::Failf("core: stopping runner: {}", s.error());
    }
    return base::Ok();
  });
}

base::Status swapRunnerBinary(Op& op, HeldBinary& binary) {
  return op.Stage("swap", [&]() -> base::Status {
    // A cancel that came after the check before the stop must still leave
    // the executable untouched.
    return placeHeldBinary(op.Ctx(), binary, "core: setting the runner binary mode",
                           "core: swapping the runner binary");
  });
}

// Reports the bare cause. What the operator can do next depends on the operation, so the callers
// append it.
base::Status startRunner(Op& op, const std::string& unit) {
  return op.Stage("start", [&]() -> base::Status {
    if (auto s = op.core()->deps().Units->Start(op.Ctx(), unit); !s) {
      return base::Failf("core: starting runner: {}", s.error());
    }
    return base::Ok();
  });
}

// A start that succeeded does not show that the service stays up, so the prober has the last word.
// Without a prober the stage fails rather than passing unchecked.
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

// On failure the "enable" stage stays without a StageDone, and the warning takes the place of an
// error; with no return value, callers cannot fail on it.
void enableRunner(Op& op, const std::string& unit) {
  auto s = op.Stage("enable", [&] { return op.core()->deps().Units->Enable(op.Ctx(), unit); });
  if (!s) {
    op.Warn(fmt::format(
        "could not enable {} for boot ({}) — the runner is running now but will not start automatically "
        "after a reboot; enable it manually with `systemctl enable {}`",
        unit, s.error(), unit));
  }
}

// The options move into the closure, so the operation does not depend on the caller's copy.
// shared_from_this() gives it a share in the core and requires that the core is already held by a
// shared_ptr.
base::Result<EventQueue> Core::RegisterRunner(const base::Context& ctx, RunnerRegisterOpts opts) const {
  return Start(shared_from_this(), ctx, {.capacity = kQueueCapacity, .lock = LockRule::First},
               [opts = std::move(opts)](Op& op) { return runRegisterRunner(op, opts); });
}

}  // namespace hovrel::core
