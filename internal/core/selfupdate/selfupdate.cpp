// The console's own update: resolve a release on the distribution host,
// download it beside the running executable against the digest its checksum
// list gives, keep a copy of the running executable in the state directory,
// swap, record where the copy lies, and prove that the new executable starts;
// a failed proof puts the copy back. The rollback puts the recorded copy back
// on request, once it has matched the checksum kept beside it and started.

#include <unistd.h>

#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "internal/core/core.hpp"
#include "internal/core/operation.hpp"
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

// The stages of both operations report no duration.
template <class F>
auto zeroStage(Op& op, std::string_view name, F&& fn) -> std::invoke_result_t<F> {
  op.Send(StageStarted{std::string(name)});
  auto r = std::forward<F>(fn)();
  if (r) op.Send(StageDone{std::string(name), std::chrono::nanoseconds(0)});
  return r;
}

// The downloaded file belongs to the run until it is renamed away; whatever
// way the run ends, nothing "hovrel-download-*" stays beside the executable.
struct ownedDownload {
  std::string path;
  ~ownedDownload() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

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

base::Result<std::string> runSelfUpdate(Op& op, const SelfUpdateOpts& opts) {
  const Core& c = *op.core();
  const std::string current(version::ProgramVersion());

  auto executable = c.host().selfBinaryPath();
  if (!executable) return base::Failf("core: locating the running binary: {}", executable.error());
  const std::string arch = dlhost::CurrentArch();
  if (arch.empty()) return base::Failf("core: self-update unsupported on this architecture");
  auto source = sourceFor(c, opts);

  auto asset = zeroStage(op, "resolve-version", [&]() -> base::Result<ports::SelfUpdateAsset> {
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

  auto digest = selfUpdateChecksum(op, *asset);
  if (!digest) return digest.error();
  ownedDownload download;
  auto fetched = zeroStage(op, "download", [&] { return downloadRelease(op, *asset, *digest, *executable); });
  if (!fetched) return fetched.error();
  download.path = *fetched;

  auto snap = c.store()->Snapshot();
  if (!snap) return base::Failf("core: creating a snapshot: {}", snap.error());
  auto saved = snap->Save(*executable);
  if (!saved) return base::Failf("core: snapshotting the current binary: {}", saved.error());
  if (auto s = keepSavedCopy(*saved, c.store()->BaseDir()); !s) {
    return base::Failf("core: snapshotting the current binary: {}", s.error());
  }

  bool swapped = false;
  auto swap = swapBinary(download.path, *executable, swapped);
  if (swapped) {
    download.path.clear();
    op.SetRollbackHeading("self-update failed — rolling back to the previous binary");
    op.OnRollback([savedPath = saved->string(), exe = *executable](Rollback& rb) {
      rb.Step("restoring the previous binary", restoreBinary(savedPath, exe));
    });
  }
  if (!swap) return base::Failf("core: swapping in the new binary: {}", swap.error());

  if (auto s = recordSelfUpdateBackup(*c.store(), saved->string()); !s) {
    op.Warn("could not record the rollback point: " + s.error().Message());
  }

  auto verified = zeroStage(op, "verify", [&]() -> base::Status {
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

  // The copy takes the executable's name only once it has matched its
  // checksum and started: until then the running binary stays, so there is
  // no replacement to undo whatever fails.
  auto staged = zeroStage(op, "restore", [&]() -> base::Result<StagedBinary> {
    auto content = readSnapshot(*saved);
    if (!content) return base::Failf("core: restoring the previous binary: {}", content.error());
    if (auto s = checkSavedCopy(*saved, *content); !s) return base::Fail(s.error());
    auto st = StagedBinary::Write(*content, *executable);
    if (!st) return base::Failf("core: restoring the previous binary: {}", st.error());
    return std::move(*st);
  });
  if (!staged) return staged.error();
  auto verified = zeroStage(op, "verify", [&]() -> base::Status {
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
