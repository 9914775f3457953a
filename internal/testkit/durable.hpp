#pragma once
// Reads a base::DurableCallLog for the replaces a crash could undo or leave
// half done: a file renamed into place that was not synced before its
// rename, or whose directory was not synced after it.

#include <functional>
#include <string>
#include <vector>

#include "internal/base/durable.hpp"

namespace hovrel::testkit {

struct UndurableReplace {
  std::string Path;       // the name the file was renamed to
  bool FileUnsynced = false;  // not synced before the rename
  bool DirUnsynced = false;   // its directory not synced after the rename
};

// Every rename among calls onto a path that counts (all of them when counts
// is empty) that lacks either sync, in the order of the renames.
std::vector<UndurableReplace> UndurableReplaces(const std::vector<base::DurableCall>& calls,
                                                const std::function<bool(const std::string& path)>& counts = {});

// "<path>: renamed into place without a sync of the file first" and the like.
std::string Describe(const UndurableReplace& r, const std::string& shownPath);

}  // namespace hovrel::testkit
