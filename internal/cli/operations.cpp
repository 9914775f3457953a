/*
 * Connects the commands' interface to the core: each method passes the context on, moves the
 * options along and returns the core's event queue.
 */
#include "internal/cli/operations.hpp"

#include <utility>

namespace hovrel::cli {

namespace {

class CoreOperations final : public Operations {
 public:
  explicit CoreOperations(std::shared_ptr<const core::Core> c) : core_(std::move(c)) {}

  core::EventQueue InstallGitea(const base::Context& ctx, core::InstallOpts opts) override {
    return core_->InstallGitea(ctx, std::move(opts));
  }
  core::EventQueue UpgradeGitea(const base::Context& ctx, core::InstallOpts opts) override {
    return core_->UpgradeGitea(ctx, std::move(opts));
  }

 private:
  // Shared ownership keeps the core alive for as long as this object exists.
  std::shared_ptr<const core::Core> core_;
};

}  // namespace

std::unique_ptr<Operations> NewCoreOperations(std::shared_ptr<const core::Core> c) {
  return std::make_unique<CoreOperations>(std::move(c));
}

}  // namespace hovrel::cli
