#include "internal/testkit/pgp.hpp"

#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace hovrel::testkit {
namespace {

using namespace std::chrono_literals;

// The verifying side as a consumer would write it: a keyring holding only the
// public key, and a detached signature checked over the data.
class Verifier {
 public:
  explicit Verifier(const std::string& armoredPublic) {
    EXPECT_EQ(rnp_ffi_create(&ffi_, "GPG", "GPG"), RNP_SUCCESS);
    rnp_input_t in = nullptr;
    rnp_input_from_memory(&in, bytes(armoredPublic), armoredPublic.size(), false);
    EXPECT_EQ(rnp_import_keys(ffi_, in, RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_SECRET_KEYS, nullptr),
              RNP_SUCCESS);
    rnp_input_destroy(in);
  }
  ~Verifier() {
    rnp_key_handle_destroy(key_);
    rnp_ffi_destroy(ffi_);
  }

  // The primary key with this fingerprint, or null.
  rnp_key_handle_t Key(const std::string& fingerprint) {
    rnp_key_handle_destroy(key_);
    key_ = nullptr;
    rnp_locate_key(ffi_, "fingerprint", fingerprint.c_str(), &key_);
    return key_;
  }

  // RNP_SUCCESS when the signature is good; sets signerFingerprint.
  rnp_result_t Verify(std::string_view data, std::string_view sig, std::string* signerFingerprint = nullptr) {
    rnp_input_t src = nullptr, sigIn = nullptr;
    rnp_input_from_memory(&src, bytes(data), data.size(), false);
    rnp_input_from_memory(&sigIn, bytes(sig), sig.size(), false);
    rnp_op_verify_t op = nullptr;
    rnp_result_t r = rnp_op_verify_detached_create(&op, ffi_, src, sigIn);
    if (r == RNP_SUCCESS) r = rnp_op_verify_execute(op);
    rnp_op_verify_signature_t s = nullptr;
    rnp_key_handle_t signer = nullptr;
    if (signerFingerprint && rnp_op_verify_get_signature_at(op, 0, &s) == RNP_SUCCESS &&
        rnp_op_verify_signature_get_key(s, &signer) == RNP_SUCCESS && signer) {
      char* fp = nullptr;
      rnp_key_get_fprint(signer, &fp);
      *signerFingerprint = fp;
      rnp_buffer_destroy(fp);
      rnp_key_handle_destroy(signer);
    }
    rnp_op_verify_destroy(op);
    rnp_input_destroy(src);
    rnp_input_destroy(sigIn);
    return r;
  }

 private:
  static const uint8_t* bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }
  rnp_ffi_t ffi_ = nullptr;
  rnp_key_handle_t key_ = nullptr;
};

TEST(Pgp, GeneratedKeysImportAndTheirSignaturesVerify) {
  struct Case {
    std::string name;
    PgpKeyOptions options;
    size_t wantSubkeys;
  };
  const Case cases[] = {
      {"ed25519 with signing subkey", {}, 1},
      {"ed25519 primary only", {.signingSubkey = false}, 0},
      {"rsa primary only", {.signingSubkey = false, .algorithm = "RSA"}, 0},
  };
  const std::string data = "gitea-1.27.0-linux-amd64 contents\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PgpKey key = MakePgpKey(c.options);
    ASSERT_EQ(key.fingerprint.size(), 40u);
    EXPECT_EQ(key.fingerprint.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_TRUE(key.armoredPublic.starts_with("-----BEGIN PGP PUBLIC KEY BLOCK-----"));
    EXPECT_TRUE(key.armoredSecret.starts_with("-----BEGIN PGP PRIVATE KEY BLOCK-----"));

    Verifier v(key.armoredPublic);
    rnp_key_handle_t primary = v.Key(key.fingerprint);
    ASSERT_NE(primary, nullptr);
    bool secret = true;
    rnp_key_have_secret(primary, &secret);
    EXPECT_FALSE(secret) << "the public block must not carry secret material";
    size_t subkeys = 99;
    rnp_key_get_subkey_count(primary, &subkeys);
    EXPECT_EQ(subkeys, c.wantSubkeys);
    char* uid = nullptr;
    rnp_key_get_primary_uid(primary, &uid);
    EXPECT_STREQ(uid, "hovrel test <test@example.invalid>");
    rnp_buffer_destroy(uid);

    for (bool armored : {true, false}) {
      SCOPED_TRACE(armored ? "armored" : "binary");
      std::string sig = DetachSign(key, data, armored);
      EXPECT_EQ(sig.starts_with("-----BEGIN PGP SIGNATURE-----"), armored);
      std::string signer;
      EXPECT_EQ(v.Verify(data, sig, &signer), RNP_SUCCESS);
      EXPECT_EQ(signer == key.fingerprint, c.wantSubkeys == 0) << "signed by " << signer;
      EXPECT_NE(v.Verify(data + "x", sig), RNP_SUCCESS);
    }
  }
}

TEST(Pgp, SignatureFromAnotherKeyDoesNotVerify) {
  PgpKey trusted = MakePgpKey();
  PgpKey other = MakePgpKey();
  EXPECT_NE(trusted.fingerprint, other.fingerprint);
  Verifier v(trusted.armoredPublic);
  EXPECT_NE(v.Verify("data", DetachSign(other, "data")), RNP_SUCCESS);
}

TEST(Pgp, BackdatedExpiringKeyShowsItsTimes) {
  const auto now = std::chrono::system_clock::now();
  const auto created = std::chrono::floor<std::chrono::seconds>(now - 24h * 300);
  PgpKey key = MakePgpKey({.expiry = 24h * 310, .creation = created});

  Verifier v(key.armoredPublic);
  rnp_key_handle_t primary = v.Key(key.fingerprint);
  ASSERT_NE(primary, nullptr);
  uint32_t creation = 0, expiration = 0;
  rnp_key_get_creation(primary, &creation);
  rnp_key_get_expiration(primary, &expiration);
  EXPECT_EQ(creation, created.time_since_epoch().count());
  EXPECT_EQ(expiration, std::chrono::seconds(24h * 310).count());
  bool valid = false;
  rnp_key_is_valid(primary, &valid);
  EXPECT_TRUE(valid) << "ten days of validity are left";

  rnp_key_handle_t sub = nullptr;
  ASSERT_EQ(rnp_key_get_subkey_at(primary, 0, &sub), RNP_SUCCESS);
  rnp_key_get_expiration(sub, &expiration);
  EXPECT_EQ(expiration, std::chrono::seconds(24h * 310).count());
  rnp_key_handle_destroy(sub);

  EXPECT_EQ(v.Verify("data", DetachSign(key, "data")), RNP_SUCCESS);
}

TEST(Pgp, ExpiredKeyIsNotValid) {
  const auto created = std::chrono::system_clock::now() - 24h * 40;
  PgpKey key = MakePgpKey({.expiry = 24h * 30, .creation = created});
  Verifier v(key.armoredPublic);
  rnp_key_handle_t primary = v.Key(key.fingerprint);
  ASSERT_NE(primary, nullptr);
  bool valid = true;
  rnp_key_is_valid(primary, &valid);
  EXPECT_FALSE(valid);
}

}  // namespace
}  // namespace hovrel::testkit
