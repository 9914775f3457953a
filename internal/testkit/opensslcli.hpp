#pragma once
// Gitea's two SECRET_KEY schemes worked out by the openssl command-line tool
// alone: an oracle outside hovrel's own cipher code, for the tests of that
// code and for the end-to-end seeder that writes rows with it. The digest of
// the key, both base64 encodings and the cipher are the tool's; only the
// hexadecimal form is spelt out here.

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace hovrel::testkit {

// The openssl tool on PATH, or why there is none. Fatal is set when a test
// must fail rather than skip: under CI (ci.hpp).
struct OpensslTool {
  std::string Path;
  std::string Problem;
  bool Fatal = false;
};

OpensslTool FindOpenssl();

enum class GiteaScheme {
  Generic,    // hex(IV ‖ AES-256-CFB(SHA-256(key), IV, base64(plaintext)))
  TwoFactor,  // base64(IV ‖ AES-128-CFB(MD5(key), IV, base64(plaintext)))
};

// The stored form of plaintext under key with the 16-byte iv.
base::Result<std::string> OpensslGiteaValue(const OpensslTool& tool, GiteaScheme scheme, std::string_view key,
                                            std::string_view iv, std::string_view plaintext);

// The 16-byte IV a stored value begins with.
base::Result<std::string> OpensslGiteaIV(const OpensslTool& tool, GiteaScheme scheme, std::string_view stored);

}  // namespace hovrel::testkit

// Skips the test, saying why, or fails it (see OpensslTool).
#define HOVREL_REQUIRE_OPENSSL(t)          \
  do {                                     \
    if ((t).Path.empty()) {                \
      if ((t).Fatal) FAIL() << (t).Problem; \
      GTEST_SKIP() << (t).Problem;         \
    }                                      \
  } while (0)
