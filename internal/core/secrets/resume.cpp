#include "internal/core/secrets/resume.hpp"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/atomicfile.hpp"
#include "internal/base/dir.hpp"
#include "internal/base/regularfile.hpp"
#include "internal/core/capabilities.hpp"
#include "internal/core/core.hpp"
#include "internal/core/reencryptrecord.hpp"
#include "internal/core/secrets/keeper.hpp"
#include "internal/core/secrets/keysource.hpp"
#include "internal/core/secrets/sqliteputback.hpp"
#include "internal/gitea/settings.hpp"
#include "internal/gitea/unit.hpp"
#include "internal/secrets/file.hpp"
#include "internal/state/store.hpp"

namespace hovrel::core {
namespace {

namespace fs = std::filesystem;

constexpr const char* kGiteaUnit = gitea::kUnitName;
constexpr std::string_view kKeyCopyPrefix = "reencrypt-new-secret-key-";
// No command sets a SECRET_KEY of the operator's choosing: the rotation
// makes a new one.
constexpr std::string_view kSetByHand =
    "put the key they are under in [security] SECRET_KEY of app.ini by hand, then re-run `hovrel doctor --fix "
    "--yes`";

// The copies of a new key that runs left in the state directory (root's
// own), by path, each holding the key and a line feed.
std::vector<knownKey> keyCopies(const Core& c) {
  std::vector<knownKey> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(c.store()->BaseDir(), ec)) {
    if (!e.path().filename().native().starts_with(kKeyCopyPrefix)) continue;
    auto text = base::ReadRegularFile(e.path(), 1 << 20);
    if (!text) continue;  // a copy that cannot be read adds no key
    std::string key = std::move(*text);
    if (key.ends_with('\n')) key.pop_back();
    out.push_back({std::move(key), e.path().string()});
  }
  std::ranges::sort(out, {}, &knownKey::Where);
  return out;
}

base::Status startGitea(const Core& c) {
  return withOwnDeadline([&](const base::Context& ctx) {
    // A crashed run may have left the unit past its start limit.
    (void)resetFailedUnit(c, ctx, kGiteaUnit);
    return c.deps().Units->Start(ctx, kGiteaUnit);
  });
}

// The secrets file holds want as its SECRET_KEY, its other secrets kept. A
// missing file has nothing to agree: the doctor's own check names it.
base::Status secretsFileHolds(const Core& c, const std::string& want) {
  const std::string& path = c.paths().Secrets;
  auto held = secrets::Read(path);
  if (!held) {
    if (held.error().IsNotFound()) return base::Ok();
    return base::Failf("core: reading {}: {}", path, held.error());
  }
  if (held->SecretKey == want) return base::Ok();
  auto owner = lookupServiceAccount(c);
  if (!owner) return base::Failf("core: chowning {}: {}", path, owner.error());
  if (auto s = secrets::Write(path, held->Set(secrets::kSecretKey, want), owner->Uid, owner->Gid); !s) {
    return base::Failf("core: writing {}: {}", path, s.error());
  }
  return base::Ok();
}

// What the secrets file holds once a recorded run is over: finished, the
// new key; undone, what it held before the run (its backup, written by the
// run) unless that is gone, and then the old key. It may have held a key
// app.ini never named (Gitea's default in force): undone, that is what it
// holds again.
std::string secretsAfterRun(const Core& c, const ReencryptRecord& record, bool toNew) {
  if (toNew) return record.NewKey;
  auto held = secrets::Read(c.paths().Secrets);
  if (held && held->SecretKey != record.NewKey) return held->SecretKey;
  auto before = secrets::Read(c.paths().Secrets + ".bak");
  return before && before->SecretKey != record.NewKey ? before->SecretKey : record.OldKey;
}

// One settling: what it found and did, for its later steps and for
// whether Gitea may start.
class settling {
 public:
  explicit settling(Op& op) : op_(op), c_(*op.core()) {}

  base::Result<std::string> Run() {
    auto r = settle();
    // Gitea runs again whenever what it reads names the key every value
    // is under, whatever failed after that was known; a refusal that
    // changed nothing leaves it as it was found.
    const bool start = consistent_ || (!changed_ && wasActive_);
    if (!stopped_ || !start) {
      if (stopped_ && !r) op_.Warn(fmt::format("{} stays stopped", kGiteaUnit));
      return r;
    }
    if (auto s = startGitea(c_); !s) {
      const std::string why = fmt::format("{} did not start: {}", kGiteaUnit, s.error());
      if (!r) return base::Failf("{}; {}", r.error(), why);
      return base::Failf("core: {}, but {}", *r, why);
    }
    op_.Log(fmt::format("{} started", kGiteaUnit));
    return r;
  }

