#pragma once
#include <string_view>

namespace hovrel::gitea::embedded {

// Gitea's armored release-signing public key, built into the binary.
std::string_view ReleaseSigningKey();

}  // namespace hovrel::gitea::embedded
