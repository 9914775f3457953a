#pragma once
// Serving profiles: how Gitea meets its users (plain HTTP behind a proxy,
// HTTPS through Gitea's own ACME client, HTTPS with the operator's
// certificate files), the default app.ini inputs of each, and the preflight
// that checks a host before an HTTPS profile is put in place. ServingOpts and
// InstallOpts live in core.hpp.

#include <string>

#include "internal/base/error.hpp"
#include "internal/config/defaults.hpp"
#include "internal/core/core.hpp"
#include "internal/core/paths.hpp"

namespace hovrel::core {

class Op;
struct GiteaInspection;

// The default app.ini inputs of a fresh install under paths. Pure.
config::Defaults servingDefaults(const Paths& paths, const ServingOpts& s);

// The "serving preflight" stage of a fresh install with an HTTPS profile;
// nothing at all for the empty and "behind-proxy" profiles. An HTTPS (or
// unknown) profile on a host that already has Gitea is refused without a stage.
base::Status servingPreflight(Op& op, const InstallOpts& opts, const GiteaInspection& insp);

// The checks of each HTTPS profile, first failure returned. Domain and
// readability problems are only warnings.
// livePort (when not 0) is the port the running Gitea holds and frees on its
// restart; it is not probed.
base::Status preflightACME(Op& op, const ServingOpts& s, int livePort = 0);
base::Status preflightManualTLS(Op& op, const ServingOpts& s, int livePort = 0);

// Binds ":<port>" on all addresses and lets go again at once.
base::Status probePortFree(const Core& c, int port);

// At most one event each; they never fail.
void warnUnlessDomainResolvesHere(Op& op, const std::string& domain);
void warnUnlessServiceReadable(Op& op, const std::string& path);

}  // namespace hovrel::core
