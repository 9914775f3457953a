#pragma once
// The release value types the ports carry. The clients that produce them
// (internal/gitea, internal/runner, internal/dlhost) re-export them under
// their own names, so callers keep writing gitea::Version or dlhost::Asset.

#include <string>

namespace hovrel::ports {

// A Gitea release: "v" and X.Y.Z from the listing; operators may leave out the "v".
using GiteaVersion = std::string;

// The three URLs of one artefact on Gitea's release host.
struct GiteaAsset {
  std::string BinaryURL;
  std::string ChecksumURL;
  std::string SignatureURL;
};

// A runner release tag as the API gives it ("v0.2.11").
using RunnerVersion = std::string;

struct RunnerAsset {
  std::string BinaryURL;
  std::string ChecksumURL;
};

// A release of the console exactly as the manifest writes it; compared byte for byte.
using SelfUpdateVersion = std::string;

struct SelfUpdateAsset {
  std::string Version;
  std::string BinaryURL;
  std::string ChecksumURL;
  std::string ChecksumName;
};

}  // namespace hovrel::ports
