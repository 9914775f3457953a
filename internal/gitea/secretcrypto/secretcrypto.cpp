/*
 * Encrypts and decrypts values in two schemes, which differ in the digest that turns key text into
 * an AES key and in the outer encoding: SHA-256 with hex, or MD5 with base64. Encryption goes from
 * plaintext to base64, to IV plus CFB-128 ciphertext, to outer text; decryption walks back. A
 * Cipher sets its key up once and reuses its context and scratch buffers, so calls on one Cipher
 * must not overlap. The free functions taking key text build a Cipher for each call. The last
 * functions check a MAJOR.MINOR version against a fixed range.
 */
#include "internal/gitea/secretcrypto/secretcrypto.hpp"

#include <pthread.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/base/cryptoapi.hpp"
#include "internal/base/gotext.hpp"
#include "internal/gitea/secretcrypto/internal.hpp"

namespace hovrel::secretcrypto {

namespace {

// The AES block size, which is also the length of the IV and the width of the CFB feedback.
constexpr size_t kBlock = 16;

// Null unless a test has put its own table in. Atomic because libcrypto() reads it on whichever
// thread makes the call.
std::atomic<const base::CryptoApi*> cryptoForTest{nullptr};

// libcrypto is opened on first use (base/cryptoapi.hpp); when it cannot be
// loaded, the call that needed it fails with the loader's reason.
base::Result<const base::CryptoApi*> libcrypto() {
  // Pairs with the release store in setCryptoForTest, so a thread that sees the pointer also sees
  // the table filled in.
  if (const base::CryptoApi* api = cryptoForTest.load(std::memory_order_acquire)) return api;
  auto lib = base::Crypto();
  if (!lib) return base::Failf("secretcrypto: {}", lib.error());
  return *lib;
}

// Reports the oldest error in the queue and drops the rest, so that they are not blamed on a later
// failure. Call it before any clean-up that uses libcrypto.
std::string opensslError(const base::CryptoApi& c) {
  unsigned long code = c.ERR_get_error();
  c.ERR_clear_error();
  if (code == 0) return "unknown OpenSSL failure";
  std::array<char, 256> buf{};
  c.ERR_error_string_n(code, buf.data(), buf.size());
  return buf.data();
}

// A digest of the key text: the AES key of a scheme.
struct DigestSpec {
  const char* fetchName;
  const char* label;
  size_t size;
};
constexpr DigestSpec kSHA256{"SHA256", "SHA-256", 32};
constexpr DigestSpec kMD5{"MD5", "MD5", 16};

// A key of up to 32 bytes, of which the first size count. Each copy wipes its own bytes when it
// goes; explicit_bzero is used because a plain memset before the end of a lifetime may be
// optimized away.
struct AESKey {
  std::array<uint8_t, 32> bytes{};
  size_t size = 0;
  std::span<const uint8_t> span() const { return {bytes.data(), size}; }
  ~AESKey() { ::explicit_bzero(bytes.data(), bytes.size()); }
};

// Every step is checked and the digest is fetched afresh: a digest that
// cannot be had (MD5 under a FIPS-only OpenSSL) must be an error, never a
// key of zeros or the previous digest's output.
base::Result<AESKey> deriveKey(const base::CryptoApi& c, const DigestSpec& d, std::string_view key) {
  EVP_MD* md = c.EVP_MD_fetch(nullptr, d.fetchName, nullptr);
  if (md == nullptr) {
    // The failed fetch leaves entries in the error queue, which have to go before the next call
    // reads it.
    c.ERR_clear_error();
    return base::Failf("secretcrypto: {} is not available in this OpenSSL (FIPS mode?)", d.label);
  }
  EVP_MD_CTX* ctx = c.EVP_MD_CTX_new();
  // Room for any digest, so that one longer than expected cannot overrun.
  std::array<uint8_t, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  // The chain stops at the first failure, and a null context is never handed on.
  bool ok = ctx != nullptr && c.EVP_DigestInit_ex2(ctx, md, nullptr) == 1 &&
            c.EVP_DigestUpdate(ctx, key.data(), key.size()) == 1 &&
            c.EVP_DigestFinal_ex(ctx, out.data(), &len) == 1;
  // Taken before the two frees below, which run on success and failure alike.
  std::string why = ok ? "" : opensslError(c);
  c.EVP_MD_CTX_free(ctx);
  c.EVP_MD_free(md);
  AESKey k;
  // On a length other than expected, k.size stays 0, and that is what the last check looks for. No
  // shortened key can get out.
  if (ok && len == d.size) {
    std::copy_n(out.data(), len, k.bytes.data());
    k.size = len;
  }
  ::explicit_bzero(out.data(), out.size());
  if (!ok) return base::Failf("secretcrypto: computing the {} digest: {}", d.label, why);
  if (k.size == 0) {
    return base::Failf("secretcrypto: computing the {} digest: {} bytes where {} were expected", d.label, len,
                       d.size);
  }
  return k;
}

// AES under one key, as the forward block cipher alone: CFB-128 never
// needs the inverse, so one ECB context, its key schedule set up once,
// serves encryption and decryption, and a value costs no set-up at all.
class AESBlocks {
 public:
  // Makes the context for one key. Of the two schemes' digests, one gives 16 bytes and the other
  // 32; 24 can come only from a caller with a raw key.
  static base::Result<AESBlocks> New(const base::CryptoApi& c, std::span<const uint8_t> key) {
    if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
      return base::Failf("secretcrypto: invalid key: {}",
                         base::Errorf("crypto/aes: invalid key size {}", key.size()));
    }
    // The name carries the key length in bits: 32 bytes give AES-256-ECB.
    std::string name = fmt::format("AES-{}-ECB", key.size() * 8);
    EVP_CIPHER* cipher = c.EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr);
    if (cipher == nullptr) {
      c.ERR_clear_error();
      return base::Failf("secretcrypto: {} is not available in this OpenSSL", name);
    }
    // The context is owned from here on, so each return below frees it. Its null check is part of
    // the chain that follows.
    AESBlocks b(c, c.EVP_CIPHER_CTX_new());
    // The 1 asks for encryption, the only direction used. Padding is off because input comes in
    // whole blocks and no final call is made.
    bool ok = b.ctx_ != nullptr && c.EVP_CipherInit_ex2(b.ctx_, cipher, key.data(), nullptr, 1, nullptr) == 1 &&
              c.EVP_CIPHER_CTX_set_padding(b.ctx_, 0) == 1;
    std::string why = ok ? "" : opensslError(c);
    // The context holds a reference of its own to the cipher, so this one is given back whether or
    // not the set-up worked.
    c.EVP_CIPHER_free(cipher);
    if (!ok) return base::Failf("secretcrypto: setting up {}: {}", name, why);
    return b;
  }
  // The source is left with a null context, which its destructor skips, so that the context is
  // freed once.
  AESBlocks(AESBlocks&& o) noexcept : api_(o.api_), ctx_(std::exchange(o.ctx_, nullptr)) {}
  // Swaps, so the old context is freed by o's destructor. Table and context move as a pair, since
  // a context must be freed through the table that made it.
  AESBlocks& operator=(AESBlocks&& o) noexcept {
    std::swap(api_, o.api_);
    std::swap(ctx_, o.ctx_);
    return *this;
  }
  ~AESBlocks() {
    if (ctx_ != nullptr) api_->EVP_CIPHER_CTX_free(ctx_);
  }

