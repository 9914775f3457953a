/*
 * Works out what runner install a host already has, from its unit, its executable and its
 * registration file. InspectRunnerInstall fills one RunnerInspection with defaults and passes it
 * through three steps whose order matters: the unit step may replace the work directory, account
 * and executable that the other two then look at. Most trouble along the way becomes a note in the
 * record, so a partly readable host still gives a usable answer. inspectForRunnerInstall runs this
 * as the first look of an install and points the caller's paths at the live one.
 */
#include "internal/core/runner/inspect.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "internal/base/dir.hpp"
#include "internal/base/gotext.hpp"
#include "internal/core/capabilities.hpp"
#include "internal/core/gitea/unitview.hpp"
#include "internal/core/core.hpp"
#include "internal/core/operation.hpp"
#include "internal/core/runas.hpp"
#include "internal/core/runner/dindpatterns.hpp"
#include "internal/core/runner/register.hpp"
#include "internal/core/versionpatterns.hpp"
#include "internal/runner/registration.hpp"
#include "internal/runner/unit.hpp"

namespace hovrel::core {
namespace {

// Bounds the run of an executable found on the host, so one that hangs on --version costs five
// seconds and a note instead of blocking the inspection.
constexpr auto kVersionTimeout = std::chrono::seconds(5);
constexpr service::Scope kSystem = service::Scope::System;

// Splits on runs of whitespace and knows nothing of quotes: "a  b\n" gives "a" and "b", and a
// quoted argument with a space in it gives two words.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  auto space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; };
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !space(s[i])) ++i;
    // Trailing whitespace leaves start at the end of the text. Without this check an empty last
    // word would be added, and dindUnitOurs would take it for the image.
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// Absent facts are treated in two ways. Work directory, account and executable keep what insp
// already holds, while DOCKER_HOST, home and config path are overwritten even with nothing, so the
// record does not claim a setting the unit lacks.
void applyRunnerFacts(RunnerInspection& insp, const unitFacts& f) {
  if (!f.WorkingDirectory.empty()) insp.WorkDir = f.WorkingDirectory;
  if (!f.User.empty()) insp.RunUser = f.User;
  insp.DockerHost = f.DockerHost;
  // Relies on RunUser having been updated above: a unit with User=ci and no group yields the group
  // "ci", not that of the default account.
  insp.Group = f.Group.empty() ? insp.RunUser : f.Group;
  insp.Home = f.Home;
  insp.ConfigPath = f.ConfigPath;
  if (!f.Binary.empty()) insp.Binary = f.Binary;
}

}  // namespace

// Looks under both names before choosing. An error other than not-found is returned at once, since
// an unreadable unit cannot be counted as absent and the other one might then wrongly pass for the
// only install.
base::Result<runnerUnit> readRunnerUnit(const Core& c) {
  const std::string canonical(kRunnerUnit), legacy(kLegacyRunnerUnit);
  auto first = readUnit(c, canonical, kSystem);
  if (!first && !first.error().IsNotFound()) return first.error();
  auto second = readUnit(c, legacy, kSystem);
  if (!second && !second.error().IsNotFound()) return second.error();
  if (first && second) {
    // Built from the sentinel so that inspectRunnerUnit can tell this case from an ordinary read
    // error: this one stops the inspection, the others become a note.
    return base::Fail(base::Error::FromSentinel(errBothRunnerUnits).Wrap(fmt::format(
        "{} ({} and {} both exist) — hovrel cannot tell which is the live install; remove or "
        "rename one by hand before continuing",
        errBothRunnerUnits.text, canonical, legacy)));
  }
  if (first) return runnerUnit{std::move(*first), canonical, false};
  if (second) return runnerUnit{std::move(*second), legacy, true};
  // Neither unit exists. That is no error; callers recognise it by the missing Content.
  return runnerUnit{};
}

// Tells whether the file is our rendering by taking its variable parts out of ExecStart, rendering
// a unit from them and comparing the whole text. An edit anywhere else makes the two differ; only
// whitespace at the ends is ignored. A part that is not found goes in empty, and a rendering that
// fails counts as not ours.
bool dindUnitOurs(std::string_view live, const unitFacts& facts) {
  auto args = words(facts.ExecStart);
  // Guards args.back() below, which must not be called on an empty list.
  if (args.empty()) return false;
  runner::DindUnitParams p{
      .Image = args.back(),
      .ContainerName = firstMatch(dindNameRe(), facts.ExecStart).value_or(""),
      .EnvFile = firstMatch(dindEnvFileRe(), facts.ExecStart).value_or(""),
      .DataVolume = firstMatch(dindDataVolumeRe(), facts.ExecStart).value_or(""),
  };
  auto rendered = runner::RenderDindUnit(p);
  return rendered && base::TrimSpace(*rendered) == base::TrimSpace(live);
}

