#pragma once
// Helpers the operations share so that each is written once for systemd and
// OpenRC: the optional service-manager capabilities, asked for at every call
// and turned into one clear error when the back end lacks them; the choice of
// unit text by init system; and saving an executable before it is replaced,
// then putting it back on rollback.

#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/gitea/unit.hpp"
#include "internal/runner/unit.hpp"
#include "internal/service/service.hpp"

namespace hovrel::core {

class Core;
class Op;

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

// Copies the executable at path into a new snapshot of the state store and
// returns the copy's path. Every call makes a new snapshot.
base::Result<std::string> snapshotBinaryFile(const Core& c, const std::string& path);

// The "snapshot" stage of an install that replaces the executable at binary:
// saves it and sets savedPath; no stage at all when there is none yet.
base::Status snapshotExistingBinary(Op& op, const std::string& binary, std::string& savedPath);

// Puts a saved copy back in place of target in one rename, with mode 0755:
// target is either the old file or the complete copy, and no temporary file
// is left behind. Errors carry no prefix; callers turn them into "rollback: "
// warnings.
base::Status restoreBinarySnapshot(const std::string& savedPath, const std::string& target);

}  // namespace hovrel::core
