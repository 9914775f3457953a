#pragma once
// Generating the secrets file, as an operation of its own or as a step of
// another that already holds the host lock (the doctor's fix).

#include <string>

#include "internal/base/error.hpp"
#include "internal/core/operation.hpp"
#include "internal/core/secrets/options.hpp"

namespace hovrel::core {

// The whole of `secrets generate`: preflight, generate, write.
base::Result<std::string> runGenerateSecrets(Op& op, const SecretsGenerateOpts& opts);

}  // namespace hovrel::core
