#pragma once
// SHA-256 through libcrypto; every step is checked, since a step that fails
// silently would leave a digest that matches nothing, or anything.

#include <openssl/evp.h>

#include <array>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "internal/base/cryptoapi.hpp"
#include "internal/base/error.hpp"

namespace hovrel::base {

// One digest, fed in pieces.
class Sha256Digest {
 public:
  static Result<Sha256Digest> New() {
    auto lib = Crypto();
    if (!lib) return Failf("sha256: {}", lib.error());
    Sha256Digest h(**lib);
    if (h.ctx_ == nullptr) return Failf("sha256: out of memory");
    if (h.lib_->EVP_DigestInit_ex(h.ctx_, h.lib_->EVP_sha256(), nullptr) != 1) {
      return Failf("sha256: initialising the digest failed");
    }
    return h;
  }
  Sha256Digest(Sha256Digest&& o) noexcept : lib_(o.lib_), ctx_(std::exchange(o.ctx_, nullptr)) {}
  Sha256Digest& operator=(Sha256Digest&&) = delete;
  ~Sha256Digest() {
    if (ctx_ != nullptr) lib_->EVP_MD_CTX_free(ctx_);
  }

  Status Update(std::string_view data) {
    if (lib_->EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) return Failf("sha256: hashing failed");
    return Ok();
  }
  Result<std::string> Hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    if (lib_->EVP_DigestFinal_ex(ctx_, md.data(), &len) != 1 || len != 32) {
      return Failf("sha256: finishing the digest failed");
    }
    std::string out;
    for (unsigned int i = 0; i < len; ++i) fmt::format_to(std::back_inserter(out), "{:02x}", md[i]);
    return out;
  }

 private:
  explicit Sha256Digest(const CryptoApi& lib) : lib_(&lib), ctx_(lib.EVP_MD_CTX_new()) {}
  const CryptoApi* lib_;
  EVP_MD_CTX* ctx_;
};

// The lower-case hex digest of data.
Result<std::string> Sha256Hex(std::string_view data);

}  // namespace hovrel::base
