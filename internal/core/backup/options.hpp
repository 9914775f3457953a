#pragma once
// The option records of the configuration backup and restore, and one row
// of the backup listing.

#include <optional>
#include <string>

#include "internal/core/paths.hpp"

namespace hovrel::core {

struct BackupOpts {
  int Keep = 0;                      // after a backup keep the newest Keep; <= 0 keeps all
  std::optional<core::Paths> Paths;  // empty: the Core's own
};

struct RestoreOpts {
  std::string ID;                    // the backup directory's name
  // Carried for the command line's --data-dir but not read: every
  // destination comes from the backup's manifest.
  std::optional<core::Paths> Paths;
};

struct BackupInfo {
  std::string ID;
  std::string Created;  // the manifest's "created" text as stored
  int Items = 0;
};

}  // namespace hovrel::core
