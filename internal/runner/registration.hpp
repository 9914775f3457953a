#pragma once
// The runner's registration identity, from the ".runner" file its own
// executable writes into its work directory when it registers.

#include <string>

#include "internal/base/error.hpp"

namespace hovrel::runner {

inline constexpr std::string_view kRegistrationFile = ".runner";

// The "uuid" member of <workDir>/.runner. An empty workDir or a missing file
// give the bare does-not-exist error (IsNotFound), which callers read as
// "not registered". A parse error names only where and how the JSON is
// broken: the file also holds the runner's token.
base::Result<std::string> ReadUUID(const std::string& workDir);

}  // namespace hovrel::runner