  // len is a whole number of blocks.
  base::Status Encrypt(const uint8_t* in, uint8_t* out, size_t len) {
    // EVP_CipherUpdate takes its length as an int, and a larger value would be cut by the cast.
    if (len > static_cast<size_t>(std::numeric_limits<int>::max())) {
      return base::Fail(base::Error("secretcrypto: value too long"));
    }
    int outLen = 0;
    // A short output counts as a failure as well; otherwise the caller would use keystream that
    // was never written.
    if (api_->EVP_CipherUpdate(ctx_, out, &outLen, in, static_cast<int>(len)) != 1 ||
        static_cast<size_t>(outLen) != len) {
      return base::Fail(base::Error(opensslError(*api_)));
    }
    return base::Ok();
  }

 private:
  AESBlocks(const base::CryptoApi& c, EVP_CIPHER_CTX* ctx) : api_(&c), ctx_(ctx) {}
  // Not owned: the table has to outlive every object made with it, including one that a test puts
  // in.
  const base::CryptoApi* api_;
  EVP_CIPHER_CTX* ctx_;
};

// CFB-128 as NIST SP 800-38A defines it: each keystream block is the
// forward cipher of the previous ciphertext block, the IV for the first.
base::Status cfbEncrypt(AESBlocks& aes, const uint8_t* iv, const uint8_t* in, size_t len, uint8_t* out) {
  std::array<uint8_t, kBlock> feedback{};
  std::array<uint8_t, kBlock> stream{};
  std::copy_n(iv, kBlock, feedback.data());
  // One cipher call per block cannot be avoided here, because each call needs the ciphertext of
  // the block before it.
  for (size_t off = 0; off < len; off += kBlock) {
    if (auto st = aes.Encrypt(feedback.data(), stream.data(), kBlock); !st) return st;
    // The last block may be short. Its keystream is cut to fit instead of the input being padded,
    // so the output is as long as the input.
    size_t n = std::min(kBlock, len - off);
    for (size_t i = 0; i < n; ++i) out[off + i] = static_cast<uint8_t>(in[off + i] ^ stream[i]);
    // A short block is the last one, so no feedback is needed after it.
    if (n == kBlock) std::copy_n(out + off, kBlock, feedback.data());
  }
  return base::Ok();
}

