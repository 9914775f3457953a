#include "internal/schemafetch/fetcher.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "internal/download/fetcher.hpp"
#include "internal/gitea/keyprovider.hpp"
#include "internal/schemafetch/extract.hpp"

namespace hovrel::schemafetch {
namespace {

// Removes a downloaded file on every way out of the scope.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  ~RemoveOnExit() { ::unlink(path_.c_str()); }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::string path_;
};

base::Result<std::string> readSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", path));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto err = base::Error::FromErrno(errno, "read", path);
      ::close(fd);
      return base::Fail(err);
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > kMaxSmallFileBytes) {
      ::close(fd);
      return base::Failf("read {}: file exceeds {} bytes", path, kMaxSmallFileBytes);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

class httpFetcher final : public Fetcher {
 public:
  httpFetcher(std::shared_ptr<ReleaseSource> releases, std::shared_ptr<download::Fetcher> downloader,
              std::shared_ptr<gitea::KeyProvider> keys)
      : releases_(std::move(releases)), downloader_(std::move(downloader)), keys_(std::move(keys)) {}

  base::Result<std::string> Fetch(const base::Context& ctx, const gitea::Version& v) override {
    if (v.empty()) return base::Failf("schemafetch: empty version");
    auto asset = releases_->SourceAsset(v);
    if (!asset) return base::Failf("schemafetch: building URLs: {}", asset.error());

    auto sumFile = fetchSmall(ctx, asset->ChecksumURL);
    if (!sumFile) return base::Failf("schemafetch: fetching checksum: {}", sumFile.error());
    auto sum = ParseSHA256(*sumFile);
    if (!sum) return base::Failf("schemafetch: {}", sum.error());

    download::FetchOpts opts{.SHA256 = *sum};
    if (keys_) opts.PublicKeys = keys_->VerificationKeys(ctx);
    if (!opts.PublicKeys.empty()) {
      auto sig = fetchSmall(ctx, asset->SignatureURL);
      if (!sig) return base::Failf("schemafetch: fetching signature: {}", sig.error());
      opts.Signature = std::move(*sig);
    }

    auto archive = downloader_->Fetch(ctx, asset->BinaryURL, opts);
    if (!archive) return base::Failf("schemafetch: downloading tarball: {}", archive.error());
    RemoveOnExit cleanup(*archive);

    auto ini = ExtractAppExampleINI(*archive);
    if (!ini) return base::Failf("schemafetch: extracting app.example.ini: {}", ini.error());
    return ini;
  }

 private:
  // The whole of a small file behind url, through the downloader for its
  // retries; the temporary file goes again at once.
  base::Result<std::string> fetchSmall(const base::Context& ctx, const std::string& url) {
    auto path = downloader_->Fetch(ctx, url, download::FetchOpts{});
    if (!path) return base::Fail(path.error());
    RemoveOnExit cleanup(*path);
    return readSmallFile(*path);
  }

  std::shared_ptr<ReleaseSource> releases_;
  std::shared_ptr<download::Fetcher> downloader_;
  std::shared_ptr<gitea::KeyProvider> keys_;
};

}  // namespace

std::shared_ptr<Fetcher> New(std::shared_ptr<ReleaseSource> releases, std::shared_ptr<download::Fetcher> downloader,
                             std::shared_ptr<gitea::KeyProvider> keys) {
  return std::make_shared<httpFetcher>(std::move(releases), std::move(downloader), std::move(keys));
}

base::Result<std::string> ParseSHA256(std::string_view file) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto start = file.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return base::Failf("malformed sha256 checksum file");
  auto field = file.substr(start, file.find_first_of(kSpace, start) - start);
  if (field.size() != 64) return base::Failf("malformed sha256 checksum file");
  return std::string(field);
}

}  // namespace hovrel::schemafetch
