#pragma once
// "last-selfupdate-backup" in the state directory: the path of the executable
// saved before a self-update replaced it.

#include <string>

#include "internal/base/error.hpp"

namespace hovrel::state { class Store; }

namespace hovrel::core {

base::Status recordSelfUpdateBackup(const state::Store& store, const std::string& savedPath);
base::Result<std::string> readSelfUpdateBackup(const state::Store& store);

}  // namespace hovrel::core