// ivAndIn holds the IV followed by len bytes of ciphertext. Every block the
// keystream is made from is known before decrypting, so one call of the
// block cipher covers the whole value.
base::Status cfbDecrypt(AESBlocks& aes, const uint8_t* ivAndIn, size_t len, uint8_t* out,
                        std::vector<uint8_t>& stream) {
  // Rounded up: 20 bytes need 2 blocks of keystream. Their input is the first 32 of the 36 bytes
  // of IV and ciphertext, so the read stays inside the value.
  size_t blocks = (len + kBlock - 1) / kBlock;
  stream.resize(blocks * kBlock);
  const uint8_t* ks = stream.data();
  if (blocks > 0) {
    if (auto st = aes.Encrypt(ivAndIn, stream.data(), blocks * kBlock); !st) return st;
  }
  const uint8_t* in = ivAndIn + kBlock;
  // The ciphertext begins one block into the buffer, which is the shift that pairs each block with
  // the cipher of the one before it.
  for (size_t i = 0; i < len; ++i) out[i] = static_cast<uint8_t>(in[i] ^ ks[i]);
  return base::Ok();
}

base::Result<AESBlocks> aesFor(std::span<const uint8_t> key) {
  auto lib = libcrypto();
  if (!lib) return base::Fail(lib.error());
  return AESBlocks::New(**lib, key);
}

// A source that delivers too little is not asked again. The two messages are those of Go's
// io.ReadFull: "EOF" for nothing at all, "unexpected EOF" for, say, 5 of 16 bytes.
base::Status readIV(const RandomSource& random, uint8_t* iv) {
  auto n = random(std::span<uint8_t>(iv, kBlock));
  if (!n) return base::Failf("secretcrypto: reading IV: {}", n.error());
  if (*n < kBlock) {
    return base::Failf("secretcrypto: reading IV: {}", base::Error(*n == 0 ? "EOF" : "unexpected EOF"));
  }
  return base::Ok();
}

// IV followed by the CFB-128 ciphertext of base64(plaintext) into out;
// inner is scratch.
base::Status sealWith(AESBlocks& aes, std::string_view plaintext, const RandomSource& random, std::string& out,
                      std::string& inner) {
  encodeBase64To(plaintext, inner);
  // The IV is written straight into the front of out, and the ciphertext goes behind it. A
  // plaintext of 5 bytes becomes 8 of base64 and 24 in all.
  out.resize(kBlock + inner.size());
  auto* bytes = reinterpret_cast<uint8_t*>(out.data());
  if (auto st = readIV(random, bytes); !st) return st;
  return cfbEncrypt(aes, bytes, reinterpret_cast<const uint8_t*>(inner.data()), inner.size(), bytes + kBlock);
}

