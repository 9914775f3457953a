/*
 * Searches a recorded list of sync and rename calls for renames that lack a sync of the file
 * before or of its directory after, and words each finding. It scans the list once more for each
 * rename, so the order of calls is what decides.
 */
#include "internal/testkit/durable.hpp"

#include <algorithm>

namespace hovrel::testkit {

using base::DurableCall;

std::vector<UndurableReplace> UndurableReplaces(const std::vector<DurableCall>& calls,
                                                const std::function<bool(const std::string& path)>& counts) {
  std::vector<UndurableReplace> out;
  // Compares device and inode, not paths, because the file had another name when it was synced.
  auto synced = [](const DurableCall& c, dev_t dev, ino_t ino) {
    return c.What == DurableCall::Kind::Sync && c.Dev == dev && c.Ino == ino;
  };
  for (auto it = calls.begin(); it != calls.end(); ++it) {
    if (it->What != DurableCall::Kind::Rename || (counts && !counts(it->Path))) continue;
    const DurableCall& r = *it;
    UndurableReplace u{.Path = r.Path};
    // Looks only at calls before the rename; for a rename that comes first the range is empty and
    // the file counts as unsynced.
    u.FileUnsynced = std::none_of(calls.begin(), it, [&](const DurableCall& c) { return synced(c, r.Dev, r.Ino); });
    u.DirUnsynced = std::none_of(it + 1, calls.end(), [&](const DurableCall& c) { return synced(c, r.DirDev, r.DirIno); });
    if (u.FileUnsynced || u.DirUnsynced) out.push_back(std::move(u));
  }
  return out;
}

std::string Describe(const UndurableReplace& r, const std::string& shownPath) {
  std::string out = shownPath + ": renamed into place";
  if (r.FileUnsynced) out += " without a sync of the new file first";
  if (r.FileUnsynced && r.DirUnsynced) out += ", and";
  if (r.DirUnsynced) out += " without a sync of its directory after";
  return out;
}

}  // namespace hovrel::testkit
