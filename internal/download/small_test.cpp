/*
 * Runs ParseSHA256 over a table of checksum texts, checking the digest of well-formed ones and the
 * exact message of malformed ones.
 */
#include "internal/download/small.hpp"

#include <gtest/gtest.h>

namespace hovrel::download {
namespace {

TEST(ParseSHA256, TakesTheFirstFieldWhenItIsADigest) {
  const std::string digest(64, 'a');
  struct Case {
    std::string name;
    std::string content;
    std::string want;  // empty: malformed
  };
  // The digest ends at the first blank, so the file name behind it is ignored; 63 and 65
  // characters fall on both sides of the required 64.
  const std::vector<Case> cases = {
      {"sha256sum line", digest + "  gitea-1.24.3-linux-amd64\n", digest},
      {"source archive line", digest + "  gitea-src-1.27.0.tar.gz\n", digest},
      {"digest alone", digest, digest},
      {"digest and newline", digest + "\n", digest},
      {"leading blanks", "\n\t " + digest, digest},
      {"leading blanks and newline", "\n\t " + digest + "\n", digest},
      {"63 characters", digest.substr(1) + "  gitea\n", ""},
      {"65 characters", digest + "a  gitea\n", ""},
      {"empty", "", ""},
      {"blanks only", " \n", ""},
      {"blank with tab", " \n\t", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseSHA256(c.content);
    if (c.want.empty()) {
      // ASSERT leaves the test at once, so error() is not called on a successful result.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), "malformed sha256 checksum file");
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace hovrel::download
