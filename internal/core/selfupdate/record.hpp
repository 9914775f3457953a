#pragma once
// "last-selfupdate-backup" in the state directory: the path of the executable
// saved before a self-update replaced it.

#include <optional>
#include <string>

#include "internal/base/error.hpp"

namespace hovrel::state { class Store; }

namespace hovrel::core {

base::Status recordSelfUpdateBackup(const state::Store& store, const std::string& savedPath);
base::Result<std::string> readSelfUpdateBackup(const state::Store& store);

// The record's bytes as they stand, none when there is no record: what an
// update that fails puts back, so that it does not lose the rollback point
// of the update before it.
base::Result<std::optional<std::string>> readSelfUpdateRecord(const state::Store& store);
// Writes bytes back as the record, or removes the record when there were none.
base::Status putBackSelfUpdateRecord(const state::Store& store, const std::optional<std::string>& bytes);

}  // namespace hovrel::core
