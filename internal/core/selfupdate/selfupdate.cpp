// The console's own update: resolve a release on the distribution host,
// download it beside the running executable against the digest its checksum
// list gives, keep a copy of the running executable in the state directory,
// record where the copy lies, swap, and prove that the new executable starts;
// a failed proof puts the copy back. The rollback puts the recorded copy back
// on request, once it has matched the checksum kept beside it and started.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "internal/base/gotext.hpp"
#include "internal/base/tree.hpp"
#include "internal/core/core.hpp"
#include "internal/core/operation.hpp"
#include "internal/core/stagedbinary.hpp"
#include "internal/core/selfupdate/binary.hpp"
#include "internal/core/selfupdate/record.hpp"
#include "internal/core/selfupdate/savedcopy.hpp"
#include "internal/dlhost/client.hpp"
#include "internal/download/fetcher.hpp"
#include "internal/download/small.hpp"
#include "internal/state/store.hpp"
#include "internal/version/version.hpp"

namespace hovrel::core {
namespace {

// The downloaded file belongs to the run until it is renamed away; whatever
// way the run ends, nothing "hovrel-download-*" stays beside the executable.
struct ownedDownload {
  std::string path;
  ~ownedDownload() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// What an update has changed so far, for its one undo. The order is fixed:
// the executable first; only once it is back are the saved copy and the
// record naming it dropped, since while the executable cannot be put back
// they are the operator's way back.
struct updateRun {
  std::string executable;
  std::filesystem::path snapshotDir;
  bool backupsDirNew = false;  // the snapshot made "backups" as well
  std::string savedPath;
  bool swapped = false;
  bool recorded = false;
  // The record before this run; none when it could not be read, so that
  // it cannot be put back and the copy it would name stays.
  std::optional<std::optional<std::string>> previousRecord;
};

void undoUpdate(Rollback& rb, const state::Store& store, const updateRun& run) {
  if (run.swapped) {
    auto restored = restoreBinary(run.savedPath, run.executable);
    rb.Step("restoring the previous binary", restored);
    // The swap came after the record, which names the saved copy: the
    // operator's way back while the executable cannot be put back.
    if (!restored) return;
  }
  if (run.recorded) {
    if (!run.previousRecord) return;
    auto put = putBackSelfUpdateRecord(store, *run.previousRecord);
    rb.Step("putting back the rollback record", put);
    if (!put) return;
  }
  rb.Step("removing the saved copy", base::RemoveAll(run.snapshotDir));
  // Only an empty "backups" goes: rmdir refuses any other.
  if (run.backupsDirNew) (void)::rmdir(run.snapshotDir.parent_path().c_str());
}

std::shared_ptr<SelfUpdateSource> sourceFor(const Core& c, const SelfUpdateOpts& opts) {
  if (opts.DLHost.empty()) return c.deps().SelfUpdateSource;
  // A download of many megabytes must not run into the API client's time-out;
  // the downloader's stall timer bounds it instead.
  return dlhost::NewClientWithBaseURL(std::make_shared<base::HttpClient>(), dlhost::ResolveBaseURL(opts.DLHost));
}

base::Result<std::string> selfUpdateChecksum(Op& op, const ports::SelfUpdateAsset& asset) {
  auto body = download::FetchSmall(*op.core()->deps().Fetcher, op.Ctx(), asset.ChecksumURL);
  if (!body) return base::Failf("core: fetching checksums.txt: {}", body.error());
  auto digest = checksumFor(*body, asset.ChecksumName);
  if (!digest) return base::Failf("core: {}", digest.error());
  return *digest;
}

base::Result<std::string> downloadRelease(Op& op, const ports::SelfUpdateAsset& asset, const std::string& digest,
                                          const std::string& executable) {
  download::FetchOpts fo{
      .DestDir = std::filesystem::path(executable).parent_path().string(),
      .SHA256 = digest,
      .Signature = {},
      .PublicKeys = {},
      .OnProgress = [&op](int64_t done, int64_t total) { op.SendProgress("download", done, total); },
      .OnRetry =
          [&op](int attempt, int maximum, int64_t offset) {
            op.Log(fmt::format("retrying (attempt {}/{}) from byte {}…", attempt, maximum, offset), Level::Warn);
          },
  };
  auto tmp = op.core()->deps().Fetcher->Fetch(op.Ctx(), asset.BinaryURL, fo);
  if (!tmp) return base::Failf("core: downloading the new binary: {}", tmp.error());
  return *tmp;
}

// hovrel puts its new executable, or its saved copy, beside the running one
// and then runs it as root: where another account can write that directory,
// it could swap the file in between, and root would run what it wrote.
base::Status refuseSharedSelfDir(const std::string& executable) {
  HeldBinary held;
  if (auto s = holdBinaryDir(executable, held); !s) return base::Failf("core: {}", s.error());
  return refuseSharedBinaryDir(held);
}

base::Result<std::string> runSelfUpdate(Op& op, const SelfUpdateOpts& opts) {
  const Core& c = *op.core();
  const std::string current(version::ProgramVersion());

  auto executable = c.host().selfBinaryPath();
  if (!executable) return base::Failf("core: locating the running binary: {}", executable.error());
  const std::string arch = dlhost::CurrentArch();
  if (arch.empty()) return base::Failf("core: self-update unsupported on this architecture");
  auto source = sourceFor(c, opts);

  auto asset = op.UntimedStage("resolve-version", [&]() -> base::Result<ports::SelfUpdateAsset> {
    auto a = source->Resolve(op.Ctx(), opts.Version, arch);
    if (!a) return base::Failf("core: resolving the release: {}", a.error());
    return *a;
  });
  if (!asset) return asset.error();
  // Versions compare only for equality: an older release named with --to
  // is installed like a newer one.
  if (asset->Version == current) return fmt::format("already on {} — nothing to do", current);
  if (opts.DryRun) {
    op.Log(fmt::format("update available: {} → {} (run without --dry-run to apply)", current, asset->Version));
    return fmt::format("{} available", asset->Version);
  }

  if (auto s = refuseSharedSelfDir(*executable); !s) return s.error();
  auto digest = selfUpdateChecksum(op, *asset);
  if (!digest) return digest.error();
  ownedDownload download;
  auto fetched = op.UntimedStage("download", [&]() -> base::Status {
    auto tmp = downloadRelease(op, *asset, *digest, *executable);
    if (!tmp) return base::Fail(tmp.error());
    download.path = *tmp;
    return base::Ok();
  });
  if (!fetched) return fetched.error();

  auto run = std::make_shared<updateRun>();
  run->executable = *executable;
  struct stat st {};
  run->backupsDirNew = ::stat((c.store()->BaseDir() / "backups").c_str(), &st) != 0;
  auto snap = c.store()->Snapshot();
  if (!snap) return base::Failf("core: creating a snapshot: {}", snap.error());
  run->snapshotDir = snap->Dir();
  op.OnRollback([store = c.store(), run](Rollback& rb) { undoUpdate(rb, *store, *run); });
  auto saved = snap->Save(*executable);
  if (!saved) return base::Failf("core: snapshotting the current binary: {}", saved.error());
  run->savedPath = saved->string();
  if (auto s = keepSavedCopy(*saved, c.store()->BaseDir()); !s) {
    return base::Failf("core: snapshotting the current binary: {}", s.error());
  }

  // The record goes before the swap: an update that cannot say where the
  // old executable lies must not happen, or a later rollback would install
  // the copy of the update before it. A crash between the two leaves a
  // record naming a copy of the executable still in place, which a rollback
  // merely reinstalls.
  if (auto previous = readSelfUpdateRecord(*c.store()); previous) run->previousRecord = std::move(*previous);
  if (auto s = recordSelfUpdateBackup(*c.store(), run->savedPath); !s) {
    // A write that failed after its rename (syncing the directory) has
    // changed the record all the same, and its undo must put it back.
    auto now = readSelfUpdateRecord(*c.store());
    run->recorded = now && *now && base::TrimSpace(**now) == run->savedPath;
    return s.error();
  }
  run->recorded = true;

  auto swap = swapBinary(download.path, *executable, run->swapped);
  if (run->swapped) {
    download.path.clear();
    op.SetRollbackHeading("self-update failed — rolling back to the previous binary");
  }
  if (!swap) return base::Failf("core: swapping in the new binary: {}", swap.error());

  auto verified = op.UntimedStage("verify", [&]() -> base::Status {
    if (auto s = c.host().selfVerify(op.Ctx(), *executable, asset->Version); !s) {
      return base::Failf("core: the new binary failed verification: {}", s.error());
    }
    return base::Ok();
  });
  if (!verified) return verified.error();
  return fmt::format("hovrel updated {} → {}", current, asset->Version);
}

base::Result<std::string> runRollbackSelfUpdate(Op& op) {
  const Core& c = *op.core();
  auto executable = c.host().selfBinaryPath();
  if (!executable) return base::Failf("core: locating the running binary: {}", executable.error());
  auto saved = readSelfUpdateBackup(*c.store());
  if (!saved) return saved.error();
  if (auto s = refuseSharedSelfDir(*executable); !s) return s.error();

  // The copy takes the executable's name only once it has matched its
  // checksum and started: until then the running binary stays, so there is
  // no replacement to undo whatever fails.
  auto staged = op.UntimedStage("restore", [&]() -> base::Result<StagedBinary> {
    auto content = readSnapshot(*saved);
    if (!content) return base::Failf("core: restoring the previous binary: {}", content.error());
    if (auto s = checkSavedCopy(*saved, *content); !s) return base::Fail(s.error());
    auto st = StagedBinary::Write(*content, *executable);
    if (!st) return base::Failf("core: restoring the previous binary: {}", st.error());
    return std::move(*st);
  });
  if (!staged) return staged.error();
  auto verified = op.UntimedStage("verify", [&]() -> base::Status {
    if (auto s = c.host().selfVerify(op.Ctx(), staged->Path(), ""); !s) {
      return base::Failf("core: the restored binary failed verification: {}", s.error());
    }
    return base::Ok();
  });
  if (!verified) return verified.error();
  if (auto s = staged->Install(); !s) return base::Failf("core: restoring the previous binary: {}", s.error());
  return std::string("rolled back to the previous hovrel binary");
}

}  // namespace

base::Result<EventQueue> Core::SelfUpdate(const base::Context& ctx, SelfUpdateOpts opts) const {
  return Start(shared_from_this(), ctx, {.capacity = kQueueCapacity, .lock = LockRule::First},
               [opts = std::move(opts)](Op& op) { return runSelfUpdate(op, opts); });
}

base::Result<EventQueue> Core::RollbackSelfUpdate(const base::Context& ctx) const {
  return Start(shared_from_this(), ctx, {.capacity = kQueueCapacity, .lock = LockRule::First},
               [](Op& op) { return runRollbackSelfUpdate(op); });
}

}  // namespace hovrel::core
