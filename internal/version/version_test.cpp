/*
 * Matches the whole version line, so extra text before or after it fails; the commit may also be
 * the word "unknown".
 */
#include "internal/version/version.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace hovrel::version {
namespace {

TEST(Version, LineCarriesTheThreeStamps) {
  EXPECT_TRUE(RE2::FullMatch(Line(),
                             R"(hovrel v\d+\.\d+\.\d+\S* \(commit ([0-9a-f]{7}|unknown), )"
                             R"(built \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\))"))
      << Line();
}

}  // namespace
}  // namespace hovrel::version
