/*
 * Keeps a small JSON record of a SQLite database's files being swapped, and brings a swap that was
 * cut short to one of two ends. The writer stores the database's path, the staged copies and the
 * files set aside; the reader checks all of that before anything is renamed. Finishing reads the
 * record, looks at which staged copies are still in the database's directory, and from that either
 * restores the old files or places the remaining copies. The record goes last, once the directory
 * is synced, so a step that fails leaves it for another attempt.
 */
#include "internal/core/secrets/sqliteputback.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/atomicfile.hpp"
#include "internal/base/dir.hpp"
#include "internal/base/regularfile.hpp"

namespace hovrel::core {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// The reader accepts this value alone, so raising it makes every record already on disk unreadable
// to the new code.
constexpr int kFormat = 1;

// A name in the database's directory, never a path: the record is root's,
// but what it names is renamed in a directory another account owns.
bool plainName(const std::string& n) { return !n.empty() && n != "." && n != ".." && n.find('/') == n.npos; }

// One bad entry fails the whole list, so no caller acts on half a record. Calling find on an entry
// that is not an object is harmless: it yields end(), and the check below rejects it.
base::Result<std::vector<std::pair<std::string, std::string>>> pairsOf(const json& j, const char* key,
                                                                       const char* first, const char* second) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return base::Failf("{} missing or not a list", key);
  std::vector<std::pair<std::string, std::string>> out;
  for (const json& e : *it) {
    auto a = e.find(first), b = e.find(second);
    if (!e.is_object() || a == e.end() || b == e.end() || !a->is_string() || !b->is_string()) {
      return base::Failf("an entry of {} lacks {} or {}", key, first, second);
    }
    out.emplace_back(a->get<std::string>(), b->get<std::string>());
    if (!plainName(out.back().first) || !plainName(out.back().second)) {
      return base::Failf("an entry of {} names more than a file of the database's directory", key);
    }
  }
  return out;
}

bool exists(const base::Dir& dir, const std::string& name) { return dir.Stat(name).has_value(); }

}  // namespace

// The name is fixed, so a state directory holds one record at a time and a later write replaces
// the earlier one.
std::string sqlitePutBackPath(const std::string& stateDir) {
  return (fs::path(stateDir) / "sqlite-put-back.json").string();
}

base::Status writeSQLitePutBack(const std::string& path, const sqlitePutBack& p) {
  // Explicit arrays: an empty list must be written as [], since a default json value would be
  // null, which pairsOf refuses.
  json staged = json::array(), aside = json::array();
  for (const auto& [copy, name] : p.Staged) staged.push_back({{"copy", copy}, {"name", name}});
  for (const auto& [name, to] : p.Aside) aside.push_back({{"name", name}, {"aside", to}});
  const json j = {{"format", kFormat}, {"database", p.Database}, {"staged", staged}, {"aside", aside}};
  if (auto s = base::MkdirAll(fs::path(path).parent_path(), 0700); !s) {
    return base::Failf("writing {}: {}", path, s.error());
  }
  if (auto s = base::WriteFileAtomic(path, j.dump(2) + "\n", 0600); !s) {
    return base::Failf("writing {}: {}", path, s.error());
  }
  return base::Ok();
}

base::Result<std::optional<sqlitePutBack>> readSQLitePutBack(const std::string& path) {
  auto text = base::ReadRegularFile(path, 1 << 20);
  if (!text) {
    // No record means no put-back was interrupted, which is an answer and not an error.
    if (text.error().IsNotFound()) return std::nullopt;
    return base::Failf("reading {}: {}", path, text.error());
  }
  // With exceptions off, malformed text comes back as a discarded value, caught below.
  const json j = json::parse(*text, nullptr, false);
  auto bad = [&](const auto& why) { return base::Failf("reading {}: {}", path, why); };
  if (j.is_discarded() || !j.is_object()) return bad("not a JSON object");
  // The type is tested before get<int>, which would throw on a string, say.
  if (auto f = j.find("format"); f == j.end() || !f->is_number_integer() || f->get<int>() != kFormat) {
    return bad(fmt::format("format is not {}", kFormat));
  }
  sqlitePutBack p;
  auto db = j.find("database");
  if (db == j.end() || !db->is_string() || !fs::path(db->get<std::string>()).is_absolute()) {
    return bad("database missing or not an absolute path");
  }
  p.Database = db->get<std::string>();
  auto staged = pairsOf(j, "staged", "copy", "name");
  if (!staged) return bad(staged.error());
  auto aside = pairsOf(j, "aside", "name", "aside");
  if (!aside) return bad(aside.error());
  p.Staged = std::move(*staged);
  p.Aside = std::move(*aside);
  return std::optional(std::move(p));
}

