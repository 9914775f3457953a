#include "internal/core/gitea/download.hpp"

#include <filesystem>
#include <system_error>

#include "internal/base/atomicfile.hpp"
#include "internal/core/core.hpp"
#include "internal/core/operation.hpp"
#include "internal/download/fetcher.hpp"
#include "internal/download/small.hpp"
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

base::Result<std::string> downloadBinary(Op& op, const Paths& paths, const gitea::Version& version) {
  return op.Stage("download", [&]() -> base::Result<std::string> {
    const Core& c = *op.core();
    auto arch = gitea::HostArch();
    if (!arch) return base::Failf("core: {}", arch.error());
    auto asset = c.deps().Releases->Asset(version, *arch);
    if (!asset) return base::Failf("core: building asset URLs: {}", asset.error());

    // Checksum and signature first: without both there is nothing to check
    // the executable against, and it is not worth downloading.
    auto sumFile = download::FetchSmall(*c.deps().Fetcher, op.Ctx(), asset->ChecksumURL);
    if (!sumFile) return base::Failf("core: fetching the checksum: {}", sumFile.error());
    auto digest = download::ParseSHA256(*sumFile);
    if (!digest) return base::Failf("core: {}", digest.error());
    auto signature = download::FetchSmall(*c.deps().Fetcher, op.Ctx(), asset->SignatureURL);
    if (!signature) return base::Failf("core: fetching the signature: {}", signature.error());

    const std::filesystem::path dir = std::filesystem::path(paths.Binary).parent_path();
    if (auto st = base::MkdirAll(dir, 0755); !st) {
      return base::Failf("core: creating {}: {}", dir.string(), st.error());
    }

    download::FetchOpts fo{
        .DestDir = dir.string(),
        .SHA256 = *digest,
        .Signature = *signature,
        .PublicKeys = c.deps().Keys->VerificationKeys(op.Ctx()),
        .OnProgress = [&op](int64_t done, int64_t total) { op.SendProgress("download", done, total); },
        .OnRetry =
            [&op](int attempt, int maximum, int64_t offset) {
              op.Log(fmt::format("retrying (attempt {}/{}) from byte {}…", attempt, maximum, offset),
                     Level::Warn);
            },
    };
    auto tmp = c.deps().Fetcher->Fetch(op.Ctx(), asset->BinaryURL, fo);
    if (!tmp) return base::Failf("core: downloading Gitea: {}", tmp.error());
    return *tmp;
  });
}

}  // namespace hovrel::core
