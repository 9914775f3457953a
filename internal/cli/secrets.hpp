#pragma once
// Helpers of the secrets commands that check what the command line itself
// owns: the secret named on the command line.

#include <string>

#include "internal/base/error.hpp"
#include "internal/secrets/secrets.hpp"

namespace hovrel::cli {

// One of SECRET_KEY, INTERNAL_TOKEN, JWT_SECRET, LFS_JWT_SECRET exactly (case
// matters, nothing trimmed), else "unknown secret type <quoted text> (...)".
base::Result<secrets::SecretKey> parseSecretKey(const std::string& text);

}  // namespace hovrel::cli
