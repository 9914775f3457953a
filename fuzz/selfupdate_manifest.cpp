// The distribution host's manifest of hovrel releases.
#include "fuzz/fuzz.hpp"
#include "internal/dlhost/client.hpp"

int FuzzOne(const uint8_t* data, size_t size) {
  (void)hovrel::dlhost::DecodeManifest(std::string(hovrel::fuzz::Bytes(data, size)));
  return 0;
}
