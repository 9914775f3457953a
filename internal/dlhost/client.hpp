#pragma once
// The console's own distribution host: a plain HTTPS file tree with a
// manifest "versions.json", one directory per release holding
// "hovrel-<version>-linux-<arch>" and "checksums.txt". Only the manifest is
// downloaded here; the executable and the checksum list go through the
// downloader.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/http.hpp"
#include "internal/ports/ports.hpp"
#include "internal/dlhost/types.hpp"

namespace hovrel::dlhost {

struct ManifestEntry {
  std::string Version;
  std::string Date;    // read, not used
  std::string Commit;  // read, not used
};

struct Manifest {
  std::string Latest;  // may be empty
  std::vector<ManifestEntry> Versions;
};

// A manifest far beyond this is not one.
inline constexpr std::size_t kMaxManifestBytes = 1 << 20;

// The manifest as Manifest reads it from the distribution host's answer.
base::Result<Manifest> DecodeManifest(const std::string& body);

class Client final : public ports::SelfUpdateSource {
 public:
  // baseURL without a trailing "/". It must be https, or http on a loopback
  // address; anything else is refused when the manifest is asked for.
  Client(std::shared_ptr<base::HttpClient> http, std::string baseURL);

  base::Result<dlhost::Manifest> Manifest(const base::Context& ctx);
  base::Result<dlhost::Version> LatestVersion(const base::Context& ctx) override;
  // An empty version means the manifest's latest; otherwise it must equal
  // an entry's version byte for byte.
  base::Result<Asset> Resolve(const base::Context& ctx, const dlhost::Version& v,
                              const std::string& arch) override;

 private:
  std::shared_ptr<base::HttpClient> http_;
  std::string baseURL_;
};

// The override when not empty, else $HOVREL_DLHOST when not empty, else
// kDefaultBaseURL; trailing "/" removed.
std::string ResolveBaseURL(std::string_view override);

// A null http means a client with the library's defaults.
std::shared_ptr<Client> NewClient(std::shared_ptr<base::HttpClient> http);
std::shared_ptr<Client> NewClientWithBaseURL(std::shared_ptr<base::HttpClient> http, std::string baseURL);

// The running build's architecture token: "amd64", "arm64", or "arm-" and
// the Arm architecture level the build targets; empty for any other build.
std::string CurrentArch();

}  // namespace hovrel::dlhost
