#include "internal/gitea/secretcrypto/secretcrypto.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/cryptoapi.hpp"
#include "internal/base/gotext.hpp"
#include "internal/gitea/secretcrypto/internal.hpp"

namespace hovrel::secretcrypto {

namespace {

constexpr size_t kBlock = 16;

// libcrypto is opened on first use (base/cryptoapi.hpp); when it cannot be
// loaded, the call that needed it fails with the loader's reason.
base::Result<const base::CryptoApi*> libcrypto() {
  auto lib = base::Crypto();
  if (!lib) return base::Failf("secretcrypto: {}", lib.error());
  return *lib;
}

std::string opensslError(const base::CryptoApi& c) {
  unsigned long code = c.ERR_get_error();
  c.ERR_clear_error();
  if (code == 0) return "unknown OpenSSL failure";
  std::array<char, 256> buf{};
  c.ERR_error_string_n(code, buf.data(), buf.size());
  return buf.data();
}

// Re-encrypting a big database makes several cipher calls per value; a
// fresh context and a fresh algorithm fetch per call cost more than the
// cipher itself. The key schedule is still set up anew on every call.
struct CipherState {
  explicit CipherState(const base::CryptoApi& c)
      : api(c), ctx(c.EVP_CIPHER_CTX_new()), md(c.EVP_MD_CTX_new()) {}
  CipherState(const CipherState&) = delete;
  CipherState& operator=(const CipherState&) = delete;
  ~CipherState() {
    api.EVP_CIPHER_CTX_free(ctx);
    api.EVP_MD_CTX_free(md);
  }
  // The library stays loaded for the life of the process, so the table
  // outlives every thread's state.
  const base::CryptoApi& api;
  EVP_CIPHER_CTX* ctx;
  // The cipher ctx is set up for; the same cipher again only takes the new
  // key and IV, without tearing down the provider's context.
  const EVP_CIPHER* cipher = nullptr;
  EVP_MD_CTX* md;
};

// c is always the one table base::Crypto() hands out.
CipherState& state(const base::CryptoApi& c) {
  thread_local CipherState s(c);
  return s;
}

struct CFBCiphers {
  explicit CFBCiphers(const base::CryptoApi& c)
      : aes128(c.EVP_CIPHER_fetch(nullptr, "AES-128-CFB", nullptr)),
        aes192(c.EVP_CIPHER_fetch(nullptr, "AES-192-CFB", nullptr)),
        aes256(c.EVP_CIPHER_fetch(nullptr, "AES-256-CFB", nullptr)) {}
  const EVP_CIPHER* aes128;
  const EVP_CIPHER* aes192;
  const EVP_CIPHER* aes256;
};

base::Result<const EVP_CIPHER*> cipherFor(std::span<const uint8_t> key) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
    return base::Failf("secretcrypto: invalid key: {}",
                       base::Errorf("crypto/aes: invalid key size {}", key.size()));
  }
  auto lib = libcrypto();
  if (!lib) return base::Fail(lib.error());
  static const CFBCiphers ciphers(**lib);
  const EVP_CIPHER* c = key.size() == 16 ? ciphers.aes128 : key.size() == 24 ? ciphers.aes192 : ciphers.aes256;
  if (c == nullptr) {
    return base::Failf("secretcrypto: fetching AES-{}-CFB: {}", key.size() * 8, opensslError(**lib));
  }
  return c;
}

