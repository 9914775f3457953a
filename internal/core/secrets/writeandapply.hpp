#pragma once
// The step a rotation of INTERNAL_TOKEN, JWT_SECRET or LFS_JWT_SECRET ends
// with, and a SECRET_KEY rotation over a database nothing can read (the
// operator accepted the loss): the secrets file, the key file where
// SECRET_KEY lives in one, then the template apply with the secrets as its
// variables, Gitea serving throughout. A SECRET_KEY rotation over a database
// it reads switches the key with Gitea stopped (reencrypt.hpp).

#include <chrono>
#include <string>

#include "internal/base/error.hpp"
#include "internal/core/operation.hpp"
#include "internal/core/secrets/keysource.hpp"
#include "internal/core/secrets/options.hpp"
#include "internal/secrets/secrets.hpp"

namespace hovrel::core {

// Writes the new secrets (and the key file where SECRET_KEY lives in one),
// then runs the template apply with the secrets as variables as a step of
// this operation, under its lock; the apply's summary is returned as this
// operation's own. What this
// step wrote is registered with the operation's undo, which puts it back
// when the operation fails.
base::Result<std::string> writeSecretsAndApply(Op& op, const SecretsRotateOpts& opts,
                                               const secrets::Secrets& fresh,
                                               const WallClock& now = std::chrono::system_clock::now);

}  // namespace hovrel::core
