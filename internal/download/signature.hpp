#pragma once
// Detached OpenPGP signature checks against a key set given by the caller, and
// nothing else: no user keyring is ever consulted.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace hovrel::download {

// Hands the signed content over piece by piece: fills buf with up to len
// bytes and sets *got, 0 at the end; false aborts the check.
using ContentReader = std::function<bool(char* buf, size_t len, size_t* got)>;

// Checks signature (armored or binary) over the content read. Some
// signature in it must be good and come from a key in publicKeys (armored key
// rings) that may sign now: a key that has since expired or been revoked no
// longer vouches for anything, even for a signature it made while valid.
base::Status VerifyDetachedSignature(const ContentReader& read, std::string_view signature,
                                     const std::vector<std::string>& publicKeys);

// The same over the whole file at path.
base::Status VerifyDetachedSignature(const std::filesystem::path& path, std::string_view signature,
                                     const std::vector<std::string>& publicKeys);

// Call at the start of the process, before any thread exists (it sets an
// environment variable). The signature library's cryptography keeps a pool
// of locked memory for secret keys from the moment it loads; this process
// only ever verifies with public keys, so the pool would pin about 1.5 MB
// for nothing. An operator's own BOTAN_MLOCK_POOL_SIZE is left as it is.
void SkipLockedKeyPool();

}  // namespace hovrel::download