base::Status runCipher(const EVP_CIPHER* cipher, std::span<const uint8_t> key, const uint8_t* iv,
                       bool encrypt, const uint8_t* in, size_t len, uint8_t* out) {
  auto lib = libcrypto();
  if (!lib) return base::Fail(lib.error());
  const base::CryptoApi& c = **lib;
  CipherState& st = state(c);
  EVP_CIPHER_CTX* ctx = st.ctx;
  if (ctx == nullptr) return base::Fail(base::Error(opensslError(c)));
  int outLen = 0;
  const EVP_CIPHER* fresh = st.cipher == cipher ? nullptr : cipher;
  st.cipher = nullptr;
  if (c.EVP_CipherInit_ex2(ctx, fresh, key.data(), iv, encrypt ? 1 : 0, nullptr) != 1 ||
      (len > 0 && c.EVP_CipherUpdate(ctx, out, &outLen, in, static_cast<int>(len)) != 1) ||
      static_cast<size_t>(outLen) != len) {
    return base::Fail(base::Error(opensslError(c)));
  }
  st.cipher = cipher;
  return base::Ok();
}

struct Digests {
  explicit Digests(const base::CryptoApi& c)
      : sha256(c.EVP_MD_fetch(nullptr, "SHA256", nullptr)), md5(c.EVP_MD_fetch(nullptr, "MD5", nullptr)) {}
  const EVP_MD* sha256;
  const EVP_MD* md5;
};

template <size_t N>
std::array<uint8_t, N> digest(const char* name, std::string_view data) {
  std::array<uint8_t, N> out{};
  // A digest of memory we own cannot fail short of an allocation failure or
  // a libcrypto that will not load; then the key is all zeros, and the
  // cipher call that follows fails with the reason (or, for a failed
  // allocation, every decryption fails as a wrong key).
  auto lib = libcrypto();
  if (!lib) return out;
  const base::CryptoApi& c = **lib;
  static const Digests digests(c);
  const EVP_MD* md = std::string_view(name) == "MD5" ? digests.md5 : digests.sha256;
  EVP_MD_CTX* ctx = state(c).md;
  unsigned int len = 0;
  if (ctx == nullptr || c.EVP_DigestInit_ex2(ctx, md, nullptr) != 1 ||
      c.EVP_DigestUpdate(ctx, data.data(), data.size()) != 1 || c.EVP_DigestFinal_ex(ctx, out.data(), &len) != 1) {
    c.ERR_clear_error();
  }
  return out;
}

std::array<uint8_t, 32> genericKey(std::string_view key) { return digest<32>("SHA256", key); }
std::array<uint8_t, 16> totpKey(std::string_view key) { return digest<16>("MD5", key); }

// IVs are drawn from a per-thread buffer filled by the system generator:
// one generator call per IV costs more than the whole encryption. A forked
// child starts over so that parent and child never share an IV.
std::atomic<uint64_t> forkGeneration{0};

struct RandomBuffer {
  std::array<uint8_t, 4096> bytes{};
  size_t used = bytes.size();
  uint64_t generation = 0;
};

base::Result<size_t> secureRead(std::span<uint8_t> out) {
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
  thread_local RandomBuffer buf;
  const uint64_t generation = forkGeneration.load(std::memory_order_relaxed) + 1;
  size_t done = 0;
  while (done < out.size()) {
    if (buf.used == buf.bytes.size() || buf.generation != generation) {
      auto lib = libcrypto();
      if (!lib) return base::Fail(lib.error());
      if ((*lib)->RAND_bytes(buf.bytes.data(), static_cast<int>(buf.bytes.size())) != 1) {
        return base::Fail(base::Error(opensslError(**lib)));
      }
      buf.used = 0;
      buf.generation = generation;
    }
    size_t n = std::min(out.size() - done, buf.bytes.size() - buf.used);
    std::copy_n(buf.bytes.data() + buf.used, n, out.data() + done);
    // Handed-out bytes do not stay behind in the buffer.
    std::fill_n(buf.bytes.data() + buf.used, n, 0);
    buf.used += n;
    done += n;
  }
  return done;
}

base::Result<int64_t> parseComponent(std::string_view s) {
  // strconv.Atoi: an optional sign, then decimal digits only.
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int64_t v = 0;
  if (digits.empty()) return base::Fail(base::Error("invalid syntax"));
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return base::Fail(base::Error("invalid syntax"));
  }
  return negative ? -v : v;
}

}  // namespace

