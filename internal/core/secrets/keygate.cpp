/*
 * Refuses an operation that would leave values in Gitea's database under another SECRET_KEY than
 * the one Gitea would run with. The gate lists the candidate keys, has them kept, tries them on
 * the stored values in a census, and groups the values by the key that opens them. A key is known
 * by its index throughout: its place in the list is its slot in the census counts and its owner
 * number, so the list must keep its order from census to findings. Around the gate stand checks on
 * which database a document names, the clearing of kept keys that open nothing, and the stopping
 * of Gitea.
 */
#include "internal/core/secrets/keygate.hpp"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <map>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/atomicfile.hpp"
#include "internal/base/dir.hpp"
#include "internal/core/core.hpp"
#include "internal/core/secrets/guard.hpp"
#include "internal/core/secrets/keeper.hpp"
#include "internal/core/secrets/keysource.hpp"
#include "internal/gitea/settings.hpp"
#include "internal/gitea/unit.hpp"
#include "internal/secrets/file.hpp"
#include "internal/state/store.hpp"

namespace hovrel::core {
namespace {

constexpr const char* kGiteaUnit = gitea::kUnitName;

// Identifies a value by table, primary key and field, so that a row of one census pass can be
// matched to the same row of another.
censusPlace placeOf(const secretdb::RowRef& row) { return {row.Table, row.PK, row.Field}; }

base::Result<secretdb::Report> censusPass(const Core& c, const base::Context& ctx, const std::string& appIni,
                                          const std::vector<std::string>& keys, keyCensus& out) {
  auto opened = c.deps().SecretDBOpener(ctx, appIni);
  if (!opened) return opened.error();
  std::unique_ptr<SecretDB> db = std::move(*opened);
  auto r = db->Census(ctx, keys);
  // Both are read while the database is still open, and are set even when the census itself
  // failed.
  out.Engine = db->Engine();
  out.SQLitePath = db->DataSourcePath();
  // Nothing was written: what was read, or why not, is the answer.
  (void)db->Close();
  return r;
}

}  // namespace

// The caller's keys come first and keep their order, which passKeyGate relies on for its indexes.
// A key met again is dropped, so the first place named for it is the one messages show: A from the
// caller, then A in secrets.ini and B in app.ini, gives A with the caller's label and B with
// app.ini's path.
std::vector<knownKey> knownKeys(const Core& c, std::vector<knownKey> first) {
  if (auto s = secrets::Read(c.paths().Secrets)) first.push_back({s->SecretKey, c.paths().Secrets});
  if (auto live = currentGiteaSecretKey(c)) first.push_back({*live, c.paths().Config});
  if (c.store() != nullptr) {
    if (auto kept = c.store()->KeptKeys()) {
      for (std::string& k : *kept) first.push_back({std::move(k), c.store()->KeysDir().string()});
    }
  }
  std::vector<knownKey> out;
  for (knownKey& k : first) {
    if (k.Value.empty()) continue;
    if (std::ranges::any_of(out, [&](const knownKey& o) { return o.Value == k.Value; })) continue;
    out.push_back(std::move(k));
  }
  return out;
}

// Tries the keys in passes of at most kMaxCensusKeys, since a row's Opens has one bit per key of
// its pass. Adding the pass's start turns a bit into an index in keys: were the limit 32, bit 3 of
// the second pass would be key 35. A failing pass fails the whole census.
base::Result<keyCensus> takeKeyCensus(const Core& c, const base::Context& ctx, const std::string& appIni,
                                      const std::vector<std::string>& keys) {
  if (!c.deps().SecretDBOpener) return base::Failf("no database access is configured");
  if (keys.empty()) return base::Failf("no key to read the values under");
  keyCensus out;
  out.Opens.assign(keys.size(), 0);
  for (size_t from = 0; from < keys.size(); from += secretdb::kMaxCensusKeys) {
    const size_t n = std::min(secretdb::kMaxCensusKeys, keys.size() - from);
    std::vector<std::string> chunk(keys.begin() + static_cast<ptrdiff_t>(from),
                                   keys.begin() + static_cast<ptrdiff_t>(from + n));
    auto r = censusPass(c, ctx, appIni, chunk, out);
    if (!r) return r.error();
    for (const secretdb::SiteReport& s : r->Sites) {
      for (const secretdb::RowRef& row : s.Rows) {
        for (size_t i = 0; i < n; ++i) {
          if ((row.Opens >> i & 1) != 0) ++out.Opens[from + i];
        }
      }
    }
    // The first pass supplies the report that is returned, so the Opens bits in it speak only of
    // the first chunk's keys. Keys of later chunks show up in LaterOpeners and in the per-key
    // counts.
    if (from == 0) {
      out.Report = std::move(*r);
      continue;
    }
    // A later pass only tells, of the values no earlier key opened, the
    // first key that does.
    std::map<censusPlace, size_t> opener;
    for (const secretdb::SiteReport& s : r->Sites) {
      for (const secretdb::RowRef& row : s.Rows) {
        // The lowest set bit is the earliest key of the pass: Opens 0b1100 in a pass starting at
        // 32 gives 34.
        if (row.Opens != 0) opener.try_emplace(placeOf(row), from + static_cast<size_t>(std::countr_zero(row.Opens)));
      }
    }
    for (secretdb::SiteReport& s : out.Report.Sites) {
      for (secretdb::RowRef& row : s.Rows) {
        // A value an earlier pass opened is no longer Neither and keeps that earlier key. The two
        // counters move together with the category, so the site's total stays the same.
        if (row.Category != secretdb::Category::Neither) continue;
        auto it = opener.find(placeOf(row));
        if (it == opener.end()) continue;
        row.Category = secretdb::Category::DecryptsOld;
        --s.Neither;
        ++s.DecryptsOld;
        out.LaterOpeners.emplace(it->first, it->second);
      }
    }
  }
  return out;
}

// SecretDBOpener takes a path, so an app.ini that exists only as text is written to the state
// directory for the census. The file is removed whether the census succeeds or fails.
base::Result<keyCensus> takeKeyCensusOfText(const Core& c, const base::Context& ctx, const std::string& appIniText,
                                            const std::vector<std::string>& keys) {
  if (c.store() == nullptr) return base::Failf("no state directory to read the new app.ini from");
  // One name: the caller holds the host lock, and a file a killed run left
  // (it names the database's password) is replaced and removed by the next.
  const std::string path = (c.store()->BaseDir() / "key-gate-app.ini").string();
  if (auto s = base::WriteFileAtomic(path, appIniText, 0600); !s) return base::Failf("writing {}: {}", path, s.error());
  auto r = takeKeyCensus(c, ctx, path, keys);
  (void)::unlink(path.c_str());
  return r;
}

base::Result<keyGateFindings> passKeyGate(Op& op, const keyGate& g) {
  const Core& c = *op.core();
  // An empty key would be dropped by knownKeys, and index 0, read below as the resulting key,
  // would then belong to some other key.
  if (g.Resulting.empty()) return base::Errorf("core: {}: the SECRET_KEY Gitea would run with is not known", g.Subject);
  // Index 0 is the resulting key and index 1 the live one, if the two differ. If they are equal
  // the live entry falls out as a duplicate and index 1 may be any other key, hence the liveFirst
  // test below.
  std::vector<knownKey> first{{g.Resulting, "the resulting app.ini"}};
  if (!g.Live.empty()) first.push_back({g.Live, c.paths().Config});
  for (const knownKey& k : g.Others) first.push_back(k);
  // knownKeys passes over a keeper it cannot read; values under a kept key
  // would then pass for values no key opens.
  if (c.store() != nullptr) {
    if (auto kept = c.store()->KeptKeys(); !kept) {
      return base::Errorf("core: {}, and the kept SECRET_KEYs could not be read: {} — nothing was changed; make {} "
                          "readable, then re-run",
                          g.Subject, kept.error(), c.store()->KeysDir().string());
    }
  }
  keyGateFindings f;
  f.Keys = knownKeys(c, std::move(first));
  std::vector<std::string> keys;
  for (const knownKey& k : f.Keys) keys.push_back(k.Value);
  // Every key in play is kept before anything can change which one Gitea
  // reads.
  if (auto s = keepKeysInPlay(c, keys); !s) return s.error();
  // A database that cannot be read refuses the operation instead of letting it through unchecked.
  auto unchecked = [&](const base::Error& why) {
    return base::Errorf(
        "core: {}, and Gitea's database could not be read to check which SECRET_KEY its values are under: {} — "
        "make the database reachable, then re-run",
        g.Subject, why);
  };
  auto census = g.AppINIText.empty() ? takeKeyCensus(c, op.Ctx(), g.AppINI, keys)
                                     : takeKeyCensusOfText(c, op.Ctx(), g.AppINIText, keys);
  if (!census) return unchecked(census.error());
  f.Census = std::move(*census);
  const bool liveFirst = !g.Live.empty() && g.Live != g.Resulting;
  // knownKeys keeps Live at index 1 when it differs.
  valueOwners owners = ownersOf(f.Census, liveFirst ? 1 : 0);
  // With MovesLive set, values under the live key are no ground for refusal. Their number is taken
  // off as their group is erased, so that count and groups agree: 5 under the live key and 2 under
  // a kept one leave 2. Values still includes them.
  if (g.MovesLive && liveFirst) {
    if (auto it = owners.Foreign.find(1); it != owners.Foreign.end()) {
      for (const auto& kind : it->second) owners.ForeignCount -= kind.second;
      owners.Foreign.erase(it);
    }
  }
  f.Values = owners.Values;
  f.Unopened = owners.UnopenedCount;
  // Values no key opens block the operation only if the caller gave a text for that case;
  // otherwise they bring a warning at most.
  const bool refuseUnopened = f.Unopened > 0 && !g.RefuseUnopened.empty();
  if (f.Unopened > 0 && !refuseUnopened && !g.Quiet) {
    op.Warn(fmt::format("{} encrypted value(s) in Gitea's database open under no SECRET_KEY this host holds — "
                        "unreadable before this change as after it; investigate separately",
                        f.Unopened));
  }
  if (owners.ForeignCount == 0 && !refuseUnopened) return f;
  std::vector<std::string> parts;
  bool underLive = false, underKept = false;
  for (const auto& [owner, sites] : owners.Foreign) {
    const bool live = liveFirst && owner == 1;
    (live ? underLive : underKept) = true;
    parts.push_back(fmt::format("{} under the key {}{}", kindsText(sites),
                                live ? "Gitea runs with now, in " : "held in ", f.Keys[owner].Where));
  }
  std::vector<std::string> fixes;
  // The caller's own fix replaces both general hints below.
  if (!g.Fix.empty()) fixes.push_back(g.Fix);
  if (underLive && g.Fix.empty()) {
    fixes.emplace_back("`hovrel secrets rotate SECRET_KEY --reencrypt` moves values to a new key");
  }
  if (underKept && g.Fix.empty()) {
    fixes.emplace_back("`hovrel doctor --fix --yes` moves values under a kept key to the key app.ini names");
  }
  if (refuseUnopened) {
    parts.push_back(fmt::format("{} under no SECRET_KEY this host holds", kindsText(owners.Unopened)));
    fixes.push_back(g.RefuseUnopened);
  }
  return base::Errorf(
      "core: {}, and {} value(s) in Gitea's database are under another SECRET_KEY than the one Gitea would run "
      "with ({}) — nothing was changed; {}",
      g.Subject, owners.ForeignCount + (refuseUnopened ? f.Unopened : 0), fmt::join(parts, "; "), fmt::join(fixes, "; "));
}

// Gives each value one owner. The live key wins even if key 0 opens the value too, then key 0,
// then the earliest key that does. With live 1, Opens 0b11 belongs to key 1, 0b01 is not foreign,
// and 0b100 belongs to key 2.
valueOwners ownersOf(const keyCensus& census, size_t live) {
  // A live of 0 means no key has precedence; 32 or more would shift past the mask's width, so it
  // is treated the same way.
  const uint32_t liveBit = live == 0 || live >= 32 ? 0u : 1u << live;
  valueOwners out;
  for (const secretdb::SiteReport& s : census.Report.Sites) {
    for (const secretdb::RowRef& row : s.Rows) {
      ++out.Values;
      size_t owner = 0;
      if ((row.Opens & liveBit) != 0) {
        owner = live;
      } else if ((row.Opens & 1u) != 0) {
        // The resulting key opens it: counted in Values, but foreign to nobody.
        continue;
      } else if (row.Opens != 0) {
        owner = static_cast<size_t>(std::countr_zero(row.Opens));
      } else if (auto later = census.LaterOpeners.find(placeOf(row)); later != census.LaterOpeners.end()) {
        owner = later->second;
      } else {
        countKind(out.Unopened, s.Site);
        ++out.UnopenedCount;
        continue;
      }
      countKind(out.Foreign[owner], s.Site);
      ++out.ForeignCount;
    }
  }
  return out;
}

// Looks only at the last entry, so values must arrive grouped by site, as ownersOf delivers them.
// A, A, B gives A 2 and B 1; another A after that would start a second entry.
void countKind(valueKinds& kinds, std::string_view site) {
  if (kinds.empty() || kinds.back().first != site) kinds.emplace_back(site, 0);
  ++kinds.back().second;
}

std::string kindsText(const valueKinds& perKind) {
  std::vector<std::string> items;
  for (const auto& [site, n] : perKind) items.push_back(fmt::format("{} {}", n, humanSiteName(site)));
  return fmt::format("{}", fmt::join(items, ", "));
}

knownKey giteaBuiltInKey() { return {std::string(gitea::kFallbackSecretKey), "Gitea's built-in default"}; }

bool sameDatabase(const config::Document& a, const config::Document& b) {
  auto same = [&](std::string_view section, std::string_view key) {
    return a.GiteaValue(section, key) == b.GiteaValue(section, key);
  };
  // PostgreSQL's default search path starts with the user's own schema.
  if (config::DatabaseNamed(a) != config::DatabaseNamed(b) || !same("database", "USER")) return false;
  // Gitea places a SQLite file named by no PATH, or by a relative one,
  // below its work or data path.
  if (a.GiteaValue("database", "DB_TYPE") != "sqlite3" || a.GiteaValue("database", "PATH").starts_with('/')) {
    return true;
  }
  // The same relative PATH is another file under another base: data/gitea.db with WORK_PATH /a in
  // one document and /b in the other is not the same database.
  return same("", "WORK_PATH") && same("server", "APP_DATA_PATH");
}

bool namesNoDatabaseYet(const config::Document& doc) {
  if (doc.Value("database", "DB_TYPE") != "sqlite3") return false;
  const std::string path = doc.Value("database", "PATH").value_or("");
  if (!path.starts_with('/')) return false;
  auto st = base::StatEntry(path);
  // Only a definite not-found counts. A path that cannot be examined for another reason may hold a
  // database, so the answer is then false.
  return !st && st.error().IsNotFound();
}

// Drops from the keeper the keys that the census tried and found to open no value, and returns
// them. keys must be the list the census was taken with, in the same order. Failures only warn,
// and a key that could not be dropped is left out of the result.
std::vector<std::string> forgetUnopenedKeys(Op& op, const keyCensus& census, const std::vector<std::string>& keys,
                                            const std::vector<std::string>& keep) {
  const Core& c = *op.core();
  std::vector<std::string> forgotten;
  if (c.store() == nullptr) return forgotten;
  auto kept = c.store()->KeptKeys();
  if (!kept) {
    op.Warn(fmt::format("reading the kept keys: {}", kept.error()));
    return forgotten;
  }
  std::string inForce;
  if (auto live = currentGiteaSecretKey(c)) inForce = *live;
  for (const std::string& k : *kept) {
    // The key in force stays even if it opens nothing yet, since Gitea may store the next value
    // under it.
    if (k == inForce || std::ranges::find(keep, k) != keep.end()) continue;
    auto it = std::ranges::find(keys, k);
    // A key the census did not try may be under any value.
    if (it == keys.end()) continue;
    const size_t i = static_cast<size_t>(it - keys.begin());
    // With keys A, B, C and counts 4, 0, 1, only B can go. An index beyond the counts is treated
    // as untried.
    if (i >= census.Opens.size() || census.Opens[i] != 0) continue;
    if (auto s = c.store()->ForgetKey(k); !s) {
      op.Warn(fmt::format("forgetting a kept SECRET_KEY: {}", s.error()));
      continue;
    }
    forgotten.push_back(k);
  }
  return forgotten;
}

// Returns true only if Gitea was running and has been stopped here. One that was already down gets
// no rollback step, so an undo does not start it.
base::Result<bool> stopGiteaForGate(Op& op, bool startOnUndo) {
  const Core& c = *op.core();
  auto active = c.deps().Units->IsActive(op.Ctx(), kGiteaUnit);
  if (!active) return base::Failf("core: asking whether {} runs: {}", kGiteaUnit, active.error());
  if (!*active) return false;
  // Registered before the stop: a stop job that fails (one that timed out
  // and killed it) may still leave Gitea down.
  if (startOnUndo) {
    op.OnRollback([core = op.core()](Rollback& rb) {
      // The start runs on a deadline of its own and not on the operation's context, which may
      // already be cancelled or expired when the undo runs.
      auto started =
          withOwnDeadline([&](const base::Context& ctx) { return core->deps().Units->Start(ctx, kGiteaUnit); });
      if (!started) rb.Warn(fmt::format("rollback: starting {}: {}", kGiteaUnit, started.error()));
    });
  }
  if (auto s = c.deps().Units->Stop(op.Ctx(), kGiteaUnit); !s) {
    return base::Failf("core: stopping {} to read its database: {}", kGiteaUnit, s.error());
  }
  op.Log(fmt::format("{} stopped while its database is read", kGiteaUnit));
  return true;
}

}  // namespace hovrel::core