base::Result<std::string> renderRunnerUnitFor(const RunnerInspection& insp) {
  return runner::RenderUnit({.User = insp.RunUser,
                             .Group = insp.Group,
                             .Home = insp.Home,
                             .WorkingDirectory = insp.WorkDir,
                             .BinaryPath = insp.Binary,
                             .DockerHost = insp.DockerHost,
                             .ConfigPath = insp.ConfigPath,
                             .LogDir = ""});
}

base::Status inspectRunnerUnit(const Core& c, const base::Context& ctx, RunnerInspection& insp) {
  auto found = readRunnerUnit(c);
  if (!found) {
    if (found.error().Is(errBothRunnerUnits)) return found.error();
    // UnitPresent is not set on this path, so the later steps go on with the default paths and
    // account.
    insp.Notes.push_back(fmt::format("runner unit: {}", found.error()));
    return base::Ok();
  }
  if (!found->Content) return base::Ok();
  const std::string& text = *found->Content;
  insp.UnitPresent = true;
  insp.UnitName = found->Name;
  insp.Legacy = found->Legacy;

  if (auto active = c.deps().Units->IsActive(ctx, insp.UnitName)) {
    insp.Active = *active;
  } else {
    insp.Notes.push_back(fmt::format("runner unit active: {}", active.error()));
  }

  const unitView view = readUnitView(c, ctx, insp.UnitName, text);
  insp.UnitDropInChanges = view.DropInChanges;
  // Whether this system wrote the file is a question about the file alone;
  // everything the operations act on is what systemd runs.
  RunnerInspection file = insp;
  // The copy is taken before either set of facts is applied, because facts a unit leaves out keep
  // the earlier value and a drop-in's would leak into the comparison. If a drop-in changes the
  // user to ci, file still renders with the user of the unit file and can match, while
  // insp.RunUser becomes ci.
  applyRunnerFacts(file, view.File);
  applyRunnerFacts(insp, view.Runs);

  if (view.Runs.Command.empty() || view.Runs.ExecStart.find("docker run") == std::string::npos) {
    // Compared with the systemd rendering whatever the init system: only
    // systemd units can be read back.
    auto rendered = renderRunnerUnitFor(file);
    insp.UnitOurs = rendered && base::TrimSpace(*rendered) == base::TrimSpace(text);
    // Replaces the path applyRunnerFacts took over with the resolved one, which
    // inspectRunnerBinary will later execute. A path that cannot be settled therefore ends the
    // inspection instead of becoming a note.
    auto binary = unitExecutable(insp.UnitName, view.Runs);
    if (!binary) return binary.error();
    insp.Binary = *binary;
  } else {
    insp.Dind = true;
    // There is no runner executable on the host in this mode. The empty path makes
    // inspectRunnerBinary return at once instead of examining the default one.
    insp.Binary.clear();
    insp.UnitOurs = dindUnitOurs(text, view.File);
  }
  return base::Ok();
}

// Chooses the account first; if that fails, the executable is not started and the error comes back
// in the status with empty output. The time limit covers only the run itself.
CmdOutput runRunnerVersion(const Core& c, const base::Context& ctx, const std::string& binary,
                           const std::string& account) {
  auto runAs = executableRunAs(c, binary, account, RootAccount::RunsAsRoot);
  if (!runAs) return {"", runAs.error()};
  auto [runCtx, cancel] = base::WithTimeout(ctx, kVersionTimeout);
  auto r = c.host().runBinary(runCtx, binary, {"--version"}, *runAs);
  cancel();
  return r;
}

void inspectRunnerBinary(const Core& c, const base::Context& ctx, RunnerInspection& insp) {
  if (insp.Binary.empty()) return;
  // The unit names the executable, which may sit where its account can
  // write: it is looked up through the held-directory layer.
  auto st = base::StatEntry(insp.Binary);
  if (!st) {
    if (st.error().IsNotFound()) return;
    insp.Notes.push_back(fmt::format("runner binary: {}", st.error()));
    return;
  }
  // One execute bit of the three is enough: 0750 & 0111 leaves 0110 and passes, 0644 & 0111 leaves
  // 0 and is noted.
  if (S_ISDIR(st->st_mode) || (st->st_mode & 0111) == 0) {
    insp.Notes.push_back(fmt::format("runner binary: {} exists but is not executable", insp.Binary));
    return;
  }
  // Set before the version is asked for, so an executable that fails or prints something unknown
  // still counts as present, only with an empty BinaryVersion.
  insp.BinaryPresent = true;

  auto r = runRunnerVersion(c, ctx, insp.Binary, insp.RunUser);
  if (!r.status) {
    insp.Notes.push_back(fmt::format("runner binary version: {}", r.status.error()));
    return;
  }
  if (auto v = firstMatch(runnerVersionRe(), r.out)) {
    insp.BinaryVersion = *v;
  } else {
    insp.Notes.push_back(fmt::format("runner binary version: unrecognised --version output {}",
                                     base::Quote(firstLine(r.out))));
  }
}