base::Result<std::string> cfbCrypt(std::span<const uint8_t> key, std::span<const uint8_t, 16> iv,
                                   std::string_view in, bool encrypt) {
  auto cipher = cipherFor(key);
  if (!cipher) return base::Fail(cipher.error());
  std::string out(in.size(), '\0');
  auto st = runCipher(*cipher, key, iv.data(), encrypt, reinterpret_cast<const uint8_t*>(in.data()),
                      in.size(), reinterpret_cast<uint8_t*>(out.data()));
  if (!st) return base::Fail(st.error());
  return out;
}

const RandomSource& SecureRandom() {
  static const RandomSource source = secureRead;
  return source;
}

base::Result<std::string> aesEncrypt(std::span<const uint8_t> key, std::string_view plaintext,
                                     const RandomSource& random) {
  auto cipher = cipherFor(key);
  if (!cipher) return base::Fail(cipher.error());
  std::string inner = encodeBase64(plaintext);
  std::string out(kBlock + inner.size(), '\0');
  auto* bytes = reinterpret_cast<uint8_t*>(out.data());
  auto n = random(std::span<uint8_t>(bytes, kBlock));
  if (!n) return base::Failf("secretcrypto: reading IV: {}", n.error());
  if (*n < kBlock) {
    return base::Failf("secretcrypto: reading IV: {}", base::Error(*n == 0 ? "EOF" : "unexpected EOF"));
  }
  auto st = runCipher(*cipher, key, bytes, true, reinterpret_cast<const uint8_t*>(inner.data()), inner.size(),
                      bytes + kBlock);
  if (!st) return base::Fail(st.error());
  return out;
}

