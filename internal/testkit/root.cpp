#include "internal/testkit/root.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace hovrel::testkit {

bool RunsAsRoot(std::string_view unchecked) {
  if (::geteuid() == 0) return true;
  const char* ci = std::getenv("CI");
  if (ci != nullptr && std::string_view(ci) == "true") {
    ADD_FAILURE() << "not running as root, so " << unchecked
                  << " cannot be checked; under CI=true the tests run as root";
  }
  return false;
}

}  // namespace hovrel::testkit
