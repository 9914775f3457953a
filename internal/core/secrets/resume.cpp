#include "internal/core/secrets/resume.hpp"

#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "internal/core/capabilities.hpp"
#include "internal/core/core.hpp"
#include "internal/core/reencryptrecord.hpp"
#include "internal/core/secrets/keeper.hpp"
#include "internal/core/secrets/keysource.hpp"
#include "internal/gitea/unit.hpp"
#include "internal/secrets/file.hpp"
#include "internal/state/store.hpp"

namespace hovrel::core {
namespace {

constexpr const char* kGiteaUnit = gitea::kUnitName;

// Which values move, and which key they are under until then.
struct moves {
  std::vector<secretdb::RowRef> rows;  // each marked as under the key they leave
  int64_t undecided = 0;               // open under both keys, where the record cannot say which
};

// The values to move from `from` to the key app.ini names. A value that
// opens under `from` alone moves. One that opens under both moves only when
// the record knows the run's rows are under `from`: before any write a value
// that opens under the old key is the old key's, and after a commit one that
// opens under the new key is the new key's. Where the record cannot tell
// (the last commit got no answer), the values decide if they all point one
// way; otherwise such a value stays where it is.
moves toMove(const secretdb::Report& report, bool fromOld, RowsUnder recorded) {
  int64_t oldOnly = 0, newOnly = 0;
  for (const secretdb::SiteReport& s : report.Sites) {
    for (const secretdb::RowRef& r : s.Rows) {
      if (r.Category == secretdb::Category::DecryptsOld) ++oldOnly;
      if (r.Category == secretdb::Category::AlreadyNew && !r.OpensUnderBoth) ++newOnly;
    }
  }
  std::optional<RowsUnder> rowsUnder;
  if (recorded != RowsUnder::Either) {
    rowsUnder = recorded;
  } else if (newOnly == 0 && oldOnly > 0) {
    rowsUnder = RowsUnder::OldKey;
  } else if (oldOnly == 0 && newOnly > 0) {
    rowsUnder = RowsUnder::NewKey;
  }
  const bool bothAreFrom = rowsUnder && (*rowsUnder == RowsUnder::OldKey) == fromOld;
  moves out;
  for (const secretdb::SiteReport& s : report.Sites) {
    for (secretdb::RowRef r : s.Rows) {
      const bool both = r.Category == secretdb::Category::AlreadyNew && r.OpensUnderBoth;
      const bool onlyFrom = fromOld ? r.Category == secretdb::Category::DecryptsOld
                                    : r.Category == secretdb::Category::AlreadyNew && !r.OpensUnderBoth;
      if (both && !rowsUnder) ++out.undecided;
      if (!onlyFrom && !(both && bothAreFrom)) continue;
      r.Category = secretdb::Category::DecryptsOld;
      out.rows.push_back(r);
    }
  }
  return out;
}

// How many values still open under `from` alone.
int64_t leftUnder(const secretdb::Report& report, bool fromOld) {
  int64_t n = 0;
  for (const secretdb::SiteReport& s : report.Sites) {
    for (const secretdb::RowRef& r : s.Rows) {
      if (fromOld ? r.Category == secretdb::Category::DecryptsOld
                  : r.Category == secretdb::Category::AlreadyNew && !r.OpensUnderBoth) {
        ++n;
      }
    }
  }
  return n;
}

base::Result<secretdb::Report> readRows(const Core& c, const base::Context& ctx, const ReencryptRecord& rec) {
  auto db = c.deps().SecretDBOpener(ctx, c.paths().Config);
  if (!db) return base::Failf("core: opening the Gitea database: {}", db.error());
  auto r = (*db)->ClassifySettled(ctx, rec.OldKey, rec.NewKey);
  // Nothing was written: what was read, or why not, is the answer.
  (void)(*db)->Close();
  if (!r) return base::Failf("core: reading the encrypted rows: {}", r.error());
  return r;
}

// The secrets file agrees with the run's outcome, its other secrets kept:
// finished, it holds the new key; undone, it holds what it held before the
// run (its backup, written by the run) unless that is gone, and then the
// old key. It may have held a key app.ini never named (Gitea's default in
// force): undone, that is what it holds again.
base::Status secretsFileAgrees(const Core& c, const ReencryptRecord& record, bool toNew) {
  const std::string& path = c.paths().Secrets;
  auto held = secrets::Read(path);
  if (!held) return base::Failf("core: reading {}: {}", path, held.error());
  std::string want;
  if (toNew) {
    if (held->SecretKey == record.NewKey) return base::Ok();
    want = record.NewKey;
  } else {
    if (held->SecretKey != record.NewKey) return base::Ok();
    auto before = secrets::Read(path + ".bak");
    want = before && before->SecretKey != record.NewKey ? before->SecretKey : record.OldKey;
  }
  auto owner = lookupServiceAccount(c);
  if (!owner) return base::Failf("core: chowning {}: {}", path, owner.error());
  if (auto s = secrets::Write(path, held->Set(secrets::kSecretKey, want), owner->Uid, owner->Gid); !s) {
    return base::Failf("core: writing {}: {}", path, s.error());
  }
  return base::Ok();
}

base::Status startGitea(const Core& c) {
  return withOwnDeadline([&](const base::Context& ctx) {
    // A crashed run may have left the unit past its start limit.
    (void)resetFailedUnit(c, ctx, kGiteaUnit);
    return c.deps().Units->Start(ctx, kGiteaUnit);
  });
}

base::Result<std::string> finish(Op& op, const ReencryptRecord& record) {
  const Core& c = *op.core();
  const std::string recordPath = reencryptRecordPath(c);
  auto inForce = currentGiteaSecretKeyOrigin(c);
  if (!inForce) {
    return base::Failf("core: determining the SECRET_KEY app.ini names: {} — fix app.ini, then re-run", inForce.error());
  }
  const std::string& target = inForce->Value;
  if (target != record.OldKey && target != record.NewKey) {
    return base::Failf(
        "core: app.ini names neither SECRET_KEY of the unfinished re-encryption in {} — set [security] SECRET_KEY "
        "to one of its two keys, then re-run",
        recordPath);
  }
  const bool toNew = target == record.NewKey;
  if (auto s = keepKeysInPlay(c, {record.OldKey, record.NewKey}); !s) return s.error();
  if (!c.deps().SecretDBOpener) {
    return base::Failf("core: finishing the re-encryption needs database access, but none is configured");
  }

  // Nothing in the database moves under a running Gitea.
  if (auto s = withOwnDeadline([&](const base::Context& ctx) { return c.deps().Units->Stop(ctx, kGiteaUnit); });
      !s) {
    return base::Failf("core: stopping {}: {}", kGiteaUnit, s.error());
  }
  op.Log("gitea.service stopped");
  auto report = readRows(c, op.Ctx(), record);
  if (!report) return report.error();
  moves m = toMove(*report, toNew, record.Rows);
  *report = secretdb::Report{};
  if (m.undecided > 0) {
    op.Warn(fmt::format("{} value(s) open under both keys and the record cannot say which they are under; "
                        "they stay as they are",
                        m.undecided));
  }
  ReencryptRecord rec = record;
  int64_t moved = 0;
  if (!m.rows.empty()) {
    rec.Stage = "doctor --fix";
    rec.Rows = RowsUnder::Either;
    if (auto s = writeReencryptRecord(c, rec); !s) return base::Failf("core: {}", s.error());
    auto db = c.deps().SecretDBOpener(op.Ctx(), c.paths().Config);
    if (!db) return base::Failf("core: opening the Gitea database: {}", db.error());
    const std::string& from = toNew ? record.OldKey : record.NewKey;
    auto n = (*db)->Reencrypt(op.Ctx(), m.rows, from, target);
    (void)(*db)->Close();  // after the commit the rows are where it put them
    if (!n) return base::Failf("core: re-encrypting the rows: {}", n.error());
    moved = *n;
    op.Log(fmt::format("{} value(s) moved to the {} key", moved, toNew ? "new" : "old"));
  }
  rec.Rows = toNew ? RowsUnder::NewKey : RowsUnder::OldKey;
  // Where the rows are is what matters after a crash from here on.
  (void)writeReencryptRecord(c, rec);
  if (auto s = secretsFileAgrees(c, record, toNew); !s) return s.error();

  auto again = readRows(c, op.Ctx(), record);
  if (!again) return again.error();
  if (int64_t left = leftUnder(*again, toNew); left > 0) {
    return base::Failf("core: {} value(s) still open only under the {} key after the move — the record {} stays",
                       left, toNew ? "old" : "new", recordPath);
  }
  // Every row is under the key app.ini names: neither the copy nor the
  // record is needed any more. Only a copy the run itself names in the
  // state directory goes.
  if (const std::filesystem::path copy = record.KeyCopy;
      copy.parent_path() == c.store()->BaseDir() && copy.filename().native().starts_with("reencrypt-new-secret-key-")) {
    (void)::unlink(copy.c_str());
  }
  if (auto s = removeReencryptRecord(c); !s) return base::Failf("core: {}", s.error());
  std::string done = fmt::format("every encrypted row is under the {} SECRET_KEY app.ini names ({} value(s) moved)",
                                 toNew ? "new" : "old", moved);
  if (auto s = startGitea(c); !s) {
    return base::Failf("core: {}, but {} did not start: {}", done, kGiteaUnit, s.error());
  }
  op.Log("gitea.service started");
  return fmt::format("SECRET_KEY re-encryption {}: {}", toNew ? "finished" : "undone", done);
}

}  // namespace

base::Result<std::string> finishReencryption(Op& op) {
  const Core& c = *op.core();
  if (!c.store()) return base::Failf("core: no state store configured");
  // The record is read and acted on under the operation's lock, so that a
  // run still under way is never taken for one that stopped.
  if (!op.HoldsLock()) return base::Failf("core: finishing the re-encryption: the host lock is not held");
  auto record = readReencryptRecord(c);
  if (!record) return base::Failf("core: {}", record.error());
  if (!*record) return std::string("no unfinished SECRET_KEY re-encryption");
  return finish(op, **record);
}

}  // namespace hovrel::core