// Succeeds as well when the record or its directory is already gone, so it can be repeated.
base::Status removeSQLitePutBack(const std::string& path) {
  auto at = base::Dir::OpenParent(path);
  if (!at) return at.error().IsNotFound() ? base::Ok() : base::Failf("removing {}: {}", path, at.error());
  if (auto s = at->Parent.Remove(at->Name); !s && !s.error().IsNotFound()) {
    return base::Failf("removing {}: {}", path, s.error());
  }
  // Until the directory is synced, a crash could bring the record back.
  if (auto s = at->Parent.Sync(); !s) return base::Failf("removing {}: {}", path, s.error());
  return base::Ok();
}

// Returns nullopt when there is nothing to finish, otherwise a sentence for the operator saying
// which way it ended.
base::Result<std::optional<std::string>> finishSQLitePutBack(const std::string& path) {
  auto record = readSQLitePutBack(path);
  if (!record) return record.error();
  if (!*record) return std::nullopt;
  const sqlitePutBack& p = **record;
  auto at = base::Dir::OpenParent(p.Database);
  if (!at) return base::Failf("putting back {}: {}", p.Database, at.error());
  const base::Dir& dir = at->Parent;
  auto failed = [&](const std::string& name, const base::Error& e) {
    return base::Failf("putting back {} as {} records: {}", dir.PathOf(name).string(), path, e);
  };
  // A staged copy leaves its name only by taking the database's: every
  // file was set aside by then.
  const bool copyPlaced =
      std::ranges::any_of(p.Staged, [&](const auto& s) { return !exists(dir, s.first); });
  std::string done;
  if (!copyPlaced) {
    // Last set aside, first restored: with gitea.db listed before gitea.db-wal, the -wal returns
    // first. An absent aside name is skipped, as that file was not moved yet or is already back.
    for (auto it = p.Aside.rbegin(); it != p.Aside.rend(); ++it) {
      const auto& [name, aside] = *it;
      if (!exists(dir, aside)) continue;
      // Nothing of the put-back stands there: someone made a file since,
      // and either one may be what Gitea needs.
      if (exists(dir, name)) {
        return failed(name, base::Errorf("both it and {} exist — keep the one Gitea's data is in, remove the "
                                         "other and {}, then re-run",
                                         aside, path));
      }
      // Reached only when the name is free, because a rename would silently replace a file there.
      if (auto s = dir.Rename(aside, dir, name); !s) return failed(name, s.error());
    }
    for (const auto& [copy, name] : p.Staged) {
      if (auto s = dir.Remove(copy); !s && !s.error().IsNotFound()) return failed(copy, s.error());
    }
    done = "its files stand as before the put-back";
  } else {
    for (const auto& [copy, name] : p.Staged) {
      if (!exists(dir, copy)) continue;
      if (auto s = dir.Rename(copy, dir, name); !s) return failed(name, s.error());
    }
    // The old files are deleted only after every copy has its final name; a failed rename above
    // returns with them intact.
    for (const auto& [name, aside] : p.Aside) {
      if (auto s = dir.Remove(aside); !s && !s.error().IsNotFound()) return failed(aside, s.error());
    }
    done = "its copy is back in place";
  }
  // The renames must reach the disk before the record goes, or a crash could undo them with
  // nothing left to say so.
  if (auto s = dir.Sync(); !s) return failed(at->Name, s.error());
  if (auto s = removeSQLitePutBack(path); !s) return s.error();
  return fmt::format("the interrupted put-back of {} is finished: {}", p.Database, done);
}

}  // namespace hovrel::core
