#pragma once
// Removes an Actions runner's registration from a Gitea instance through
// Gitea's admin API, given an administrator's access token and the runner's
// uuid. Every error begins "giteaadmin: ". The admin token never appears in
// an error, nor does a user name or password written into the instance URL.

#include <memory>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/http.hpp"

namespace hovrel::giteaadmin {

// The uuid is not listed, or the DELETE found no such runner. Callers test
// for it with Error::Is: the registration is already gone.
inline constexpr base::Sentinel ErrRunnerNotFound{"giteaadmin: runner not found"};

class Client {
 public:
  virtual ~Client() = default;
  // Finds the runner's id by paging through the instance's runner list, then
  // deletes it. The instance may be plain http: runners often reach Gitea
  // over a private network.
  virtual base::Status DeleteRunnerByUUID(const base::Context& ctx, const std::string& instanceURL,
                                          const std::string& adminToken,
                                          const std::string& uuid) = 0;
};

// One page of GET /api/v1/admin/runners: each runner's id and uuid, in the
// order listed, and the instance's total.
struct RunnersPage {
  std::vector<std::pair<int64_t, std::string>> Runners;
  int64_t TotalCount = 0;
};

// A page as the admin API answers it; errors name what did not fit.
base::Result<RunnersPage> DecodeRunnersPage(const std::string& body);

// Over http, which nothing else may share.
std::shared_ptr<Client> New(std::shared_ptr<base::HttpClient> http);

}  // namespace hovrel::giteaadmin
