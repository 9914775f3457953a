/*
 * Downloads a version's source tarball, verifies it and returns the example configuration found
 * inside. Fetch asks the release source for the URLs, gets the checksum, then the signature if
 * there are keys, and passes these to the downloader with the archive's URL. The resulting file is
 * handed to ExtractAppExampleINI and deleted afterwards. A failing step ends the fetch at once,
 * with a message that says which one it was.
 */
#include "internal/schemafetch/fetcher.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "internal/download/fetcher.hpp"
#include "internal/download/small.hpp"
#include "internal/gitea/keyprovider.hpp"
#include "internal/schemafetch/extract.hpp"

namespace hovrel::schemafetch {
namespace {

// Removes a downloaded file on every way out of the scope.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  // The scope must own the path, since it is deleted unconditionally and the result is ignored.
  ~RemoveOnExit() { ::unlink(path_.c_str()); }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::string path_;
};

class httpFetcher final : public Fetcher {
 public:
  httpFetcher(std::shared_ptr<ReleaseSource> releases, std::shared_ptr<download::Fetcher> downloader,
              std::shared_ptr<gitea::KeyProvider> keys)
      : releases_(std::move(releases)), downloader_(std::move(downloader)), keys_(std::move(keys)) {}

  base::Result<std::string> Fetch(const base::Context& ctx, const gitea::Version& v) override {
    if (v.empty()) return base::Failf("schemafetch: empty version");
    auto asset = releases_->SourceAsset(v);
    if (!asset) return base::Failf("schemafetch: building URLs: {}", asset.error());

    auto sumFile = download::FetchSmall(*downloader_, ctx, asset->ChecksumURL);
    if (!sumFile) return base::Failf("schemafetch: fetching checksum: {}", sumFile.error());
    // A malformed checksum stops here, before an archive is downloaded that could not be checked.
    auto sum = download::ParseSHA256(*sumFile);
    if (!sum) return base::Failf("schemafetch: {}", sum.error());

    download::FetchOpts opts{.SHA256 = *sum};
    // A null provider and one that returns no keys end the same way: PublicKeys stays empty, no
    // signature is requested and the checksum alone decides.
    if (keys_) opts.PublicKeys = keys_->VerificationKeys(ctx);
    if (!opts.PublicKeys.empty()) {
      auto sig = download::FetchSmall(*downloader_, ctx, asset->SignatureURL);
      if (!sig) return base::Failf("schemafetch: fetching signature: {}", sig.error());
      opts.Signature = std::move(*sig);
    }

    auto archive = downloader_->Fetch(ctx, asset->BinaryURL, opts);
    if (!archive) return base::Failf("schemafetch: downloading tarball: {}", archive.error());
    // Set up before extraction, so the file goes away whether or not the entry is found. The text
    // is in its own string by then.
    RemoveOnExit cleanup(*archive);

    auto ini = ExtractAppExampleINI(*archive);
    if (!ini) return base::Failf("schemafetch: extracting app.example.ini: {}", ini.error());
    return ini;
  }

 private:
  std::shared_ptr<ReleaseSource> releases_;
  std::shared_ptr<download::Fetcher> downloader_;
  std::shared_ptr<gitea::KeyProvider> keys_;
};

}  // namespace

// releases and downloader are used without a null check, so both must be set.
std::shared_ptr<Fetcher> New(std::shared_ptr<ReleaseSource> releases, std::shared_ptr<download::Fetcher> downloader,
                             std::shared_ptr<gitea::KeyProvider> keys) {
  return std::make_shared<httpFetcher>(std::move(releases), std::move(downloader), std::move(keys));
}

}  // namespace hovrel::schemafetch
