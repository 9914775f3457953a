// The doctor's fix mode: a silent first pass, its replay, the known
// remediations keyed on its FAIL lines, and a live second pass that decides.

#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "internal/base/gotext.hpp"
#include "internal/base/regularfile.hpp"
#include "internal/config/document.hpp"
#include "internal/core/core.hpp"
#include "internal/core/doctor/doctor.hpp"
#include "internal/core/doctor/fix.hpp"
#include "internal/core/reencryptrecord.hpp"
#include "internal/core/secrets/generate.hpp"
#include "internal/core/secrets/resume.hpp"
#include "internal/pkgmgr/pkgmgr.hpp"
#include "internal/secrets/secrets.hpp"
#include "internal/state/store.hpp"

namespace hovrel::core {

namespace {

constexpr std::size_t kCaptureCapacity = 64;
constexpr std::string_view kNothingToFix = "doctor --fix: nothing to fix";

std::vector<Event> captureDoctor(Op& op, const DoctorOpts& opts) {
  EventQueue q = Start(op.core(), op.Ctx(), {.capacity = kCaptureCapacity, .lock = LockRule::None},
                       [opts](Op& inner) { return runDoctor(inner, opts, /*lockIsOurs=*/true); });
  return Drain(q);
}

// Whether app.ini names any of the four secrets itself, inline or through its
// _URI form. A fresh secrets file would then disagree with what Gitea runs
// with, and the next rotation would carry those foreign values into app.ini.
base::Result<bool> appINISetsSecrets(const std::string& path) {
  auto text = base::ReadRegularFile(path);
  if (!text) {
    if (text.error().IsNotFound()) return false;
    return text.error();
  }
  auto doc = config::ParseBytes(*text);
  if (!doc) return doc.error();
  for (const secrets::SecretKey& name : secrets::AllKeys()) {
    secrets::IniKey at = secrets::IniLocation(name);
    for (const std::string& key : {at.Key, at.Key + "_URI"}) {
      auto v = doc->Value(at.Section, key);
      if (v && !base::TrimSpace(*v).empty()) return true;
    }
  }
  return false;
}

// The fix stages stay open, as the doctor's checks do; what a fix did is
// said once its stage's work is over, so that a failure at the stage's end
// is reported as one.
void fixCACertificates(Op& op) {
  bool installed = false;
  auto fixed = op.UnclosedStage("fix: install ca-certificates", [&]() -> base::Status {
    pkgmgr::Manager* pm = op.core()->deps().PkgMgr.get();
    if (!pm) {
      op.Warn("FIX-SKIP: pkgmgr not wired; install ca-certificates manually (`apt install ca-certificates`)");
      return base::Ok();
    }
    if (auto s = pm->Install(op.Ctx(), {"ca-certificates"}); !s) return s;
    installed = true;
    return base::Ok();
  });
  if (!fixed) {
    op.Warn(fmt::format("FIX-FAIL: ca-certificates: {}", fixed.error()));
  } else if (installed) {
    op.Log("FIX-OK: ca-certificates installed");
  }
}

// The secrets operation's summary, or nothing when the fix was skipped.
base::Result<std::optional<std::string>> generateSecretsFile(Op& op) {
  const Core& c = *op.core();
  if (!c.deps().SecretsGenerator) {
    op.Warn("FIX-SKIP: secrets generator not wired; run `hovrel secrets generate --yes` manually");
    return std::nullopt;
  }
  if (!c.deps().Store) {
    op.Warn("FIX-SKIP: state store not wired; run `hovrel secrets generate --yes` manually");
    return std::nullopt;
  }
  const std::string& config = c.paths().Config;
  auto sets = appINISetsSecrets(config);
  if (!sets) {
    op.Warn(fmt::format("FIX-SKIP: cannot read {} ({}); fix it, then run `hovrel secrets generate --yes`", config,
                        sets.error()));
    return std::nullopt;
  }
  if (*sets) {
    op.Warn(fmt::format(
        "FIX-SKIP: app.ini already holds Gitea's secrets; run `hovrel gitea adopt --yes` to copy them into {}",
        c.paths().Secrets));
    return std::nullopt;
  }
  // As a step of the fix, under its lock: no other command can write the
  // file between the check above and the write.
  if (auto s = refuseWhileReencrypting(c); !s) return s.error();
  auto done = op.Nested([](Op& inner) { return runGenerateSecrets(inner, SecretsGenerateOpts{.Force = false}); });
  if (!done) return done.error();
  return std::move(*done);
}

void fixSecretsFile(Op& op) {
  auto fixed = op.UnclosedStage("fix: hovrel secrets generate", [&] { return generateSecretsFile(op); });
  if (!fixed) {
    op.Warn(fmt::format("FIX-FAIL: secrets generate: {}", fixed.error()));
  } else if (*fixed) {
    op.Log("FIX-OK: " + **fixed);
  }
}

// Every value under the key app.ini names, under the fix's lock: a
// record's run finished or undone, or values moved from kept keys.
void fixEncryptedValues(Op& op) {
  const Core& c = *op.core();
  const bool recorded = c.store() && c.store()->ReencryptRecord().has_value();
  const char* stage = recorded ? "fix: finish the SECRET_KEY re-encryption"
                               : "fix: move encrypted values to the SECRET_KEY app.ini names";
  auto fixed = op.UnclosedStage(stage, [&] { return settleEncryptedValues(op); });
  if (!fixed) {
    op.Warn(fmt::format("FIX-FAIL: {}: {}", recorded ? "SECRET_KEY re-encryption" : "encrypted values",
                        fixed.error()));
  } else {
    op.Log("FIX-OK: " + *fixed);
  }
}

// The first pass's verdict with the note, as this run's own final event.
base::Result<std::string> doctorTerminal(const std::vector<Event>& pass, std::string_view note) {
  for (const Event& e : pass) {
    if (auto* d = std::get_if<Done>(&e)) return fmt::format("{} — {}", d->Summary, note);
    if (auto* f = std::get_if<Failed>(&e)) return base::Errorf("{} — {}", f->Err.Message(), note);
  }
  return base::Errorf("{} — {}", "doctor: the first pass ended without a verdict", note);
}

base::Result<std::string> runDoctorFix(Op& op, const DoctorOpts& opts) {
  std::vector<Event> first = captureDoctor(op, opts);
  op.Send(StageStarted{"doctor: initial scan"});
  for (const Event& e : first) {
    if (!IsTerminal(e)) op.Send(e);
  }
  std::vector<DoctorFixKind> fixes = analyseFixable(first);
  if (fixes.empty()) return doctorTerminal(first, kNothingToFix);
  for (DoctorFixKind k : fixes) applyDoctorFix(op, k);
  op.Send(StageStarted{"doctor: re-scan after fixes"});
  return runDoctor(op, opts);
}

}  // namespace

std::vector<DoctorFixKind> analyseFixable(const std::vector<Event>& pass) {
  std::vector<DoctorFixKind> out;
  std::set<DoctorFixKind> taken;
  for (const Event& e : pass) {
    const auto* w = std::get_if<Warning>(&e);
    if (!w || !w->Msg.starts_with("FAIL:")) continue;
    DoctorFixKind k = DoctorFixKind::None;
    if (w->Msg.find("outbound HTTPS reachable") != std::string::npos) {
      k = DoctorFixKind::InstallCACertificates;
    } else if (w->Msg.find(kReencryptionCheckTitle) != std::string::npos ||
               w->Msg.find(kPutBackCheckTitle) != std::string::npos ||
               (w->Msg.find(kEncryptedValuesCheckTitle) != std::string::npos &&
                w->Msg.find("`hovrel doctor --fix --yes`") != std::string::npos)) {
      k = DoctorFixKind::FinishReencryption;
    } else if (w->Msg.find("secrets.ini real at") != std::string::npos &&
               w->Msg.find("file missing") != std::string::npos) {
      k = DoctorFixKind::GenerateSecrets;
    }
    if (k != DoctorFixKind::None && taken.insert(k).second) out.push_back(k);
  }
  return out;
}

void applyDoctorFix(Op& op, DoctorFixKind kind) {
  switch (kind) {
    case DoctorFixKind::InstallCACertificates: fixCACertificates(op); return;
    case DoctorFixKind::GenerateSecrets: fixSecretsFile(op); return;
    case DoctorFixKind::FinishReencryption: fixEncryptedValues(op); return;
    default: return;
  }
}

base::Result<EventQueue> Core::DoctorFix(const base::Context& ctx, DoctorOpts opts) const {
  if (!deps_.HostProber) {
    return base::Error("core: DoctorFix requires a HostProber (wire one via Deps.HostProber)");
  }
  // The fixes write, and what the first pass reads decides them: the lock
  // is held from before that pass, so a run under way is never taken for
  // one that stopped.
  return Start(shared_from_this(), ctx, {.capacity = kDoctorFixQueueCapacity, .lock = LockRule::First},
               [opts](Op& op) { return runDoctorFix(op, opts); });
}

}  // namespace hovrel::core