// The plaintext of IV ‖ ciphertext into out; inner and stream are scratch.
bool openWith(AESBlocks& aes, std::string_view data, std::string& out, std::string& inner,
              std::vector<uint8_t>& stream, base::Error* err) {
  // Exactly 16 bytes are enough: they are an IV with no ciphertext, which opens to an empty
  // plaintext.
  if (data.size() < kBlock) {
    if (err != nullptr) *err = base::Error("secretcrypto: ciphertext too short");
    return false;
  }
  inner.resize(data.size() - kBlock);
  auto st = cfbDecrypt(aes, reinterpret_cast<const uint8_t*>(data.data()), inner.size(),
                       reinterpret_cast<uint8_t*>(inner.data()), stream);
  if (!st) {
    if (err != nullptr) *err = st.error();
    return false;
  }
  // The format has no checksum. A wrong key normally shows here, as decrypted bytes that are not
  // base64.
  if (!decodeBase64To(inner, out, err)) {
    if (err != nullptr) *err = base::Errorf("secretcrypto: invalid decrypted base64: {}", *err);
    return false;
  }
  return true;
}

// IVs are drawn from a per-thread buffer filled by the system generator:
// one generator call per IV costs more than the whole encryption. A forked
// child starts over so that parent and child never share an IV.
std::atomic<uint64_t> forkGeneration{0};

// Starts out as used up, so the first read on a thread fills it. At 16 bytes each, one filling
// serves 256 IVs.
struct RandomBuffer {
  std::array<uint8_t, 4096> bytes{};
  size_t used = bytes.size();
  uint64_t generation = 0;
};

base::Result<size_t> secureRead(std::span<uint8_t> out) {
  // A function-local static is initialized once even when threads race, so the fork handler is
  // registered a single time per process.
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
  thread_local RandomBuffer buf;
  // One is added so that the generation of a new buffer, 0, never matches. After a fork the
  // child's count is higher, and what the buffer still holds is thrown away.
  const uint64_t generation = forkGeneration.load(std::memory_order_relaxed) + 1;
  size_t done = 0;
  while (done < out.size()) {
    // Checked on each round, so a request larger than the buffer is served by several fillings.
    if (buf.used == buf.bytes.size() || buf.generation != generation) {
      auto lib = libcrypto();
      if (!lib) return base::Fail(lib.error());
      // On failure neither used nor generation has been touched, so the next call tries to fill
      // the buffer again instead of handing out what is in it.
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
  // On success this equals out.size(); the generator does not deliver less without an error.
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
  // Covers both an empty text and a sign standing alone.
  if (digits.empty()) return base::Fail(base::Error("invalid syntax"));
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Overflow and trailing characters are treated alike: "9223372036854775808" and "1x" both give
  // "invalid syntax".
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return base::Fail(base::Error("invalid syntax"));
  }
  return negative ? -v : v;
}

}  // namespace

// One-off use with a raw key and a given IV, without base64 or a stored IV. The output is as long
// as the input.
base::Result<std::string> cfbCrypt(std::span<const uint8_t> key, std::span<const uint8_t, 16> iv,
                                   std::string_view in, bool encrypt) {
  auto aes = aesFor(key);
  if (!aes) return base::Fail(aes.error());
  std::string out(in.size(), '\0');
  auto* o = reinterpret_cast<uint8_t*>(out.data());
  if (encrypt) {
    if (auto st = cfbEncrypt(*aes, iv.data(), reinterpret_cast<const uint8_t*>(in.data()), in.size(), o); !st) {
      return base::Fail(st.error());
    }
    return out;
  }
  // cfbDecrypt wants the IV directly in front of the ciphertext, so the two are joined in a copy.
  std::string joined(iv.begin(), iv.end());
  joined.append(in);
  std::vector<uint8_t> stream;
  if (auto st = cfbDecrypt(*aes, reinterpret_cast<const uint8_t*>(joined.data()), in.size(), o, stream); !st) {
    return base::Fail(st.error());
  }
  return out;
}

const RandomSource& SecureRandom() {
  static const RandomSource source = secureRead;
  return source;
}

// Sets up the key for this one value. Key text has to go through a Cipher, which hashes it first;
// here the bytes are the AES key itself.
base::Result<std::string> aesEncrypt(std::span<const uint8_t> key, std::string_view plaintext,
                                     const RandomSource& random) {
  auto aes = aesFor(key);
  if (!aes) return base::Fail(aes.error());
  std::string out;
  std::string inner;
  if (auto st = sealWith(*aes, plaintext, random, out, inner); !st) return base::Fail(st.error());
  return out;
}

base::Result<std::string> aesDecrypt(std::span<const uint8_t> key, std::string_view data) {
  auto aes = aesFor(key);
  if (!aes) return base::Fail(aes.error());
  std::string out;
  std::string inner;
  std::vector<uint8_t> stream;
  base::Error err;
  if (!openWith(*aes, data, out, inner, stream, &err)) return base::Fail(std::move(err));
  return out;
}

