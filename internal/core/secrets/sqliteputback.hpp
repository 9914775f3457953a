#pragma once
// The record of an SQLite put-back under way (restoreSQLiteFile): the names
// of the copies it staged beside the database and of the files it sets
// aside, written to the state directory before its first rename and
// removed after its last. A kill between two renames leaves the database
// under names SQLite never opens (or no database at all, which Gitea would
// take for a new one); the record is how the doctor's fix finds them.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"

namespace hovrel::core {

struct sqlitePutBack {
  std::string Database;  // the database file's path; every other name is in its directory
  // (copy, name): a staged copy, and the name it is renamed to.
  std::vector<std::pair<std::string, std::string>> Staged;
  // (name, aside): a file that stood at name, and where it goes (or went).
  std::vector<std::pair<std::string, std::string>> Aside;
};

// "<state dir>/sqlite-put-back.json".
std::string sqlitePutBackPath(const std::string& stateDir);

// Replaces the record at path, root's alone, file and directory synced.
base::Status writeSQLitePutBack(const std::string& path, const sqlitePutBack& p);
// nullopt when there is none.
base::Result<std::optional<sqlitePutBack>> readSQLitePutBack(const std::string& path);
// The directory synced; a missing record is no error.
base::Status removeSQLitePutBack(const std::string& path);

// What a put-back killed between its renames left, made whole, and its
// record removed: while no staged copy has taken its name yet, every file
// set aside goes back (the database as before the put-back); once one has,
// the rest follow and what was set aside goes (the database as after it).
// Never the old file beside a sidecar of the new state, or the other way
// round. The caller has Gitea stopped. Returns what was done; nullopt when
// there is no record.
base::Result<std::optional<std::string>> finishSQLitePutBack(const std::string& path);

}  // namespace hovrel::core
