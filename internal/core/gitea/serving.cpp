#include "internal/core/gitea/serving.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "internal/base/dir.hpp"
#include "internal/base/gotext.hpp"
#include "internal/core/gitea/inspect.hpp"
#include "internal/core/operation.hpp"

namespace hovrel::core {
namespace {

constexpr int kPlainHTTPPort = 3000;
constexpr int kHTTPSPort = 443;
constexpr int kACMEChallengePort = 80;
// The account the default app.ini runs Gitea as; certificate files must be
// readable by it.
constexpr std::string_view kServiceUser = "git";

int manualPort(const ServingOpts& s) { return s.HTTPSPort != 0 ? s.HTTPSPort : kHTTPSPort; }

// The files may lie in git's /etc/gitea: they are looked at through the
// file layer (no name resolved inside git's directories, no FIFO opened to
// block), the operator's own links (certbot's live/ names) still followed.
base::Result<struct stat> statPath(const std::string& path) {
  auto f = base::OpenRegularFile(path);
  if (!f) {
    if (const int e = f.error().Errno(); e != 0) return base::Fail(base::Error::FromErrno(e, "stat", path));
    return base::Fail(f.error());
  }
  return f->Stat;
}

}  // namespace

config::Defaults servingDefaults(const Paths& paths, const ServingOpts& s) {
  config::Defaults d = config::Default();
  d.RunUser = kServiceUser;
  d.HTTPPort = kPlainHTTPPort;
  d.WorkPath = paths.WorkDir;
  d.LogPath = paths.LogDir;
  if (!s.Domain.empty()) d.Domain = s.Domain;
  if (s.Profile == config::kServeHTTPSACME) {
    // The certificate authority reaches Gitea's ACME client only on the
    // standard ports, so the HTTPS port is not the operator's to choose here.
    d.Serving = s.Profile;
    d.HTTPPort = kHTTPSPort;
    d.ACMEEmail = s.ACMEEmail;
  } else if (s.Profile == config::kServeHTTPSManual) {
    d.Serving = s.Profile;
    d.HTTPPort = manualPort(s);
    d.CertFile = s.CertFile;
    d.KeyFile = s.KeyFile;
  }
  return d;
}

base::Status servingPreflight(Op& op, const InstallOpts& opts, const GiteaInspection& insp) {
  const std::string& profile = opts.Serving.Profile;
  if (profile.empty() || profile == config::kServeBehindProxy) return base::Ok();
  if (insp.Installed()) {
    return base::Failf(
        "core: --serving {} is for fresh installs only — this host already has a Gitea install, "
        "and switching a live instance needs the rollback story of `hovrel gitea enable-https`",
        profile);
  }
  return op.Stage("serving preflight", [&]() -> base::Status {
    if (profile == config::kServeHTTPSACME) return preflightACME(op, opts.Serving);
    if (profile == config::kServeHTTPSManual) return preflightManualTLS(op, opts.Serving);
    return base::Failf("core: unknown serving profile {}", base::Quote(profile));
  });
}

base::Status preflightACME(Op& op, const ServingOpts& s, int livePort) {
  if (s.Domain.empty()) {
    return base::Failf(
        "core: https-acme needs the public domain the certificate is issued for — pass --domain");
  }
  if (s.ACMEEmail.empty()) {
    return base::Failf("core: https-acme needs a Let's Encrypt account email — pass --acme-email");
  }
  if (!s.AcceptTOS) {
    return base::Failf(
        "core: https-acme requires agreeing to the certificate authority's Terms of Service — "
        "re-run with --acme-tos to consent explicitly");
  }
  for (int port : {kACMEChallengePort, kHTTPSPort}) {
    if (port == livePort) continue;
    if (auto bound = probePortFree(*op.core(), port); !bound) {
      return base::Failf(
          "core: https-acme needs port {} for the ACME challenge and serving, but it is not "
          "bindable: {} — stop whatever holds it (or choose the behind-proxy profile)",
          port, bound.error());
    }
  }
  warnUnlessDomainResolvesHere(op, s.Domain);
  return base::Ok();
}

base::Status preflightManualTLS(Op& op, const ServingOpts& s, int livePort) {
  if (s.CertFile.empty()) return base::Failf("core: https-manual needs --cert-file");
  if (s.KeyFile.empty()) return base::Failf("core: https-manual needs --key-file");
  for (const std::string* path : {&s.CertFile, &s.KeyFile}) {
    if (auto st = statPath(*path); !st) {
      return base::Failf(
          "core: https-manual certificate material: {} — Gitea would fail at startup without it",
          st.error());
    }
    warnUnlessServiceReadable(op, *path);
  }
  int port = manualPort(s);
  if (port == livePort) return base::Ok();
  if (auto st = probePortFree(*op.core(), port); !st) {
    return base::Failf("core: https-manual port {} is not bindable: {}", port, st.error());
  }
  return base::Ok();
}

base::Status probePortFree(const Core& c, int port) {
  auto l = c.host().listenTCP(fmt::format(":{}", port));
  if (!l) return l.error();
  return (*l)->Close();
}

void warnUnlessDomainResolvesHere(Op& op, const std::string& domain) {
  const HostFuncs& host = op.core()->host();
  auto resolved = host.lookupHost(op.Ctx(), domain);
  if (!resolved) {
    op.Warn(fmt::format(
        "could not resolve {} ({}) — ACME issuance will fail until the domain points at this host",
        domain, resolved.error()));
    return;
  }
  // Not knowing our own addresses proves nothing either way; the ACME
  // authority will tell the operator soon enough.
  auto addrs = host.interfaceAddrs();
  if (!addrs) return;
  std::vector<std::string> local;
  for (const auto& a : *addrs) {
    // Only "ip/prefix" entries are interface networks.
    if (auto slash = a.find('/'); slash != std::string::npos) local.push_back(a.substr(0, slash));
  }
  for (const auto& ip : *resolved) {
    if (std::find(local.begin(), local.end(), ip) != local.end()) {
      op.Log(fmt::format("{} resolves to this host ({})", domain, ip));
      return;
    }
  }
  op.Warn(fmt::format(
      "{} resolves to {} — none of these addresses is on a local interface; if the DNS record does "
      "not point here (NAT aside), ACME issuance will fail",
      domain, base::ListV(*resolved)));
}

void warnUnlessServiceReadable(Op& op, const std::string& path) {
  // Any doubt (no such account, no status) stays silent: this is advice,
  // and Gitea's own start-up reports the real failure.
  auto acct = op.core()->host().lookupUser(std::string(kServiceUser));
  if (!acct) return;
  auto uid = base::ParseDecimal<unsigned>(acct->Uid);
  auto gid = base::ParseDecimal<unsigned>(acct->Gid);
  if (!uid || !gid) return;
  auto st = statPath(path);
  if (!st) return;
  mode_t mode = st->st_mode;
  // Supplementary groups are left out: the service's own primary group is
  // what the default unit runs it with.
  bool readable = (mode & S_IROTH) != 0 || (st->st_uid == *uid && (mode & S_IRUSR) != 0) ||
                  (st->st_gid == *gid && (mode & S_IRGRP) != 0);
  if (readable) return;
  op.Warn(fmt::format(
      "{} does not look readable by the {} user (mode {}, uid {}, gid {}) — Gitea will fail to "
      "load it; fix with chown/chmod",
      path, kServiceUser, base::ModeString(mode & 0777), st->st_uid, st->st_gid));
}

}  // namespace hovrel::core