// A Cipher made earlier keeps the table it was made with; only later look-ups through libcrypto()
// see the new one.
void setCryptoForTest(const base::CryptoApi* api) { cryptoForTest.store(api, std::memory_order_release); }

enum class CipherScheme { Gitea, TOTP };

// All that a Cipher owns. The buffers grow to the largest value seen and are kept, so a run over
// many values soon stops allocating.
struct Cipher::State {
  State(CipherScheme s, AESBlocks a) : scheme(s), aes(std::move(a)) {}
  CipherScheme scheme;
  AESBlocks aes;
  // Scratch space reused from value to value.
  std::string raw;
  // The base64 text between plaintext and AES, in both directions; sealed holds IV and ciphertext
  // before the outer encoding.
  std::string inner;
  // Where CanDecrypt puts a plaintext that its caller does not ask for.
  std::string plain;
  std::string sealed;
  std::vector<uint8_t> stream;

  // The name of the public function for this scheme and direction, for the front of error
  // messages.
  const char* name(bool encrypt) const {
    if (scheme == CipherScheme::Gitea) return encrypt ? "EncryptGitea" : "DecryptGitea";
    return encrypt ? "EncryptTOTP" : "DecryptTOTP";
  }

  // Works through inner and sealed before out is touched. In the Gitea scheme a 5-byte plaintext
  // gives 24 sealed bytes and so 48 hex digits.
  base::Status encrypt(std::string_view plaintext, const RandomSource& random, std::string& out) {
    if (auto st = sealWith(aes, plaintext, random, sealed, inner); !st) {
      return base::Failf("secretcrypto: {}: {}", name(true), st.error());
    }
    if (scheme == CipherScheme::Gitea) {
      encodeHexTo(sealed, out);
    } else {
      encodeBase64To(sealed, out);
    }
    return base::Ok();
  }

  // Undoes the outer encoding into raw, then opens raw into out. With a null err no message is
  // formatted at any step. When it returns false, out may hold leftovers.
  bool decrypt(std::string_view text, std::string& out, base::Error* err) {
    bool decoded = scheme == CipherScheme::Gitea ? decodeHexTo(text, raw, err) : decodeBase64To(text, raw, err);
    if (!decoded) {
      if (err != nullptr) {
        *err = base::Errorf("secretcrypto: {}: invalid {}: {}", name(false),
                            scheme == CipherScheme::Gitea ? "hex" : "base64", *err);
      }
      return false;
    }
    if (!openWith(aes, raw, out, inner, stream, err)) {
      if (err != nullptr) *err = base::Errorf("secretcrypto: {}: {}", name(false), *err);
      return false;
    }
    return true;
  }
};

// The special members are defined here because unique_ptr can delete a State only where the type
// is complete. A moved-from Cipher has no State left and may only be assigned to or destroyed.
Cipher::Cipher(std::unique_ptr<State> s) : s_(std::move(s)) {}
Cipher::Cipher(Cipher&&) noexcept = default;
Cipher& Cipher::operator=(Cipher&&) noexcept = default;
Cipher::~Cipher() = default;

// The steps shared by both schemes: digest the key text, set up AES, wrap it in a State. The
// derived key is wiped when k goes out of scope; the context keeps its own key schedule.
base::Result<Cipher> Cipher::make(bool totp, std::string_view key) {
  auto lib = libcrypto();
  if (!lib) return base::Fail(lib.error());
  auto k = deriveKey(**lib, totp ? kMD5 : kSHA256, key);
  if (!k) return base::Fail(k.error());
  auto aes = AESBlocks::New(**lib, k->span());
  if (!aes) return base::Fail(aes.error());
  return Cipher(std::make_unique<State>(totp ? CipherScheme::TOTP : CipherScheme::Gitea, std::move(*aes)));
}

base::Result<Cipher> Cipher::Gitea(std::string_view key) { return make(false, key); }
base::Result<Cipher> Cipher::TOTP(std::string_view key) { return make(true, key); }

base::Result<std::string> Cipher::Encrypt(std::string_view plaintext) {
  std::string out;
  if (auto st = s_->encrypt(plaintext, SecureRandom(), out); !st) return base::Fail(st.error());
  return out;
}

