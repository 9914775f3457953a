/*
 * Checks both encryption schemes against outside references and against each other: published AES
 * vectors for the raw CFB mode, recorded stored forms, and the openssl command-line tool.
 * Encryption draws its IV from a RandomSource argument in the internal functions, so these tests
 * pass in a known IV and compare whole outputs. The public functions pick their own IV, so they
 * are checked by size and round trip instead. Later tests swap single OpenSSL functions for
 * failing ones through a test hook, which is shared state that must be reset before other code
 * runs. The last tests cover base64 decoding and the version range on their own.
 */
#include "internal/gitea/secretcrypto/secretcrypto.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/gitea/secretcrypto/internal.hpp"
#include "internal/gitea/settings.hpp"
#include "internal/testkit/opensslcli.hpp"

namespace hovrel::secretcrypto {
namespace {

// For hex literals that are known to be well formed: value() is taken without looking at the
// error.
std::string unhex(std::string_view h) { return decodeHex(h).value(); }

// The IV 00 01 ... 0f, so that encryptions are reproducible.
RandomSource countingIV() {
  return [](std::span<uint8_t> out) -> base::Result<size_t> {
    // Fills whatever size is asked for and reports it as fully read, which the caller needs
    // because a short count is treated as a failure.
    std::iota(out.begin(), out.end(), uint8_t{0});
    return out.size();
  };
}

// The 16 bytes of iv as the IV.
RandomSource fixedIV(std::string iv) {
  // The string is moved into the closure, so the source stays usable after the caller's own copy
  // is gone.
  return [iv = std::move(iv)](std::span<uint8_t> out) -> base::Result<size_t> {
    // The copy below writes iv.size() bytes, so a longer iv would run past the end of out and a
    // shorter one would leave part of it unset.
    if (out.size() != iv.size()) return base::Fail(base::Error("not an IV's size"));
    std::copy(iv.begin(), iv.end(), out.begin());
    return out.size();
  };
}

// One plaintext under one key in both stored forms: generic holds the hex text, totp the base64
// text. Both start with the same 16 IV bytes.
struct Vector {
  std::string key;
  std::string plain;
  std::string generic;
  std::string totp;
};

// Stored forms under the IV 00 01 ... 0f. Their oracle is the openssl
// command-line tool, not this code: each is what the tool alone makes of key,
// IV and plaintext (dgst -sha256 or -md5 -binary of the key, base64 -A of the
// plaintext, enc -aes-256-cfb or -aes-128-cfb under that digest and the IV,
// base64 -A of IV and cipher text for the two-factor form).
// OpensslCommandLineAgrees works them out again at test time.
const std::vector<Vector>& vectors() {
  // Lengths follow from the inner base64: "hello" becomes 8 characters, so IV and cipher text are
  // 24 bytes, written as 48 hex digits or 32 base64 characters. The empty plaintext leaves the IV
  // alone, 32 hex digits or 24 base64 characters.
  static const std::vector<Vector> v = {
      {"old-secret-key", "hello", "00dcab1f4dff39d80a60916193085e1693dfb2780a3ab878",
       "AAECAwQFBgcICQoLDA0OD0ypkGbDMN1Y"},
      {"old-secret-key", "", "009e604a6e419cd6a010ed980eea3d8a", "AAECAwQFBgcICQoLDA0ODw=="},
      {"new key ", "JBSWY3DPEHPK3PXP",
       "009e604a6e419cd6a010ed980eea3d8ae93930df900f88df3067a0cf4bac4fc59546d73c4270fa65",
       "AAECAwQFBgcICQoLDA0ODzAayeFHMTmRJ85XeWUm4JZyxCD0AQJvaA=="},
      {std::string(gitea::kFallbackSecretKey), "s3cr3t-value",
       "009e604a6e419cd6a010ed980eea3d8acbaa922609fa421e80b7a8cf31798fe6",
       "AAECAwQFBgcICQoLDA0OD6i1mqGII9ejL+RmCJ7c4dU="},
  };
  return v;
}

// Two blocks of plaintext are needed to see the feedback: the first depends only on key and IV,
// while the second is masked with the encryption of the first cipher block.
TEST(CFB, FullBlockFeedbackMatchesNIST) {
  // SP 800-38A F.3.13 and F.3.17; CFB-8 or CFB-1 would differ after the
  // first byte.
  struct Case {
    // The key length picks the AES variant: 32 hex digits are 16 bytes for AES-128, the two-factor
    // scheme's size, and 64 are 32 bytes for AES-256, the generic scheme's size.
    const char* key;
    const char* want;
  } cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c",
       "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "dc7e84bfda79164b7ecd8486985d386039ffed143b28b1c832113c6331e5407b"},
  };
  const std::string plain = unhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  const std::string iv = unhex("009e604a6e419cd6a010ed980eea3d8a");
  // A view into iv, not a copy, so iv has to outlive each use. The extent is fixed at 16, and the
  // string must really hold that many bytes.
  std::span<const uint8_t, 16> ivSpan(reinterpret_cast<const uint8_t*>(iv.data()), 16);
  for (const Case& c : cases) {
    // Kept in a named variable because k points into it; a span over the temporary from unhex
    // would dangle.
    std::string key = unhex(c.key);
    std::span<const uint8_t> k(reinterpret_cast<const uint8_t*>(key.data()), key.size());
    auto enc = cfbCrypt(k, ivSpan, plain, true);
    ASSERT_TRUE(enc) << enc.error().Message();
    EXPECT_EQ(encodeHex(*enc), c.want);
    // CFB feeds back the cipher text in both directions, which is the output when encrypting and
    // the input when decrypting. The last argument tells cfbCrypt which one it has, so a mix-up
    // would show from the second block on.
    auto dec = cfbCrypt(k, ivSpan, *enc, false);
    ASSERT_TRUE(dec);
    EXPECT_EQ(*dec, plain);
  }
}

TEST(Schemes, VectorsMatchGitea) {
  for (const Vector& c : vectors()) {
    SCOPED_TRACE(c.key + " / " + c.plain);
    // Encryption goes through the internal function to fix the IV. Decryption needs no such hook,
    // since it reads the IV from the front of the stored value.
    EXPECT_EQ(encryptGitea(c.key, c.plain, countingIV()).value(), c.generic);
    EXPECT_EQ(DecryptGitea(c.key, c.generic).value(), c.plain);
    EXPECT_EQ(encryptTOTP(c.key, c.plain, countingIV()).value(), c.totp);
    EXPECT_EQ(DecryptTOTP(c.key, c.totp).value(), c.plain);
  }
}

// The openssl command-line tool, given nothing but the key text, the IV and
// the plaintext, writes what this code writes: an oracle that shares no code
// with the one under test.
TEST(Schemes, OpensslCommandLineAgrees) {
  const testkit::OpensslTool tool = testkit::FindOpenssl();
  HOVREL_REQUIRE_OPENSSL(tool);
  using testkit::GiteaScheme;
  const std::string counting = unhex("009e604a6e419cd6a010ed980eea3d8a");
  // A second IV without a pattern, so that agreement cannot hinge on the counting one.
  const std::string other = unhex("f7e1d2c3b4a5968778695a4b3c2d1e0f");
  for (const Vector& v : vectors()) {
    SCOPED_TRACE(v.key + " / " + v.plain);
    // This loop checks the recorded table against the tool; the encryption code takes part only in
    // the second loop, on inputs that are not in the table.
    EXPECT_EQ(testkit::OpensslGiteaValue(tool, GiteaScheme::Generic, v.key, counting, v.plain).value(), v.generic);
    EXPECT_EQ(testkit::OpensslGiteaValue(tool, GiteaScheme::TwoFactor, v.key, counting, v.plain).value(), v.totp);
  }

  std::string everyByte(256, '\0');
  // The char counter wraps after 127, so the string holds all 256 byte values. Their base64 form
  // is 344 characters, 21 AES blocks and a half.
  std::iota(everyByte.begin(), everyByte.end(), '\0');
  // The inputs sit at edges. "a value of twenty-one" is 21 bytes, 28 after base64, so one full
  // block and 12 bytes of a second. The key with a NUL is built with an explicit length of 5, as a
  // plain C string would end after its first byte.
  struct Case {
    const char* name;
    std::string key;
    std::string plain;
  } cases[] = {
      {"one block and a bit", "old-secret-key", "a value of twenty-one"},
      {"every byte value over many blocks", "new key ", everyByte},
      {"a key of bytes beyond ASCII, NUL among them", std::string("k\0\xff\xc3\xa9", 5), "x"},
      {"an empty key", "", "plain"},
      {"Gitea's built-in key", std::string(gitea::kFallbackSecretKey), "s3cr3t-value"},
  };
  for (const Case& c : cases) {
    for (const std::string& iv : {counting, other}) {
      SCOPED_TRACE(std::string(c.name) + " / IV " + encodeHex(iv));
      // The tool and the code get the same IV, so their outputs can be compared byte for byte
      // rather than by decrypting one with the other.
      auto want = testkit::OpensslGiteaValue(tool, GiteaScheme::Generic, c.key, iv, c.plain);
      ASSERT_TRUE(want) << want.error().Message();
      EXPECT_EQ(encryptGitea(c.key, c.plain, fixedIV(iv)).value(), *want);
      want = testkit::OpensslGiteaValue(tool, GiteaScheme::TwoFactor, c.key, iv, c.plain);
      ASSERT_TRUE(want) << want.error().Message();
      EXPECT_EQ(encryptTOTP(c.key, c.plain, fixedIV(iv)).value(), *want);
    }
  }
}

// The other tests take this key from the constant; spelling it out here makes a changed character
// show up directly.
TEST(Schemes, FallbackKeyIsGiteasBuiltInValue) { EXPECT_EQ(gitea::kFallbackSecretKey, "!#@FDEWREWR&*("); }

TEST(Schemes, FreshIVEachTimeAndRoundTrip) {
  auto a = EncryptGitea("k", "same text");
  auto b = EncryptGitea("k", "same text");
  ASSERT_TRUE(a && b);
  // Equal inputs must give different texts, because the IV is drawn afresh for each call.
  EXPECT_NE(*a, *b);
  // Nine bytes of text become 12 base64 characters; with the 16-byte IV that is 28 bytes, at two
  // hex digits each.
  EXPECT_EQ(a->size(), 2u * (16 + 12));
  EXPECT_EQ(DecryptGitea("k", *a).value(), "same text");
  EXPECT_EQ(DecryptGitea("k", *b).value(), "same text");

  auto t = EncryptTOTP("k", "");
  ASSERT_TRUE(t);
  // An empty plaintext stores only the 16 IV bytes, which take 24 base64 characters with padding.
  // With no cipher text behind the IV, such a value decrypts to the empty string under any key.
  EXPECT_EQ(t->size(), 24u);
  EXPECT_EQ(DecryptTOTP("k", *t).value(), "");
  EXPECT_EQ(EncryptGitea("k", "").value().size(), 32u);
}

TEST(Schemes, DecryptAcceptsUpperCaseHexAndKeepsKeyBytes) {
  // The stored form of the third vector in upper case, so the expected plaintext is already known.
  const std::string v = "000102030405060708090A0B0C0D0E0FE93930DF900F88DF3067A0CF4BAC4FC59546D73C4270FA65";
  EXPECT_EQ(DecryptGitea("new key ", v).value(), "JBSWY3DPEHPK3PXP");
  // The trailing blank belongs to the key.
  EXPECT_FALSE(DecryptGitea("new key", v));
}

TEST(Schemes, Failures) {
  struct Case {
    const char* name;
    // Each call runs while the table is being built; the loop below only inspects the results.
    base::Result<std::string> got;
    // The exact message, or nullptr for a wrong key, where only the part about the decrypted
    // base64 is compared. The short inputs decode to 5 and 3 bytes, less than the 16 an IV takes.
    // The wrong-key rows use fixed stored values, so their outcome is the same on each run.
    const char* want;
  } cases[] = {
      {"odd hex", DecryptGitea("k", "000"),
       "secretcrypto: DecryptGitea: invalid hex: encoding/hex: odd length hex string"},
      {"bad hex digit", DecryptGitea("k", "0g"),
       "secretcrypto: DecryptGitea: invalid hex: encoding/hex: invalid byte: U+0067 'g'"},
      {"short generic", DecryptGitea("k", "0001020304"),
       "secretcrypto: DecryptGitea: secretcrypto: ciphertext too short"},
      {"short totp", DecryptTOTP("k", "AAEC"),
       "secretcrypto: DecryptTOTP: secretcrypto: ciphertext too short"},
      {"totp outer base64", DecryptTOTP("k", "AAEC-_"),
       "secretcrypto: DecryptTOTP: invalid base64: illegal base64 data at input byte 4"},
      {"wrong key", DecryptGitea("other", "00dcab1f4dff39d80a60916193085e1693dfb2780a3ab878"), nullptr},
      {"wrong totp key", DecryptTOTP("other", "AAECAwQFBgcICQoLDA0OD0ypkGbDMN1Y"), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got);
    if (c.want != nullptr) {
      EXPECT_EQ(c.got.error().Message(), c.want);
    } else {
      EXPECT_TRUE(c.got.error().Message().find("invalid decrypted base64") != std::string::npos)
          << c.got.error().Message();
    }
  }
}

TEST(Schemes, IVReadFailures) {
  // Reports 15 of 16 bytes without an error. The count must be checked as well, or an IV with an
  // unset byte would go into use.
  RandomSource shortRead = [](std::span<uint8_t> out) -> base::Result<size_t> { return out.size() - 1; };
  // Here the source itself fails, and its own text has to reach the caller's message.
  RandomSource broken = [](std::span<uint8_t>) -> base::Result<size_t> {
    return base::Fail(base::Error("no entropy"));
  };
  EXPECT_EQ(encryptGitea("k", "x", shortRead).error().Message(),
            "secretcrypto: EncryptGitea: secretcrypto: reading IV: unexpected EOF");
  EXPECT_EQ(encryptTOTP("k", "x", broken).error().Message(),
            "secretcrypto: EncryptTOTP: secretcrypto: reading IV: no entropy");
  // aesEncrypt takes the raw AES key, with no digest in front, so a size other than 16, 24 or 32
  // bytes can reach it. The schemes pass it digests of 16 or 32 bytes.
  std::vector<uint8_t> key7(7);
  EXPECT_EQ(aesEncrypt(key7, "x", countingIV()).error().Message(),
            "secretcrypto: invalid key: crypto/aes: invalid key size 7");
}

TEST(Cipher, SameFormsAsTheOneCallFunctions) {
  auto gitea = Cipher::Gitea("new key ").value();
  auto totp = Cipher::TOTP("new key ").value();
  // Several values through one cipher: only the IV may change between them.
  for (std::string plain : {"JBSWY3DPEHPK3PXP", "", "a longer value that spans more than one AES block"}) {
    SCOPED_TRACE(plain);
    std::string g = gitea.Encrypt(plain).value();
    // The one-call function sets up its own key state, so it would expose a cipher that had
    // carried something over from the previous value.
    EXPECT_EQ(DecryptGitea("new key ", g).value(), plain);
    EXPECT_EQ(gitea.Decrypt(g).value(), plain);
    EXPECT_TRUE(gitea.CanDecrypt(g));
    std::string t = totp.Encrypt(plain).value();
    EXPECT_EQ(DecryptTOTP("new key ", t).value(), plain);
    EXPECT_EQ(totp.Decrypt(t).value(), plain);
    // Hex digits all belong to the base64 alphabet and the length is a multiple of 4, so the outer
    // decoding accepts g. The refusal has to come from the decrypted bytes: for the empty
    // plaintext, 32 digits decode to 24 bytes, 8 of them after the IV.
    EXPECT_FALSE(totp.CanDecrypt(g));
    // Into buffers that held something longer before.
    std::string out(300, '#');
    std::string back(300, '#');
    ASSERT_TRUE(gitea.EncryptInto(plain, out));
    // Only the sizes can match, as the two encryptions have different IVs. A leftover tail of the
    // 300 characters would show here.
    EXPECT_EQ(out.size(), g.size());
    ASSERT_TRUE(gitea.DecryptInto(out, back));
    EXPECT_EQ(back, plain);
    ASSERT_TRUE(totp.EncryptInto(plain, out));
    EXPECT_EQ(DecryptTOTP("new key ", out).value(), plain);
  }
  EXPECT_EQ(gitea.Decrypt("009e604a6e419cd6a010ed980eea3d8ae93930df900f88df3067a0cf4bac4fc59546d73c4270fa65").value(),
            "JBSWY3DPEHPK3PXP");
  // A cipher names the one-call function in its errors, so callers see the same text either way,
  // even after earlier successes on the same object.
  EXPECT_EQ(gitea.Decrypt("0g").error().Message(),
            "secretcrypto: DecryptGitea: invalid hex: encoding/hex: invalid byte: U+0067 'g'");
  EXPECT_EQ(totp.Decrypt("AAEC").error().Message(), "secretcrypto: DecryptTOTP: secretcrypto: ciphertext too short");
  EXPECT_FALSE(gitea.CanDecrypt("0001020304"));
}

// The loaded libcrypto with one function replaced, for as long as it lives.
class BrokenCrypto {
 public:
  // Edits a private copy of the function table and installs its address. The hook points into this
  // object, so it must stay where it is for as long as the code under test runs.
  explicit BrokenCrypto(void (*edit)(base::CryptoApi&)) : api_(*base::Crypto().value()) {
    edit(api_);
    setCryptoForTest(&api_);
  }
  // Uninstalls the copy before it goes away, so the next case and the code after the loop start
  // from the real functions.
  ~BrokenCrypto() { setCryptoForTest(nullptr); }

