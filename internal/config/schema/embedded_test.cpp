/*
 * Pins the embedded example to an exact size and SHA-256 digest, so that any changed byte in the
 * build fails here.
 */
#include "internal/config/schema/embedded.hpp"

#include <gtest/gtest.h>

#include "internal/testkit/sha256.hpp"

namespace hovrel::schema {
namespace {

TEST(Embedded, AppExampleIsThePublishedBytes) {
  auto ini = embedded::AppExample_1_27_0();
  EXPECT_EQ(ini.size(), 130648u);
  EXPECT_EQ(testkit::Sha256Hex(ini),
            "6740c6a5a5e81a1513e4cbb8c7342bd777f3a06ab08da4f8fcf13126236f4043");
}

}  // namespace
}  // namespace hovrel::schema
