#pragma once
// Picking a Gitea release and bringing its executable onto the host: the
// "resolve version" and "download" stages of the install and upgrade. The
// executable is never handed over unless its published SHA-256 and its
// detached OpenPGP signature (against the release-signing keys) both check.

#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/core/paths.hpp"
#include "internal/core/stagedbinary.hpp"
#include "internal/gitea/types.hpp"

namespace hovrel::core {

class Core;
class Op;
struct InstallOpts;

// Stage "resolve version": the options' version unchanged, else the newest
// release (with its "v"); logs "installing Gitea <version>".
base::Result<gitea::Version> resolveVersion(Op& op, const InstallOpts& opts);

// Stage "download": the verified executable of version as a temporary file in
// the directory of paths.Binary (so the later rename stays on one file
// system), that directory held and the file kept open in verified, as the
// runner's download does. A directory another account can write is refused
// before anything is fetched into it. The caller owns the file from the
// moment it is there, whatever the stage reports afterwards.
base::Status downloadBinary(Op& op, const Paths& paths, const gitea::Version& version, HeldBinary& verified);

}  // namespace hovrel::core
