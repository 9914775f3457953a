// The ".runner" file the runner account writes into its work directory.
#include "fuzz/fuzz.hpp"
#include "internal/runner/registration.hpp"

int FuzzOne(const uint8_t* data, size_t size) {
  hovrel::fuzz::Scratch dir;
  dir.Write(".runner", hovrel::fuzz::Bytes(data, size));
  (void)hovrel::runner::ReadUUID(dir.Dir().string());
  return 0;
}
