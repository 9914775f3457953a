// A ".sha256" file beside a Gitea or runner download.
#include "fuzz/fuzz.hpp"
#include "internal/download/small.hpp"

int FuzzOne(const uint8_t* data, size_t size) {
  (void)hovrel::download::ParseSHA256(hovrel::fuzz::Bytes(data, size));
  return 0;
}
