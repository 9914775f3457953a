#include "internal/testkit/root.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string_view>

#include "internal/testkit/ci.hpp"

namespace hovrel::testkit {

bool RunsAsRoot(std::string_view unchecked) {
  if (::geteuid() == 0) return true;
  if (UnderCI()) {
    ADD_FAILURE() << "not running as root, so " << unchecked << " cannot be checked; under CI the tests run as root";
  }
  return false;
}

}  // namespace hovrel::testkit
