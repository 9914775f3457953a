// The host's os-release.
#include "fuzz/fuzz.hpp"
#include "internal/pkgmgr/pkgmgr.hpp"

// Feeds the input to the host manager through a scratch file, whose directory is declared first
// and so outlives the manager.
int FuzzOne(const uint8_t* data, size_t size) {
  hovrel::fuzz::Scratch dir;
  auto m = hovrel::pkgmgr::NewHostManager(dir.Write("os-release", hovrel::fuzz::Bytes(data, size)), nullptr);
  (void)m->Detect();
  (void)m->DetectFamily();
  (void)m->DistroVersionID();
  return 0;
}
