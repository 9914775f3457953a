#pragma once
// The Gitea Actions runner's stable releases, from the forge's release API,
// and the URLs of a release's executable and checksum on the download host.
// Runner releases carry a checksum but no signature.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/http.hpp"
#include "internal/ports/ports.hpp"
#include "internal/runner/types.hpp"

namespace hovrel::runner {

class Client final : public ports::RunnerReleaseSource {
 public:
  // Both base URLs without a trailing "/".
  Client(std::shared_ptr<base::HttpClient> http, std::string apiBaseURL, std::string dlBaseURL);

  // "v0.2.11" and "0.2.11" give the same URLs. No network.
  base::Result<runner::Asset> Asset(const Version& v, const std::string& arch) override;
  base::Result<Version> LatestVersion(const base::Context& ctx) override;
  // Stable tags in the API's order (it is asked for 50).
  base::Result<std::vector<Version>> Versions(const base::Context& ctx) override;

 private:
  std::shared_ptr<base::HttpClient> http_;
  std::string apiBaseURL_;
  std::string dlBaseURL_;
};

// A null http means a client with the library's defaults.
std::shared_ptr<Client> NewClient(std::shared_ptr<base::HttpClient> http, std::string apiBaseURL,
                                  std::string dlBaseURL);

// The stable tags of the release API's answer, as Versions returns them.
base::Result<std::vector<Version>> ParseReleases(const std::string& body);

// The runner's asset token for a platform architecture name ("arm" gives
// "arm-7").
base::Result<std::string> ArchToken(std::string_view platformArch);
// ArchToken of the architecture this executable was built for.
base::Result<std::string> HostArch();

}  // namespace hovrel::runner