void inspectRunnerRegistration(const Core& c, const base::Context& ctx, RunnerInspection& insp) {
  std::string file = (std::filesystem::path(insp.WorkDir) / ".runner").string();
  if (insp.Dind) {
    const std::string unit = insp.UnitName.empty() ? std::string(kRunnerUnit) : insp.UnitName;
    // The unit is read again because the record does not keep ExecStart, which names the env file.
    // If the unit or the env file's name cannot be found, the runner stays unregistered without a
    // note.
    auto text = readUnit(c, unit, kSystem);
    if (!text) return;
    auto envFile = firstMatch(dindEnvFileRe(), readUnitView(c, ctx, unit, *text).Runs.ExecStart);
    if (!envFile) return;
    file = *envFile;
  }
  auto st = base::StatEntry(file);
  if (!st) {
    if (st.error().IsNotFound()) return;
    insp.Notes.push_back(fmt::format("runner registration: {}", st.error()));
    return;
  }
  // An empty file does not count as a registration.
  insp.Registered = st->st_size > 0;
  // The env file of a container holds no runner record, so its mode and UUID are not looked up and
  // RunnerFilePath stays unset.
  if (insp.Dind) return;
  insp.RunnerFilePath = file;
  insp.RunnerFileMode = st->st_mode & 0777;
  auto uuid = runner::ReadUUID(insp.WorkDir);
  if (!uuid) {
    if (uuid.error().IsNotFound()) return;
    insp.Notes.push_back(fmt::format("runner file: {}", uuid.error()));
    return;
  }
  insp.UUID = *uuid;
}

base::Result<RunnerInspection> Core::InspectRunnerInstall(const base::Context& ctx) const {
  RunnerInspection insp;
  // These defaults have to be in place first, since the unit step replaces them only where the
  // unit says something else.
  insp.WorkDir = runnerPaths().WorkDir;
  insp.Binary = runnerPaths().Binary;
  insp.RunUser = std::string(kRunnerUser);
  // Only two units, or a unit whose executable depends on who resolves it,
  // stop the look: the record would hold nothing but the defaults, so the
  // error comes alone.
  if (auto s = inspectRunnerUnit(*this, ctx, insp); !s) return s.error();
  inspectRunnerBinary(*this, ctx, insp);
  inspectRunnerRegistration(*this, ctx, insp);
  if (insp.UnitPresent && !insp.UnitOurs) {
    insp.PreserveReasons.push_back(fmt::format(
        "the {} unit was not written by this hovrel (hand-written or modified) — it will be "
        "preserved, not rewritten",
        insp.UnitName));
  }
  return insp;
}

// Without an install, or on an error, the result goes back as it is and paths stays untouched.
// Otherwise the live install decides where the upgrade works.
base::Result<RunnerInspection> inspectForRunnerInstall(Op& op, const RunnerInstallOpts& opts,
                                                       RunnerPaths& paths) {
  return op.Stage("inspect", [&]() -> base::Result<RunnerInspection> {
    auto insp = op.core()->InspectRunnerInstall(op.Ctx());
    if (!insp || !insp->Installed()) return insp;
    // A known version wins over the other labels: "2.1.0" is logged as "v2.1.0".
    std::string what = !insp->BinaryVersion.empty() ? "v" + insp->BinaryVersion
                       : insp->Dind                 ? "dind-rootless container"
                                                    : "unknown version";
    op.Log(fmt::format(
        "detected an existing runner install ({}; work dir {}) — switching to in-place upgrade "
        "semantics",
        what, insp->WorkDir));
    for (const auto& reason : insp->PreserveReasons) op.Log("note: " + reason);
    if (insp->Legacy) {
      op.Log(std::string(kLegacyUnitNote));
    }
    if (opts.Paths && opts.Paths->WorkDir != insp->WorkDir) {
      return base::Failf(
          "core: --data-dir {} contradicts the live runner install's work directory {} — an "
          "upgrade never moves data; re-run without --data-dir",
          opts.Paths->WorkDir, insp->WorkDir);
    }
    // Only a unit proves where the live install runs. In the container mode Binary is empty, so
    // the caller's executable path is kept and only the work directory can change.
    if (insp->UnitPresent) {
      if (!insp->Binary.empty()) paths.Binary = insp->Binary;
      if (!insp->WorkDir.empty()) paths.WorkDir = insp->WorkDir;
    }
    return insp;
  });
}

}  // namespace hovrel::core
