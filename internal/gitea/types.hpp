#pragma once
#include <string>

namespace hovrel::gitea {

// A Gitea release: "v" and X.Y.Z from the listing; operators may leave out the "v".
using Version = std::string;

// The three URLs of one artefact on Gitea's release host.
struct Asset {
  std::string BinaryURL;
  std::string ChecksumURL;
  std::string SignatureURL;
};

}  // namespace hovrel::gitea
