// The forge API's list of runner releases.
#include "fuzz/fuzz.hpp"
#include "internal/runner/client.hpp"

int FuzzOne(const uint8_t* data, size_t size) {
  (void)hovrel::runner::ParseReleases(std::string(hovrel::fuzz::Bytes(data, size)));
  return 0;
}
