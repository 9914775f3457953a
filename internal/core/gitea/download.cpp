#include "internal/core/gitea/download.hpp"

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "internal/core/core.hpp"
#include "internal/core/operation.hpp"
#include "internal/download/companions.hpp"
#include "internal/download/fetcher.hpp"
#include "internal/gitea/client.hpp"
#include "internal/gitea/keyprovider.hpp"

namespace hovrel::core {

base::Result<gitea::Version> resolveVersion(Op& op, const InstallOpts& opts) {
  return op.Stage("resolve version", [&]() -> base::Result<gitea::Version> {
    gitea::Version v = opts.Version;
    if (v.empty()) {
      auto latest = op.core()->deps().Releases->LatestVersion(op.Ctx());
      if (!latest) return base::Failf("core: resolving the latest version: {}", latest.error());
      v = *latest;
    }
    op.Log("installing Gitea " + v);
    return v;
  });
}

namespace {

// Takes back the directories the download made (listed shallowest first),
// deepest first, as far as each is still empty: whatever someone else put
// there meanwhile stays, and so do the directories holding it.
void removeMade(const std::vector<std::filesystem::path>& made) {
  for (auto d = made.rbegin(); d != made.rend(); ++d) {
    if (::rmdir(d->c_str()) != 0) return;
  }
}

}  // namespace

base::Status downloadBinary(Op& op, const Paths& paths, const gitea::Version& version, HeldBinary& verified) {
  return op.Stage("download", [&]() -> base::Status {
    const Core& c = *op.core();
    auto arch = gitea::HostArch();
    if (!arch) return base::Failf("core: {}", arch.error());
    auto asset = c.deps().Releases->Asset(version, *arch);
    if (!asset) return base::Failf("core: building asset URLs: {}", asset.error());

    // Without the checksum and the signature there is nothing to check the
    // executable against. They are fetched beside it rather than before it,
    // so that their round trips cost nothing, yet they keep their place:
    // nothing of the executable's download shows before they are in, a
    // failure of theirs ends the stage with their own error, and the stage
    // ended before they were in leaves no directory made meanwhile.
    download::Companions companions(
        *c.deps().Fetcher, op.Ctx(),
        {.ChecksumURL = asset->ChecksumURL,
         .SignatureURL = asset->SignatureURL,
         .LoadKeys = [&c](const base::Context& ctx) { return c.deps().Keys->VerificationKeys(ctx); }});
    const std::filesystem::path dir = std::filesystem::path(paths.Binary).parent_path();
    std::vector<std::filesystem::path> made;
    auto companionFailure = [&]() -> std::optional<base::Error> {
      auto failed = companions.Wait();
      if (!companions.Arrived()) removeMade(made);
      if (!failed) return std::nullopt;
      switch (failed->step) {
        case download::Companions::Step::FetchChecksum:
          return base::Errorf("core: fetching the checksum: {}", failed->error);
        case download::Companions::Step::ParseChecksum:
          return base::Errorf("core: {}", failed->error);
        case download::Companions::Step::FetchSignature:
          return base::Errorf("core: fetching the signature: {}", failed->error);
      }
      return std::nullopt;
    };

    // The directory is held from here on: the download is made, checked
    // and renamed into place by its descriptor, never by its name.
    base::Status held = holdBinaryDir(paths.Binary, verified, &made);
    if (!held) held = base::Failf("core: creating {}: {}", dir.string(), held.error());
    if (held) held = refuseSharedBinaryDir(verified);
    if (!held) {
      if (auto failed = companionFailure()) return base::Fail(*failed);
      return held;
    }

    download::FetchOpts fo{
        .OnProgress = [&op](int64_t done, int64_t total) { op.SendProgress("download", done, total); },
        .OnRetry =
            [&op](int attempt, int maximum, int64_t offset) {
              op.Log(fmt::format("retrying (attempt {}/{}) from byte {}…", attempt, maximum, offset),
                     Level::Warn);
            },
    };
    companions.Attach(fo);
    auto fetched = fetchStagedBinary(*c.deps().Fetcher, companions.TransferContext(), asset->BinaryURL, std::move(fo),
                                     verified);
    if (auto failed = companionFailure()) return base::Fail(*failed);
    if (!fetched) return base::Failf("core: downloading Gitea: {}", fetched.error());
    return base::Ok();
  });
}

}  // namespace hovrel::core
