// hovrel's own secrets file, which an operator may edit by hand.
#include "fuzz/fuzz.hpp"
#include "internal/secrets/file.hpp"

int FuzzOne(const uint8_t* data, size_t size) {
  hovrel::fuzz::Scratch dir;
  (void)hovrel::secrets::Read(dir.Write("secrets.ini", hovrel::fuzz::Bytes(data, size)));
  return 0;
}
