#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace hovrel::testkit {

// An OpenPGP key made for one test run. Nothing is password protected.
struct PgpKey {
  // Public key block with just this key and its signing subkey, if any.
  std::string armoredPublic;
  // Primary key fingerprint, 40 upper-case hex digits.
  std::string fingerprint;
  // Secret key block; only DetachSign needs it.
  std::string armoredSecret;
};

struct PgpKeyOptions {
  std::string userId = "hovrel test <test@example.invalid>";
  // Lifetime counted from creation, for primary key and subkey; 0 = never.
  std::chrono::seconds expiry{0};
  // Backdates the key (and its self-signatures), e.g. for keys that are
  // about to expire or already have.
  std::optional<std::chrono::system_clock::time_point> creation;
  // Adds a signing subkey that DetachSign then uses, as release keys usually
  // do, so verifiers must follow the subkey binding. (librnp 0.16 cannot
  // add a subkey to a certify-only primary, so the primary may sign too.)
  bool signingSubkey = true;
  // "EDDSA" (Ed25519, fast) or "RSA" (2048 bits).
  std::string algorithm = "EDDSA";
};

// Failures throw std::runtime_error; gtest reports them as a failed test.
PgpKey MakePgpKey(const PgpKeyOptions& options = {});

// A detached signature over data made now by key (its signing subkey when it
// has one), ASCII-armored or binary.
std::string DetachSign(const PgpKey& key, std::string_view data, bool armored = true);

}  // namespace hovrel::testkit
