#include "internal/base/buildarch.hpp"

#include <gtest/gtest.h>

namespace hovrel::base {
namespace {

// The names must agree with what the compiler says about the build: a wrong
// one would pick another machine's download.
TEST(BuildArch, MatchesTheBuild) {
#if defined(__x86_64__)
  EXPECT_EQ(BuildArch(), "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(BuildArch(), "arm64");
#else
  EXPECT_NE(BuildArch(), "");
#endif
  if (BuildArch() == "arm") {
    EXPECT_GT(BuildArmLevel(), 0);
  } else {
    EXPECT_EQ(BuildArmLevel(), 0) << "only 32-bit Arm builds have a level";
  }
}

}  // namespace
}  // namespace hovrel::base
