#pragma once
// The option record of the console's own update.

#include <string>

namespace hovrel::core {

struct SelfUpdateOpts {
  std::string Version;  // matched exactly against the manifest; empty: its latest release
  bool DryRun = false;  // resolve and compare only
  std::string DLHost;   // this run's distribution host; empty: the configured source
};

}  // namespace hovrel::core
