/*
 * Settles which Gitea version to install and downloads its executable to a temporary file, whose
 * path is handed back. downloadBinary needs a concrete version, which resolveVersion supplies. It
 * fetches the small checksum and signature files first, then gives the digest, the signature and
 * the public keys to the fetcher along with the executable's URL. Both run as stages of the
 * operation, and the first failure ends a stage with an error naming the step.
 */
#include "internal/core/gitea_download.hpp"

#include <filesystem>
#include <system_error>

#include "internal/base/atomicfile.hpp"
#include "internal/core/core.hpp"
#include "internal/core/operation.hpp"
#include "internal/download/fetcher.hpp"
#include "internal/gitea/client.hpp"
#include "internal/gitea/keyprovider.hpp"
#include "internal/state/files.hpp"

namespace hovrel::core {

base::Result<gitea::Version> resolveVersion(Op& op, const InstallOpts& opts) {
  return op.Stage("resolve version", [&]() -> base::Result<gitea::Version> {
    gitea::Version v = opts.Version;
    // The release lookup happens only when no version was given; a requested version is used as it
    // stands.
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
    auto sumFile = fetchSmall(c, op.Ctx(), asset->ChecksumURL);
    if (!sumFile) return base::Failf("core: fetching the checksum: {}", sumFile.error());
    auto digest = parseSHA256(*sumFile);
    if (!digest) return base::Failf("core: {}", digest.error());
    auto signature = fetchSmall(c, op.Ctx(), asset->SignatureURL);
    if (!signature) return base::Failf("core: fetching the signature: {}", signature.error());

    // The download goes into the directory of paths.Binary, so a later rename onto that path would
    // stay within one directory.
    const std::filesystem::path dir = std::filesystem::path(paths.Binary).parent_path();
    if (auto st = state::detail::mkdirAll(dir, 0755); !st) {
      return base::Failf("core: creating {}: {}", dir.string(), st.error());
    }

    // The callbacks hold op by reference, so they must not be called after op is gone.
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
    // The file has not been moved to paths.Binary at this point; putting it in place or removing
    // it is up to the caller.
    return *tmp;
  });
}

base::Result<std::string> fetchSmall(const Core& c, const base::Context& ctx, const std::string& url) {
  auto tmp = c.deps().Fetcher->Fetch(ctx, url, download::FetchOpts{});
  if (!tmp) return base::Fail(tmp.error());
  // Read before the removal below, which runs even if reading failed; that error is then what the
  // caller gets.
  auto content = base::ReadFile(*tmp);
  std::error_code ignored;  // a leftover in the temporary directory harms nothing
  std::filesystem::remove(*tmp, ignored);
  return content;
}

// Takes the first word, so a digest followed by a file name works as well as a bare one. The word
// must be 64 characters long, the length of a 32-byte SHA-256 digest in hex.
base::Result<std::string> parseSHA256(std::string_view content) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto start = content.find_first_not_of(kSpace);
  if (start != std::string_view::npos) {
    content.remove_prefix(start);
    // With nothing after the digest find_first_of returns npos, and substr then takes the whole
    // rest.
    std::string_view field = content.substr(0, content.find_first_of(kSpace));
    if (field.size() == 64) return std::string(field);
  }
  return base::Failf("malformed sha256 checksum file");
}

}  // namespace hovrel::core