 private:
  base::Result<std::string> settle() {
    auto rec = readReencryptRecord(c_);
    if (rec) {
      record_ = std::move(*rec);
    } else {
      unreadable_ = true;
    }
    auto origin = currentGiteaSecretKeyOrigin(c_);
    if (origin) target_ = origin->Value;
    keys_ = keysOnHost(c_, target_);
    for (const knownKey& k : keys_) values_.push_back(k.Value);
    // Every key that may open a value is kept before any value moves.
    if (auto s = keepKeysInPlay(c_, values_); !s) return s.error();
    if (auto s = stopGitea(); !s) return s.error();
    auto putBack = finishSQLitePutBack(sqlitePutBackPath(c_.store()->BaseDir().string()));
    if (!putBack) {
      // Part of the database may have moved: Gitea waits for another try.
      changed_ = true;
      return base::Failf("core: {}", putBack.error());
    }
    if (*putBack) {
      changed_ = true;
      op_.Log(**putBack);
    }
    auto census = takeKeyCensus(c_, op_.Ctx(), c_.paths().Config, values_);
    if (!origin) return unknownKey(origin.error(), census);
    if (!census) return base::Failf("core: reading Gitea's encrypted values: {}", census.error());
    return settleUnder(*census);
  }

  base::Status stopGitea() {
    auto active = c_.deps().Units->IsActive(op_.Ctx(), kGiteaUnit);
    wasActive_ = active && *active;
    // Nothing in the database moves under a running Gitea.
    if (auto s = withOwnDeadline([&](const base::Context& ctx) { return c_.deps().Units->Stop(ctx, kGiteaUnit); });
        !s) {
      return base::Failf("core: stopping {}: {}", kGiteaUnit, s.error());
    }
    stopped_ = true;
    op_.Log(fmt::format("{} stopped", kGiteaUnit));
    return base::Ok();
  }

  // app.ini names no key that can be read (a key file gone): the census
  // names the key to set, or says that none here opens the values.
  base::Error unknownKey(const base::Error& why, const base::Result<keyCensus>& census) {
    const std::string head = fmt::format("core: determining the SECRET_KEY app.ini names: {}", why);
    if (!census) return base::Errorf("{} — fix app.ini, then re-run", head);
    std::vector<std::string> holders;
    for (size_t i = 0; i < census->Opens.size(); ++i) {
      if (census->Opens[i] == 0) continue;
      holders.push_back(fmt::format("{} under the key held in {}", census->Opens[i], keys_[i].Where));
    }
    const valueOwners owners = ownersOf(*census);
    if (holders.empty()) {
      return base::Errorf("{} — and no SECRET_KEY this host holds opens the {} encrypted value(s) in Gitea's "
                          "database; {}",
                          head, owners.Values, kSetByHand);
    }
    return base::Errorf("{} — of the {} encrypted value(s) in Gitea's database, {}; put that key where app.ini "
                        "names it ([security] SECRET_KEY, or the file SECRET_KEY_URI names), then re-run `hovrel "
                        "doctor --fix --yes`",
                        head, owners.Values, fmt::join(holders, "; "));
  }

  // Which key of the record a value is under when it opens under both:
  // before a commit the old key's, after one the new key's. Where the
  // record cannot tell (the last commit got no answer), the values decide
  // if they all point one way.
  std::optional<RowsUnder> recordedRows(const keyCensus& census, uint32_t oldBit, uint32_t newBit) const {
    if ((*record_)->Rows != RowsUnder::Either) return (*record_)->Rows;
    int64_t oldOnly = 0, newOnly = 0;
    for (const secretdb::SiteReport& s : census.Report.Sites) {
      for (const secretdb::RowRef& r : s.Rows) {
        oldOnly += (r.Opens & oldBit) != 0 && (r.Opens & newBit) == 0;
        newOnly += (r.Opens & newBit) != 0 && (r.Opens & oldBit) == 0;
      }
    }
    if (newOnly == 0 && oldOnly > 0) return RowsUnder::OldKey;
    if (oldOnly == 0 && newOnly > 0) return RowsUnder::NewKey;
    return std::nullopt;
  }

  uint32_t bitOf(const std::string& key) const {
    auto it = std::ranges::find(values_, key);
    const size_t i = static_cast<size_t>(it - values_.begin());
    return i < 32 ? 1u << i : 0u;
  }

