#pragma once
// Gitea's published releases on its download host: which stable versions
// exist, newest first, and where the artefacts of one of them lie. Only the
// directory index is ever downloaded here; the artefacts go through the
// downloader.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/http.hpp"
#include "internal/ports/ports.hpp"
#include "internal/gitea/types.hpp"

namespace hovrel::gitea {

inline constexpr std::size_t kMaxListedVersions = 50;

class Client final : public ports::ReleaseSource, public ports::SourceReleaseSource {
 public:
  // dlBaseURL: the download host without a trailing "/".
  Client(std::shared_ptr<base::HttpClient> http, std::string dlBaseURL);

  // The executable of a version for an asset token ("amd64", "arm-6", ...).
  base::Result<gitea::Asset> Asset(const Version& v, const std::string& arch) override;
  base::Result<Version> LatestVersion(const base::Context& ctx) override;
  // Stable versions ("v1.22.3"), newest first, at most kMaxListedVersions.
  base::Result<std::vector<Version>> Versions(const base::Context& ctx) override;
  base::Result<gitea::Asset> SourceAsset(const Version& v) override;

 private:
  std::shared_ptr<base::HttpClient> http_;
  std::string dlBaseURL_;
};

// A null http means a client with the library's defaults.
std::shared_ptr<Client> NewClient(std::shared_ptr<base::HttpClient> http, std::string dlBaseURL);

// The release numbers linked from the download host's directory index, as
// Versions returns them.
std::vector<Version> ParseListing(std::string_view body);

// 1, -1 or 0 by the first three dot-separated numbers; a part that is not a
// number counts as 0.
int CompareSemver(std::string_view a, std::string_view b);

// The asset token for a platform architecture name ("arm" gives "arm-6").
base::Result<std::string> ArchToken(std::string_view platformArch);
// ArchToken of the architecture this executable was built for.
base::Result<std::string> HostArch();

}  // namespace hovrel::gitea
