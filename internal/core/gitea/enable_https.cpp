// The HTTPS switch of a live Gitea: [server] keys rewritten through the
// change engine, with the capability drop-in in front of a low port.

#include "internal/core/gitea/enable_https.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>

#include "internal/base/atomicfile.hpp"
#include "internal/base/gotext.hpp"
#include "internal/config/defaults.hpp"
#include "internal/core/capabilities.hpp"
#include "internal/core/config/engine.hpp"
#include "internal/core/core.hpp"
#include "internal/core/gitea/inspect.hpp"
#include "internal/core/gitea/serving.hpp"
#include "internal/core/operation.hpp"
#include "internal/gitea/unit.hpp"

namespace hovrel::core {
namespace {

constexpr const char* kUnit = gitea::kUnitName;
constexpr service::Scope kSystem = service::Scope::System;
constexpr int kStandardHTTPSPort = 443;
// Linux by default lets only a process with CAP_NET_BIND_SERVICE bind a port below this one, so
// 443 needs the grant and 8443 does not.
constexpr int kFirstUnprivilegedPort = 1024;

// Compares without regard to ASCII case and independently of the locale, so "HTTPS" equals
// "https". Bytes outside A to Z must match exactly.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Runs under its own bounded context: a cancelled run must still take the
// grant back.
void undoCapsDropIn(Op& op) {
  // Failures in here become warnings and are not returned, so the error that caused the rollback
  // stays the one the caller reports.
  op.Warn("rollback: removing the capability drop-in deployed by this run");
  if (auto s = removeDropIn(*op.core(), kUnit, std::string(kCapsDropIn), kSystem); !s) {
    op.Warn(fmt::format("rollback: removing the drop-in: {}", s.error()));
    // With the drop-in still on disk a reload would only load the same grant again, so there is
    // nothing more to do here.
    return;
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kUndoTimeout);
  if (auto s = op.core()->deps().Units->DaemonReload(ctx, kSystem); !s) {
    op.Warn(fmt::format("rollback: reloading systemd: {}", s.error()));
  }
  cancel();
}

// The two specific refusals come first, so a relative or unreadable app.ini gets its own message
// and not the general one about a missing install. Both app.ini and the unit must be there, since
// the switch rewrites the one and restarts the other.
base::Result<GiteaInspection> inspectLive(Op& op, const std::string& profile) {
  GiteaInspection insp = op.core()->InspectGiteaInstall(op.Ctx());
  if (auto s = refuseRelativeConfig(insp); !s) return s.error();
  if (auto s = refuseUnreadableConfig(insp); !s) return s.error();
  if (!insp.ConfigPresent || !insp.UnitPresent) {
    return base::Failf(
        "core: no live Gitea install to switch (config present: {}, unit present: {}) — "
        "enable-https works on an installed instance; use `gitea install --serving {}` on a fresh "
        "host",
        insp.ConfigPresent, insp.UnitPresent, profile);
  }
  return insp;
}

// The profile is checked before the first stage, so a wrong one is refused without looking at the
// host. Up to the capability gate the steps only inspect and check; from the gate on, every early
// return must first take the grant back through undoCaps.
base::Result<std::string> runEnableHTTPS(Op& op, const EnableHTTPSOpts& opts) {
  const ServingOpts& s = opts.Serving;
  if (s.Profile != config::kServeHTTPSACME && s.Profile != config::kServeHTTPSManual) {
    return base::Failf("core: enable-https switches to https-acme or https-manual, got profile {}",
                       base::Quote(s.Profile));
  }
  auto insp = op.Stage("inspect", [&] { return inspectLive(op, s.Profile); });
  if (!insp) return insp.error();
  const std::string& path = insp->ConfigPath;

  auto current = parseAppINIAt(op, path);
  if (!current) return current.error();
  // Ends as a success without changing anything, whatever port or profile was asked for. The case
  // is ignored, so PROTOCOL = HTTPS counts too.
  if (auto p = current->Value("server", "PROTOCOL"); p && equalFoldASCII(*p, "https")) {
    return std::string("Gitea already serves https — nothing to do");
  }

  // The port Gitea holds now is freed by the restart, so it is not probed.
  int livePort = insp->Active.value_or(false) ? base::ParseDecimal<int>(insp->HTTPPort).value_or(0) : 0;
  // livePort is 0, which is no real port, when Gitea is not known to be running or its HTTP_PORT
  // is not a decimal number; then no port counts as held by Gitea.
  if (auto st = op.Stage("serving preflight",
                         [&] {
                           return s.Profile == config::kServeHTTPSACME
                                      ? preflightACME(op, s, livePort)
                                      : preflightManualTLS(op, s, livePort);
                         });
      !st) {
    return st.error();
  }

  // The grant has to be in place before the restart, because the restarted Gitea binds the new
  // port at once. The gate hands back an empty function when it deployed nothing, and undoCaps
  // tests for that before calling it.
  auto undo = gateBindCapability(op, *insp, s, opts.GrantCaps);
  if (!undo) return undo.error();
  auto undoCaps = [&] {
    if (*undo) (*undo)();
  };

  auto target = httpsTarget(*current, s);
  if (!target) {
    undoCaps();
    return target.error();
  }
  auto changes = emitDiff(op, *current, *target);
  // A run that changes nothing in app.ini must not leave a new capability behind either, so the
  // grant is withdrawn although the result is a success.
  if (changes.empty()) {
    undoCaps();
    return std::string("no changes to apply");
  }
  // The grant goes first, then the runner's undo puts the old app.ini back
  // and restarts Gitea on it, without the capability.
  if (auto backup = applyTargetToDiskAt(op, path, *target); !backup) {
    undoCaps();
    return backup.error();
  }
  if (auto st = restartAndPingAt(op, op.Ctx(), path); !st) {
    undoCaps();
    return st.error();
  }
  // On success undoCaps is not called: the drop-in stays, as Gitea needs it again at each later
  // start.
  return fmt::format("https enabled ({}) — Gitea now serves {}", s.Profile,
                     target->Value("server", "ROOT_URL").value_or(""));
}

}  // namespace

// Only https-manual may choose its port, and 0 means not chosen. Manual with 8443 gives 8443,
// manual with 0 gives 443, and https-acme gives 443 even when a port is set.
int httpsPort(const ServingOpts& s) {
  if (s.Profile == config::kServeHTTPSManual && s.HTTPSPort != 0) return s.HTTPSPort;
  return kStandardHTTPSPort;
}

// Decides from the cheapest answer to the costliest: a port from 1024 up, a unit that already
// grants the capability, hovrel's own unit, a refusal without consent, and last the drop-in. Port
// 8443 returns at the first test; 443 goes on. Only the last case returns a function that has
// something to undo.
base::Result<CapsUndo> gateBindCapability(Op& op, const GiteaInspection& insp,
                                          const ServingOpts& s, bool grantCaps) {
  int port = httpsPort(s);
  if (port >= kFirstUnprivilegedPort) return CapsUndo{};
  if (insp.UnitBindCap) {
    op.Log(fmt::format("the unit already grants CAP_NET_BIND_SERVICE — binding port {} is covered",
                       port));
    return CapsUndo{};
  }
  // Our own unit template grants the capability itself.
  if (insp.UnitOurs) return CapsUndo{};
  if (!grantCaps) {
    return base::Failf(
        "core: port {} needs CAP_NET_BIND_SERVICE, but gitea.service (not written by hovrel) does "
        "not grant it — re-run with --grant-caps to let hovrel add a drop-in with:\n\n{}\nor add "
        "these directives to your unit yourself and daemon-reload",
        port, kCapsDropInText);
  }
  op.Log(fmt::format(
      "deploying {}.d/{}.conf (--grant-caps): CAP_NET_BIND_SERVICE for port {} — your unit file "
      "itself stays untouched",
      kUnit, kCapsDropIn, port));
  const Core& c = *op.core();
  if (auto st = deployDropIn(c, kUnit, std::string(kCapsDropIn), kCapsDropInText, kSystem); !st) {
    return base::Failf("core: deploying the capability drop-in: {}", st.error());
  }
  if (auto st = c.deps().Units->DaemonReload(op.Ctx(), kSystem); !st) {
    // A grant must not linger after a run that failed.
    undoCapsDropIn(op);
    return base::Failf("core: reloading systemd: {}", st.error());
  }
  // The function holds op by reference, so it may be called only while the operation is still
  // running.
  return CapsUndo([&op] { undoCapsDropIn(op); });
}

// Serialises and parses the document to get an independent copy. The current one must stay as it
// is, because the caller compares the two to show the difference. An error on any key discards the
// half-changed copy.
base::Result<config::Document> httpsTarget(const config::Document& current, const ServingOpts& s) {
  auto bytes = current.Bytes();
  if (!bytes) return base::Failf("core: serializing current config: {}", bytes.error());
  auto copy = config::ParseBytes(*bytes);
  if (!copy) return base::Failf("core: reparsing current config: {}", copy.error());
  // A domain given in the options wins over the one in app.ini. Either way it is written back
  // below, so DOMAIN and ROOT_URL name the same host.
  std::string domain = s.Domain.empty() ? copy->Value("server", "DOMAIN").value_or("") : s.Domain;
  if (domain.empty()) {
    return base::Failf("core: no domain for ROOT_URL — the live config has no [server] DOMAIN; pass --domain");
  }
  int port = httpsPort(s);
  std::string root = config::RootURL(true, domain, port);
  std::vector<std::pair<std::string_view, std::string>> keys;
  keys.emplace_back("PROTOCOL", "https");
  keys.emplace_back("HTTP_PORT", std::to_string(port));
  if (s.Profile == config::kServeHTTPSACME) {
    keys.emplace_back("ENABLE_ACME", "true");
    keys.emplace_back("ACME_ACCEPTTOS", "true");
    keys.emplace_back("ACME_EMAIL", s.ACMEEmail);
    // Gitea itself listens on port 80 as well and sends plain HTTP requests on to HTTPS, so old
    // http links go on working.
    keys.emplace_back("REDIRECT_OTHER_PORT", "true");
    keys.emplace_back("PORT_TO_REDIRECT", "80");
  } else {
    keys.emplace_back("CERT_FILE", s.CertFile);
    keys.emplace_back("KEY_FILE", s.KeyFile);
  }
  keys.emplace_back("DOMAIN", domain);
  keys.emplace_back("ROOT_URL", root);
  keys.emplace_back("LOCAL_ROOT_URL", root);
  for (const auto& [key, value] : keys) {
    if (auto st = copy->Set("server", key, value); !st) {
      return base::Failf("core: setting [server] {}: {}", key, st.error());
    }
  }
  return std::move(*copy);
}

// The shared pointer keeps the Core alive for as long as the operation needs it, so the Core must
// already be owned by one. The options are moved into the lambda for the same reason: the caller's
// copy may be gone by the time it runs.
base::Result<EventQueue> Core::EnableHTTPS(const base::Context& ctx, EnableHTTPSOpts opts) const {
  return Start(shared_from_this(), ctx,
               {.capacity = kQueueCapacity, .lock = LockRule::First, .writesGiteaConfig = true},
               [opts = std::move(opts)](Op& op) { return runEnableHTTPS(op, opts); });
}

}  // namespace hovrel::core