  base::Result<std::string> settleUnder(const keyCensus& census) {
    // The record decides only for a run app.ini names a key of.
    const bool toNew = record_ && *record_ && target_ == (*record_)->NewKey;
    const bool toOld = record_ && *record_ && !toNew && target_ == (*record_)->OldKey;
    uint32_t fromBit = 0;  // the record's other key: what a value both open may be under
    std::optional<RowsUnder> rows;
    if (toNew || toOld) {
      const uint32_t oldBit = bitOf((*record_)->OldKey), newBit = bitOf((*record_)->NewKey);
      fromBit = toNew ? oldBit : newBit;
      rows = recordedRows(census, oldBit, newBit);
    }
    const bool bothAreFrom = rows && (*rows == RowsUnder::OldKey) == toNew;
    std::map<size_t, std::vector<secretdb::RowRef>> moves;  // by the key they leave
    int64_t undecided = 0, unopened = 0;
    for (const secretdb::SiteReport& s : census.Report.Sites) {
      for (secretdb::RowRef r : s.Rows) {
        size_t from = 0;
        if ((r.Opens & 1u) != 0) {
          if ((r.Opens & fromBit) == 0) continue;
          if (!bothAreFrom) {
            undecided += !rows;
            continue;
          }
          from = static_cast<size_t>(std::countr_zero(fromBit));
        } else if (r.Opens != 0) {
          from = static_cast<size_t>(std::countr_zero(r.Opens));
        } else if (auto later = census.LaterOpeners.find(censusPlace{r.Table, r.PK, r.Field});
                   later != census.LaterOpeners.end()) {
          from = later->second;
        } else {
          ++unopened;
          continue;
        }
        r.Category = secretdb::Category::DecryptsOld;
        moves[from].push_back(r);
      }
    }
    if (undecided > 0) {
      op_.Warn(fmt::format("{} value(s) open under both keys of the record and it cannot say which they are "
                           "under; they stay as they are",
                           undecided));
    }
    if (census.Opens[0] == 0 && moves.empty() && unopened > 0) return refuseUnopened(unopened);

    int64_t moved = 0;
    if (!moves.empty()) {
      if (record_ && *record_) {
        ReencryptRecord rec = **record_;
        rec.Stage = "doctor --fix";
        rec.Rows = RowsUnder::Either;
        if (auto s = writeReencryptRecord(c_, rec); !s) return base::Failf("core: {}", s.error());
      }
      for (const auto& [from, rows] : moves) {
        auto n = move(rows, from);
        if (!n) return n.error();
        moved += *n;
      }
    }
    if (toNew || toOld) {
      ReencryptRecord rec = **record_;
      rec.Stage = "doctor --fix";
      rec.Rows = toNew ? RowsUnder::NewKey : RowsUnder::OldKey;
      // Where the rows are is what matters after a crash from here on.
      (void)writeReencryptRecord(c_, rec);
    }

    auto again = takeKeyCensus(c_, op_.Ctx(), c_.paths().Config, values_);
    if (!again) return base::Failf("core: reading Gitea's encrypted values again: {}", again.error());
    const valueOwners after = ownersOf(*again);
    if (after.ForeignCount > 0) {
      return base::Failf("core: {} value(s) still open only under another key than the one app.ini names after "
                         "the move — run `hovrel doctor --fix --yes` again",
                         after.ForeignCount);
    }
    consistent_ = true;

    std::vector<std::string> notes;
    if (after.UnopenedCount > 0) {
      notes.push_back(fmt::format("{} value(s) open under no SECRET_KEY this host holds — no fix here can open them",
                                  after.UnopenedCount));
    }
    // The secrets file agrees with the key Gitea runs with; Gitea's
    // default in force is no key to write there.
    const std::string secretsWant =
        toNew || toOld ? secretsAfterRun(c_, **record_, toNew)
                       : (target_ == gitea::kFallbackSecretKey ? std::string() : target_);
    if (!secretsWant.empty()) {
      if (auto s = secretsFileHolds(c_, secretsWant); !s) {
        return base::Failf("{} — the record {} stays", s.error(), reencryptRecordPath(c_));
      }
    }
    const std::vector<std::string> forgotten = forgetUnopenedKeys(op_, *again, values_, {target_});
    if (!forgotten.empty()) {
      op_.Log(fmt::format("{} kept SECRET_KEY(s) that open no value forgotten", forgotten.size()));
    }
    for (const knownKey& copy : keyCopies(c_)) (void)::unlink(copy.Where.c_str());
    auto cleared = clearRecord();
    if (!cleared) return cleared.error();
    if (!cleared->empty()) notes.push_back(*cleared);

    std::string done;
    if (toNew || toOld) {
      done = fmt::format("SECRET_KEY re-encryption {}: every encrypted row is under the {} SECRET_KEY app.ini names "
                         "({} value(s) moved)",
                         toNew ? "finished" : "undone", toNew ? "new" : "old", moved);
    } else {
      done = fmt::format("every encrypted value {}is under the SECRET_KEY app.ini names ({} value(s) moved from {} "
                         "other key(s))",
                         after.UnopenedCount > 0 ? "that a key on this host opens " : "", moved, moves.size());
    }
    if (notes.empty()) return done;
    return fmt::format("{}; {}", done, fmt::join(notes, "; "));
  }