  // Replacements forward through this table; through the installed one they would call themselves.
  // It is static because they are plain function pointers and cannot carry an object along.
  static const base::CryptoApi& Real() { return *base::Crypto().value(); }

 private:
  base::CryptoApi api_;
};

TEST(Digests, AFailedDigestIsAnErrorNeverAKey) {
  struct Case {
    const char* name;
    void (*edit)(base::CryptoApi&);
    const char* wantGitea;  // nullptr: the scheme still works
    const char* wantTOTP;
  } cases[] = {
      {"no MD5, as under a FIPS-only OpenSSL",
       [](base::CryptoApi& c) {
         c.EVP_MD_fetch = [](OSSL_LIB_CTX* ctx, const char* name, const char* props) -> EVP_MD* {
           // Only this name is refused and other digests pass through, so the generic scheme must
           // go on working while the two-factor one fails.
           if (std::string_view(name) == "MD5") return nullptr;
           return BrokenCrypto::Real().EVP_MD_fetch(ctx, name, props);
         };
       },
       nullptr, "secretcrypto: MD5 is not available in this OpenSSL (FIPS mode?)"},
      {"no SHA-256",
       [](base::CryptoApi& c) {
         c.EVP_MD_fetch = [](OSSL_LIB_CTX* ctx, const char* name, const char* props) -> EVP_MD* {
           if (std::string_view(name) == "SHA256") return nullptr;
           return BrokenCrypto::Real().EVP_MD_fetch(ctx, name, props);
         };
       },
       "secretcrypto: SHA-256 is not available in this OpenSSL (FIPS mode?)", nullptr},
      {"init fails",
       [](base::CryptoApi& c) {
         // OpenSSL reports failure here as 0. The stub queues no error of its own, hence the
         // expected "unknown OpenSSL failure".
         c.EVP_DigestInit_ex2 = [](EVP_MD_CTX*, const EVP_MD*, const OSSL_PARAM*) { return 0; };
       },
       "secretcrypto: computing the SHA-256 digest: unknown OpenSSL failure",
       "secretcrypto: computing the MD5 digest: unknown OpenSSL failure"},
      {"update fails",
       [](base::CryptoApi& c) { c.EVP_DigestUpdate = [](EVP_MD_CTX*, const void*, size_t) { return 0; }; },
       "secretcrypto: computing the SHA-256 digest: unknown OpenSSL failure",
       "secretcrypto: computing the MD5 digest: unknown OpenSSL failure"},
      {"final fails",
       [](base::CryptoApi& c) {
         // Leaves the output buffer and the length untouched, so ignoring the result would turn
         // whatever the buffer held into a key.
         c.EVP_DigestFinal_ex = [](EVP_MD_CTX*, unsigned char*, unsigned int*) { return 0; };
       },
       "secretcrypto: computing the SHA-256 digest: unknown OpenSSL failure",
       "secretcrypto: computing the MD5 digest: unknown OpenSSL failure"},
      {"no AES",
       [](base::CryptoApi& c) {
         // The expected texts name ECB ciphers: CFB needs only the encryption of single blocks,
         // with the feedback done around it.
         c.EVP_CIPHER_fetch = [](OSSL_LIB_CTX*, const char*, const char*) -> EVP_CIPHER* { return nullptr; };
       },
       "secretcrypto: AES-256-ECB is not available in this OpenSSL",
       "secretcrypto: AES-128-ECB is not available in this OpenSSL"},
      {"a digest of the wrong length",
       [](base::CryptoApi& c) {
         // The real digest succeeds and only the length is altered. 20 fits neither 32 nor 16, so
         // both schemes must notice it although the return value reports success.
         c.EVP_DigestFinal_ex = [](EVP_MD_CTX* ctx, unsigned char* out, unsigned int* len) {
           int ok = BrokenCrypto::Real().EVP_DigestFinal_ex(ctx, out, len);
           *len = 20;
           return ok;
         };
       },
       "secretcrypto: computing the SHA-256 digest: 20 bytes where 32 were expected",
       "secretcrypto: computing the MD5 digest: 20 bytes where 16 were expected"},
  };
  // Made before anything is replaced, so that a failing decryption below is due to the broken
  // function and not to its input.
  const std::string generic = EncryptGitea("k", "value").value();
  const std::string twoFactor = EncryptTOTP("k", "value").value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A digest of the other scheme just before must not stand in for the
    // missing one.
    ASSERT_TRUE(DecryptGitea("k", generic));
    // Has to come before the schemes array, whose initialisers already call the code under test.
    // It lasts until the end of this pass of the loop.
    BrokenCrypto broken(c.edit);
    struct Scheme {
      const char* want;
      base::Result<Cipher> cipher;
      base::Result<std::string> encrypted;
      base::Result<std::string> decrypted;
      const char* encryptName;
      const char* decryptName;
    } schemes[] = {
        {c.wantGitea, Cipher::Gitea("k"), EncryptGitea("k", "value"), DecryptGitea("k", generic), "EncryptGitea",
         "DecryptGitea"},
        {c.wantTOTP, Cipher::TOTP("k"), EncryptTOTP("k", "value"), DecryptTOTP("k", twoFactor), "EncryptTOTP",
         "DecryptTOTP"},
    };
    for (const Scheme& s : schemes) {
      SCOPED_TRACE(s.encryptName);
      if (s.want == nullptr) {
        EXPECT_TRUE(s.cipher);
        EXPECT_TRUE(s.encrypted);
        // The fallback text differs from the plaintext, so a failure shows up as a mismatch
        // instead of reading a missing value.
        EXPECT_EQ(s.decrypted.value_or("(failed)"), "value");
        continue;
      }
      ASSERT_FALSE(s.cipher);
      EXPECT_EQ(s.cipher.error().Message(), s.want);
      ASSERT_FALSE(s.encrypted);
      // The cipher's error is the bare cause, and the one-call functions put their own name in
      // front: "secretcrypto: EncryptTOTP: secretcrypto: MD5 is not available ...".
      EXPECT_EQ(s.encrypted.error().Message(), fmt::format("secretcrypto: {}: {}", s.encryptName, s.want));
      ASSERT_FALSE(s.decrypted);
      EXPECT_EQ(s.decrypted.error().Message(), fmt::format("secretcrypto: {}: {}", s.decryptName, s.want));
    }
  }
  // Everything works again once the library is whole.
  EXPECT_EQ(DecryptTOTP("k", twoFactor).value(), "value");
}

