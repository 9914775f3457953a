#pragma once
// The SQLite database file app.ini names, checked before SQLite opens it.
// Internal to this folder.

#include <string>

#include "internal/base/error.hpp"

namespace hovrel::secretdb {

// SQLite opens the file by name, following every link on the way, as root;
// the name comes from app.ini and the file lies in the service account's
// data directory. The directories to it are therefore walked as the
// held-directory layer walks them, and the file must be a regular file with
// one name: a link the account planted on the way or at the name, a FIFO or
// a device fails here, naming the path ("secretdb: opening sqlite3 <path>:
// open <path>: too many levels of symbolic links"). A file that is not there
// is left for SQLite to report in its own words.
base::Status checkSQLiteFile(const std::string& path);

}  // namespace hovrel::secretdb