bool aesDecryptTo(std::span<const uint8_t> key, std::string_view data, std::string& out, base::Error* err) {
  auto cipher = cipherFor(key);
  if (!cipher) {
    if (err != nullptr) *err = cipher.error();
    return false;
  }
  if (data.size() < kBlock) {
    if (err != nullptr) *err = base::Error("secretcrypto: ciphertext too short");
    return false;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  thread_local std::string inner;
  inner.resize(data.size() - kBlock);
  auto st = runCipher(*cipher, key, bytes, false, bytes + kBlock, inner.size(),
                      reinterpret_cast<uint8_t*>(inner.data()));
  if (!st) {
    if (err != nullptr) *err = st.error();
    return false;
  }
  if (!decodeBase64To(inner, out, err)) {
    if (err != nullptr) *err = base::Errorf("secretcrypto: invalid decrypted base64: {}", *err);
    return false;
  }
  return true;
}

base::Result<std::string> aesDecrypt(std::span<const uint8_t> key, std::string_view data) {
  std::string out;
  base::Error err;
  if (!aesDecryptTo(key, data, out, &err)) return base::Fail(std::move(err));
  return out;
}

base::Result<std::string> encryptGitea(std::string_view key, std::string_view plaintext,
                                       const RandomSource& random) {
  auto k = genericKey(key);
  auto raw = aesEncrypt(k, plaintext, random);
  if (!raw) return base::Failf("secretcrypto: EncryptGitea: {}", raw.error());
  return encodeHex(*raw);
}

base::Result<std::string> encryptTOTP(std::string_view key, std::string_view plaintext,
                                      const RandomSource& random) {
  auto k = totpKey(key);
  auto raw = aesEncrypt(k, plaintext, random);
  if (!raw) return base::Failf("secretcrypto: EncryptTOTP: {}", raw.error());
  return encodeBase64(*raw);
}

base::Result<std::string> EncryptGitea(std::string_view key, std::string_view plaintext) {
  return encryptGitea(key, plaintext, SecureRandom());
}

namespace {

bool decryptGiteaTo(std::string_view key, std::string_view hexText, std::string& out, base::Error* err) {
  thread_local std::string raw;
  if (!decodeHexTo(hexText, raw, err)) {
    if (err != nullptr) *err = base::Errorf("secretcrypto: DecryptGitea: invalid hex: {}", *err);
    return false;
  }
  auto k = genericKey(key);
  if (!aesDecryptTo(k, raw, out, err)) {
    if (err != nullptr) *err = base::Errorf("secretcrypto: DecryptGitea: {}", *err);
    return false;
  }
  return true;
}

bool decryptTOTPTo(std::string_view key, std::string_view base64Text, std::string& out, base::Error* err) {
  thread_local std::string raw;
  if (!decodeBase64To(base64Text, raw, err)) {
    if (err != nullptr) *err = base::Errorf("secretcrypto: DecryptTOTP: invalid base64: {}", *err);
    return false;
  }
  auto k = totpKey(key);
  if (!aesDecryptTo(k, raw, out, err)) {
    if (err != nullptr) *err = base::Errorf("secretcrypto: DecryptTOTP: {}", *err);
    return false;
  }
  return true;
}

}  // namespace

base::Result<std::string> DecryptGitea(std::string_view key, std::string_view hexText) {
  std::string out;
  base::Error err;
  if (!decryptGiteaTo(key, hexText, out, &err)) return base::Fail(std::move(err));
  return out;
}

bool CanDecryptGitea(std::string_view key, std::string_view hexText) {
  thread_local std::string out;
  return decryptGiteaTo(key, hexText, out, nullptr);
}

base::Result<std::string> EncryptTOTP(std::string_view key, std::string_view plaintext) {
  return encryptTOTP(key, plaintext, SecureRandom());
}

base::Result<std::string> DecryptTOTP(std::string_view key, std::string_view base64Text) {
  std::string out;
  base::Error err;
  if (!decryptTOTPTo(key, base64Text, out, &err)) return base::Fail(std::move(err));
  return out;
}

bool CanDecryptTOTP(std::string_view key, std::string_view base64Text) {
  thread_local std::string out;
  return decryptTOTPTo(key, base64Text, out, nullptr);
}

base::Result<MajorMinor> parseMajorMinor(std::string_view version) {
  size_t dot = version.find('.');
  if (dot == std::string_view::npos) {
    return base::Failf("secretcrypto: invalid version {}: want MAJOR.MINOR[.PATCH]", base::Quote(version));
  }
  std::string_view major = version.substr(0, dot);
  std::string_view minor = version.substr(dot + 1);
  if (size_t second = minor.find('.'); second != std::string_view::npos) {
    minor = minor.substr(0, second);
  }
  auto ma = parseComponent(major);
  if (!ma || *ma < 0) {
    return base::Failf("secretcrypto: invalid version {}: bad major component", base::Quote(version));
  }
  auto mi = parseComponent(minor);
  if (!mi || *mi < 0) {
    return base::Failf("secretcrypto: invalid version {}: bad minor component", base::Quote(version));
  }
  return MajorMinor{*ma, *mi};
}

int64_t cmpMajorMinor(const MajorMinor& a, const MajorMinor& b) {
  if (a.Major != b.Major) return a.Major - b.Major;
  return a.Minor - b.Minor;
}

base::Result<bool> InVerifiedEnvelope(std::string_view version) {
  auto v = parseMajorMinor(version);
  if (!v) return base::Fail(v.error());
  auto lo = parseMajorMinor(VerifiedGiteaMinorMin);
  if (!lo) return base::Failf("secretcrypto: invalid VerifiedGiteaMinorMin: {}", lo.error());
  auto hi = parseMajorMinor(VerifiedGiteaMinorMax);
  if (!hi) return base::Failf("secretcrypto: invalid VerifiedGiteaMinorMax: {}", hi.error());
  return cmpMajorMinor(*v, *lo) >= 0 && cmpMajorMinor(*v, *hi) <= 0;
}

}  // namespace hovrel::secretcrypto