  base::Result<int64_t> move(const std::vector<secretdb::RowRef>& rows, size_t from) {
    const std::string& where = from < keys_.size() ? keys_[from].Where : std::string("a kept key");
    auto db = c_.deps().SecretDBOpener(op_.Ctx(), c_.paths().Config);
    if (!db) return base::Failf("core: opening the Gitea database: {}", db.error());
    changed_ = true;
    auto n = (*db)->Reencrypt(op_.Ctx(), rows, values_[from], target_);
    (void)(*db)->Close();  // after the commit the values are where it put them
    if (!n) return base::Failf("core: moving the values under the key held in {}: {}", where, n.error());
    op_.Log(fmt::format("{} value(s) moved from the key held in {} to the key app.ini names", *n, where));
    return *n;
  }

  // Nothing opens under the key app.ini names, and no key here opens what
  // is there: nothing to move, and the record protects no value (its keys
  // stay kept). It goes, so that setting the key is not refused on it.
  base::Error refuseUnopened(int64_t unopened) {
    const bool recorded = unreadable_ || (record_ && *record_);
    auto cleared = clearRecord();
    std::string record;
    if (!cleared) {
      record = fmt::format(" ({})", cleared.error());
    } else if (!cleared->empty()) {
      record = fmt::format(" ({})", *cleared);
    } else if (recorded) {
      record = fmt::format(" (the record {} is removed: neither of its keys opens a value, and both stay kept)",
                           reencryptRecordPath(c_));
    }
    return base::Errorf(
        "core: no encrypted value in Gitea's database opens under the SECRET_KEY app.ini names, and no SECRET_KEY "
        "this host holds opens the {} value(s) there — nothing was moved{}; {}",
        unopened, record, kSetByHand);
  }

  // The record goes once nothing it names is needed: a record that cannot
  // be read is set aside beside it, for the operator. What was done, for
  // the summary; empty when there was none.
  base::Result<std::string> clearRecord() {
    const std::string path = reencryptRecordPath(c_);
    if (unreadable_) {
      const std::string aside = fmt::format("{}.unreadable-{}", path, utcStamp(std::chrono::system_clock::now()));
      auto dir = base::Dir::Open(c_.store()->BaseDir());
      if (!dir) return base::Failf("core: setting aside {}: {}", path, dir.error());
      if (auto s = dir->Rename(fs::path(path).filename().native(), *dir, fs::path(aside).filename().native()); !s) {
        return base::Failf("core: setting aside {}: {}", path, s.error());
      }
      if (auto s = dir->Sync(); !s) return base::Failf("core: setting aside {}: {}", path, s.error());
      return fmt::format("the record {}, which cannot be read, is set aside as {}", path, aside);
    }
    if (!record_ || !*record_) return std::string();
    if (auto s = removeReencryptRecord(c_); !s) return base::Failf("core: {}", s.error());
    const bool named = target_ == (*record_)->OldKey || target_ == (*record_)->NewKey;
    if (named) return std::string();
    return fmt::format("the record {}, of a run neither of whose keys app.ini names, is removed", path);
  }

  Op& op_;
  const Core& c_;
  // nullopt: the record could not be read (unreadable_); an empty optional
  // inside: there is none.
  std::optional<std::optional<ReencryptRecord>> record_;
  bool unreadable_ = false;
  std::string target_;  // the key app.ini names; empty when it cannot be read
  std::vector<knownKey> keys_;
  std::vector<std::string> values_;
  bool stopped_ = false;
  bool wasActive_ = false;
  bool changed_ = false;     // a value or a file of Gitea's changed
  bool consistent_ = false;  // every value a key opens is under the key app.ini names
};

}  // namespace

std::vector<knownKey> keysOnHost(const Core& c, const std::string& appIniKey) {
  std::vector<knownKey> first;
  if (!appIniKey.empty()) first.push_back({appIniKey, c.paths().Config});
  if (c.store() != nullptr) {
    if (auto rec = readReencryptRecord(c); rec && *rec) {
      first.push_back({(*rec)->OldKey, reencryptRecordPath(c)});
      first.push_back({(*rec)->NewKey, reencryptRecordPath(c)});
    }
    for (knownKey& k : keyCopies(c)) first.push_back(std::move(k));
  }
  return knownKeys(c, std::move(first));
}

base::Result<std::string> settleEncryptedValues(Op& op) {
  const Core& c = *op.core();
  if (!c.store()) return base::Failf("core: no state store configured");
  // The record and the values are read and acted on under the operation's
  // lock, so that a run still under way is never taken for one that stopped.
  if (!op.HoldsLock()) return base::Failf("core: settling the SECRET_KEY: the host lock is not held");
  if (!c.deps().SecretDBOpener) {
    return base::Failf("core: settling the SECRET_KEY needs database access, but none is configured");
  }
  return settling(op).Run();
}

}  // namespace hovrel::core
