// Placeholder until the install pipeline lands: the operations exist so the
// front ends link, and say plainly that they do nothing yet.
#include "internal/core/core.hpp"
#include "internal/core/operation.hpp"

namespace hovrel::core {

EventQueue Core::InstallGitea(const base::Context& ctx, InstallOpts) const {
  return Start(shared_from_this(), ctx, {}, [](Op&) -> base::Result<std::string> {
    return base::Failf("core: gitea install is not available in this build");
  });
}

EventQueue Core::UpgradeGitea(const base::Context& ctx, InstallOpts) const {
  return Start(shared_from_this(), ctx, {}, [](Op&) -> base::Result<std::string> {
    return base::Failf("core: gitea upgrade is not available in this build");
  });
}

}  // namespace hovrel::core
