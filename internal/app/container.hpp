#pragma once
// The composition root: the one place that chooses a production adapter for
// every port of the core and hands the finished Core to the front ends.

#include <filesystem>
#include <memory>
#include <string>

#include "internal/base/error.hpp"
#include "internal/core/core.hpp"
#include "internal/core/paths.hpp"

namespace hovrel::app {

// Carries the Core to both front ends; made once per process, never changed.
class Container {
 public:
  explicit Container(std::shared_ptr<const core::Core> c) : core_(std::move(c)) {}
  const std::shared_ptr<const core::Core>& Core() const { return core_; }

 private:
  std::shared_ptr<const core::Core> core_;
};

// Where the host lives. Every host path the adapters use is taken under Root,
// so tests build a whole container inside a temporary directory; production
// uses "/" and the built-in locations unchanged.
struct Options {
  std::filesystem::path Root = "/";
};

// Never fails: a failed init-system detection falls back to systemd and a
// missing user configuration directory leaves the user unit directory empty.
// The Result is kept so that a future adapter that can fail has a way out.
base::Result<Container> New(const Options& opts = {});

// The absolute path p as seen under root ("/" leaves it unchanged).
std::string UnderRoot(const std::filesystem::path& root, std::string_view p);

}  // namespace hovrel::app
