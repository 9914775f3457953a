/*
 * Pins the built-in signing key to an exact size and SHA-256 digest, so a key altered or cut short
 * fails here.
 */
#include "internal/gitea/embedded.hpp"

#include <gtest/gtest.h>

#include "internal/testkit/sha256.hpp"

namespace hovrel::gitea {
namespace {

TEST(Embedded, SigningKeyIsThePublishedBytes) {
  auto key = embedded::ReleaseSigningKey();
  EXPECT_EQ(key.size(), 5397u);
  EXPECT_EQ(testkit::Sha256Hex(key),
            "cb70ce1e95ea13a47202c459f9d1a07896fea71cfa35e10524075353b4f02a4c");
}

}  // namespace
}  // namespace hovrel::gitea
