// The directory index of Gitea's download host, which lists its releases.
#include "fuzz/fuzz.hpp"
#include "internal/gitea/client.hpp"

int FuzzOne(const uint8_t* data, size_t size) {
  for (const auto& v : hovrel::gitea::ParseListing(hovrel::fuzz::Bytes(data, size))) {
    (void)hovrel::gitea::CompareSemver(v, "v1.22.3");
  }
  return 0;
}