// The details matter because this decoding decides whether a key counts as wrong. Line breaks are
// skipped anywhere, even after the padding, but blanks, missing padding, text after the padding
// and the URL alphabet are refused. Unused low bits are dropped: Q and R are 010000 and 010001, so
// "QR==" yields the byte 01000001, "A", just as "QQ==" does.
TEST(Base64, FollowsGoStdEncoding) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"QQ==", "A"},     {"QR==", "A"},     {"Q\r\nQ==", "A"}, {"QUI=", "AB"},         {"QUJD", "ABC"},
      {"", ""},          {"QQ", nullptr},   {"QQ=", nullptr},  {"QQ==QQ==", nullptr},  {"QQ= =", nullptr},
      {"QQ-_", nullptr}, {"Q===", nullptr}, {"QQ==\n", "A"},   {"QUJD\nQQ==", "ABCA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = decodeBase64(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
  // The encoder pads and adds no line breaks: 4 bytes make 8 characters, the last two of them
  // padding.
  EXPECT_EQ(encodeBase64("ABCA"), "QUJDQQ==");
}

TEST(Envelope, Versions) {
  struct Case {
    const char* version;
    // Only major and minor decide, so "1.27.99" and "1.27.0-rc1" count as inside although the
    // upper bound reads "1.27". A leading plus sign parses, a minus sign does not.
    int want;  // 1 inside, 0 outside, -1 error
  } cases[] = {
      {"1.24", 1},   {"1.24.0", 1}, {"1.26.1", 1}, {"1.27.99", 1},  {"1.27.0-rc1", 1},
      {"1.23.9", 0}, {"1.28.0", 0}, {"2.0", 0},    {"v1.25.0", -1}, {"125", -1},
      {"1.x", -1},   {"-1.25", -1}, {"+1.25", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    auto got = InVerifiedEnvelope(c.version);
    // An unreadable version must be an error and not merely "outside", so the two outcomes are
    // kept apart here.
    if (c.want < 0) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want == 1);
    }
  }
  // The messages tell the stages apart: "125" has no dot to split at, "v1.25" splits but its major
  // part is no number, and "1.x.2" gets past the major part and fails on the minor.
  EXPECT_EQ(InVerifiedEnvelope("125").error().Message(),
            "secretcrypto: invalid version \"125\": want MAJOR.MINOR[.PATCH]");
  EXPECT_EQ(InVerifiedEnvelope("v1.25").error().Message(),
            "secretcrypto: invalid version \"v1.25\": bad major component");
  EXPECT_EQ(InVerifiedEnvelope("1.x.2").error().Message(),
            "secretcrypto: invalid version \"1.x.2\": bad minor component");
}

}  // namespace
}  // namespace hovrel::secretcrypto
