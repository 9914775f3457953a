/*
 * Reads the environment afresh on each call, so changes to CI take effect at once.
 */
#include "internal/testkit/ci.hpp"

#include <cstdlib>

namespace hovrel::testkit {

bool UnderCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

}  // namespace hovrel::testkit
