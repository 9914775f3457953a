// A page of Gitea's admin API runner list.
#include "fuzz/fuzz.hpp"
#include "internal/giteaadmin/client.hpp"

int FuzzOne(const uint8_t* data, size_t size) {
  (void)hovrel::giteaadmin::DecodeRunnersPage(std::string(hovrel::fuzz::Bytes(data, size)));
  return 0;
}
