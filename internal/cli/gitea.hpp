#pragma once
// Helpers of the Gitea commands that check what the command line itself
// owns: absolute paths and which serving flags fit which profile.

#include <optional>
#include <string>

#include "internal/base/error.hpp"
#include "internal/core/gitea/options.hpp"
#include "internal/core/paths.hpp"

namespace hovrel::cli {

// Empty or starting with "/" passes; else "<flag> must be an absolute path, got <quoted value>".
base::Status validateAbsolutePath(const std::string& flag, const std::string& value);

// nullopt when both are empty (the core's own paths); else the default paths
// with the work and log directories replaced where given. The data directory
// is checked first.
base::Result<std::optional<core::Paths>> buildGiteaInstallPaths(const std::string& dataDir,
                                                                 const std::string& logDir);

// The seven serving flags, as given.
struct ServingFlags {
  std::string Profile;
  std::string Domain;
  std::string ACMEEmail;
  bool AcceptTOS = false;
  int HTTPSPort = 0;
  std::string CertFile;
  std::string KeyFile;
};

// The serving options, refusing flags that do not belong to the chosen
// profile. Whether a profile has everything it needs is the core's to judge.
base::Result<core::ServingOpts> buildServingOptsFrom(const ServingFlags& f);

}  // namespace hovrel::cli
