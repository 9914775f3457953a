#pragma once
// Switching a live Gitea from plain HTTP to one of the HTTPS profiles: the
// [server] keys each profile writes and the capability gate in front of a
// port below 1024. The operation itself is Core::EnableHTTPS.

#include <functional>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/config/document.hpp"
#include "internal/core/gitea/options.hpp"

namespace hovrel::core {

class Op;
struct GiteaInspection;

inline constexpr std::string_view kCapsDropIn = "50-hovrel-caps";

// The drop-in that grants a foreign gitea.service the bind capability; the
// refusal without consent quotes it whole.
inline constexpr std::string_view kCapsDropInText =
    "# Deployed by hovrel with the operator's --grant-caps consent:\n"
    "# CAP_NET_BIND_SERVICE lets the non-root Gitea bind ports below 1024.\n"
    "# Remove this file and daemon-reload to revoke.\n"
    "[Service]\n"
    "AmbientCapabilities=CAP_NET_BIND_SERVICE\n"
    "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n";

// The port Gitea serves HTTPS on: https-acme always 443 (its certificate
// authority only calls there); https-manual the operator's port, 0 meaning 443.
int httpsPort(const ServingOpts& s);

// Undoes what the gate deployed; empty when it deployed nothing.
using CapsUndo = std::function<void()>;

// Checks that Gitea may bind the HTTPS port and, with consent, deploys the
// drop-in that lets it. A deployment whose reload fails is undone before the
// error returns, so a grant never outlives a failed run.
base::Result<CapsUndo> gateBindCapability(Op& op, const GiteaInspection& insp,
                                          const ServingOpts& s, bool grantCaps);

// An independent copy of current with the profile's [server] keys set. Pure.
base::Result<config::Document> httpsTarget(const config::Document& current, const ServingOpts& s);

}  // namespace hovrel::core
