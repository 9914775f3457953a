#pragma once
// The operations of the core that commands start. Commands see the core only
// through this, so their parsing and refusals are tested against a recorder
// that keeps the option records each command builds.

#include <memory>

#include "internal/base/context.hpp"
#include "internal/core/core.hpp"
#include "internal/core/event.hpp"

namespace hovrel::cli {

class Operations {
 public:
  virtual ~Operations() = default;
  virtual core::EventQueue InstallGitea(const base::Context& ctx, core::InstallOpts opts) = 0;
  virtual core::EventQueue UpgradeGitea(const base::Context& ctx, core::InstallOpts opts) = 0;
};

// The production Operations: each call goes to c unchanged.
std::unique_ptr<Operations> NewCoreOperations(std::shared_ptr<const core::Core> c);

}  // namespace hovrel::cli