base::Result<std::string> Cipher::Decrypt(std::string_view text) {
  std::string out;
  if (auto st = DecryptInto(text, out); !st) return base::Fail(st.error());
  return out;
}

// Reuses the buffer of out from one call to the next, which Encrypt cannot do with its new string.
base::Status Cipher::EncryptInto(std::string_view plaintext, std::string& out) {
  return s_->encrypt(plaintext, SecureRandom(), out);
}

base::Status Cipher::DecryptInto(std::string_view text, std::string& out) {
  base::Error err;
  if (!s_->decrypt(text, out, &err)) return base::Fail(std::move(err));
  return base::Ok();
}

// Goes through the whole decryption, since only the inner base64 tells whether the key fits.
// Passing no error spares the formatting of a message for each miss.
bool Cipher::CanDecrypt(std::string_view text) { return s_->decrypt(text, s_->plain, nullptr); }

// Cipher::Encrypt with the source of the IV left to the caller: a source with fixed bytes gives a
// repeatable result.
base::Result<std::string> CipherAccess::Encrypt(Cipher& c, std::string_view plaintext, const RandomSource& random) {
  std::string out;
  if (auto st = c.s_->encrypt(plaintext, random, out); !st) return base::Fail(st.error());
  return out;
}

namespace {

// A key that cannot be derived fails the call with the scheme's name in
// front, as every other failure of it does.
base::Result<Cipher> cipherFor(bool totp, std::string_view key, bool encrypt) {
  auto c = totp ? Cipher::TOTP(key) : Cipher::Gitea(key);
  if (!c) {
    const char* name = totp ? (encrypt ? "EncryptTOTP" : "DecryptTOTP") : (encrypt ? "EncryptGitea" : "DecryptGitea");
    return base::Failf("secretcrypto: {}: {}", name, c.error());
  }
  return c;
}

}  // namespace

// EncryptGitea with the random source as a parameter; the public function passes the system's.
base::Result<std::string> encryptGitea(std::string_view key, std::string_view plaintext,
                                       const RandomSource& random) {
  auto c = cipherFor(false, key, true);
  if (!c) return base::Fail(c.error());
  return CipherAccess::Encrypt(*c, plaintext, random);
}

base::Result<std::string> encryptTOTP(std::string_view key, std::string_view plaintext,
                                      const RandomSource& random) {
  auto c = cipherFor(true, key, true);
  if (!c) return base::Fail(c.error());
  return CipherAccess::Encrypt(*c, plaintext, random);
}

base::Result<std::string> EncryptGitea(std::string_view key, std::string_view plaintext) {
  return encryptGitea(key, plaintext, SecureRandom());
}

base::Result<std::string> DecryptGitea(std::string_view key, std::string_view hexText) {
  auto c = cipherFor(false, key, false);
  if (!c) return base::Fail(c.error());
  return c->Decrypt(hexText);
}

base::Result<std::string> EncryptTOTP(std::string_view key, std::string_view plaintext) {
  return encryptTOTP(key, plaintext, SecureRandom());
}

base::Result<std::string> DecryptTOTP(std::string_view key, std::string_view base64Text) {
  auto c = cipherFor(true, key, false);
  if (!c) return base::Fail(c.error());
  return c->Decrypt(base64Text);
}

// Reads the first two components and drops the rest unread: "1.22.3" and "1.22.x" both give 1 and
// 22. Anything attached to the minor itself, as in "1.22-rc1", is an error.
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
  // Negative components are refused here, and cmpMajorMinor relies on that.
  if (!ma || *ma < 0) {
    return base::Failf("secretcrypto: invalid version {}: bad major component", base::Quote(version));
  }
  auto mi = parseComponent(minor);
  if (!mi || *mi < 0) {
    return base::Failf("secretcrypto: invalid version {}: bad minor component", base::Quote(version));
  }
  return MajorMinor{*ma, *mi};
}

// Only the sign of the result counts. Comparison is by number, so 1.9 comes before 1.22 (9 - 22 =
// -13). With both sides non-negative the subtraction cannot overflow.
int64_t cmpMajorMinor(const MajorMinor& a, const MajorMinor& b) {
  if (a.Major != b.Major) return a.Major - b.Major;
  return a.Minor - b.Minor;
}

// Both ends belong to the range, and since the patch level is ignored, each patch release of the
// highest minor is inside it. A version that cannot be parsed is an error, not false.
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
