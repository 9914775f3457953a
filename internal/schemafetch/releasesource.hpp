#pragma once
// The schema fetcher's view of the release host: where a version's source
// archive, its checksum and its signature lie. Kept free of the fetcher's
// other collaborators so that the release client can implement it.

#include "internal/base/error.hpp"
#include "internal/gitea/types.hpp"

namespace hovrel::schemafetch {

class ReleaseSource {
 public:
  virtual ~ReleaseSource() = default;
  // BinaryURL is the archive; ChecksumURL and SignatureURL add ".sha256"
  // and ".asc". No network.
  virtual base::Result<gitea::Asset> SourceAsset(const gitea::Version& v) = 0;
};

}  // namespace hovrel::schemafetch
