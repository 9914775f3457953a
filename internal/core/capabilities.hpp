#pragma once
// Helpers the operations share so that each is written once for systemd and
// OpenRC: the optional service-manager capabilities, asked for at every call
// and turned into one clear error when the back end lacks them, and the choice
// of unit text by init system.

#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/gitea/unit.hpp"
#include "internal/runner/unit.hpp"
#include "internal/service/service.hpp"

namespace hovrel::core {

class Core;

// Capability wrappers: forwarded unchanged when the held service manager has
// the capability; otherwise (or with no manager at all) an error naming what
// was asked, such as "core: reading gitea.service: the active service backend
// does not support unit introspection".
base::Result<std::string> readUnit(const Core& c, const std::string& unit, service::Scope scope);
base::Result<service::PropertyValue> serviceProperty(const Core& c, const base::Context& ctx,
                                                     const std::string& unit,
                                                     const std::string& property);
base::Result<service::Properties> serviceProperties(const Core& c, const base::Context& ctx,
                                                    const std::string& unit);
base::Status deployDropIn(const Core& c, const std::string& unit, const std::string& dropIn,
                          std::string_view content, service::Scope scope);
base::Status removeDropIn(const Core& c, const std::string& unit, const std::string& dropIn,
                          service::Scope scope);
// An absent drop-in gives an error IsNotFound() recognises.
base::Result<std::string> readDropIn(const Core& c, const std::string& unit,
                                     const std::string& dropIn, service::Scope scope);
base::Status enableLinger(const Core& c, const base::Context& ctx, const std::string& account);
// Unlike the others, a back end without the capability (OpenRC) keeps no
// failed state to clear, so this succeeds there without doing anything.
base::Status resetFailedUnit(const Core& c, const base::Context& ctx, const std::string& unit);

// The OpenRC script on OpenRC hosts, the systemd unit on every other (an
// unknown init system included). Renderer errors come back unchanged.
base::Result<std::string> renderGiteaUnit(const Core& c, const gitea::UnitParams& p);
base::Result<std::string> renderRunnerUnit(const Core& c, const runner::UnitParams& p);

}  // namespace hovrel::core
