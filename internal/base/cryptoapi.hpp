#pragma once
// libcrypto, opened on first use (see dynlib.hpp): it is one of the largest
// libraries the binary would otherwise load at every start, and only
// downloads, the CA-bundle check and Gitea's secret schemes need it.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "internal/base/error.hpp"

namespace hovrel::base {

// The libcrypto functions hovrel calls, each field named after its function.
// Only real functions belong here: names OpenSSL defines as macros (e.g.
// EVP_MD_CTX_create, OPENSSL_free, EVP_CIPHER_CTX_init) have no symbol to
// bind; list the function the macro expands to instead.
#define HOVREL_CRYPTO_FUNCTIONS(X)                                                      \
  X(EVP_MD_CTX_new) X(EVP_MD_CTX_free) X(EVP_sha256) X(EVP_DigestInit_ex)             \
  X(EVP_DigestInit_ex2) X(EVP_DigestUpdate) X(EVP_DigestFinal_ex) X(EVP_MD_fetch)     \
  X(EVP_MD_free) X(EVP_CIPHER_fetch) X(EVP_CIPHER_free) X(EVP_CIPHER_CTX_new)          \
  X(EVP_CIPHER_CTX_free) X(EVP_CIPHER_CTX_set_padding) X(EVP_CipherInit_ex2)          \
  X(EVP_CipherUpdate) X(RAND_bytes)                                                   \
  X(ERR_get_error) X(ERR_clear_error) X(ERR_error_string_n)                           \
  X(BIO_new_mem_buf) X(BIO_free) X(PEM_read_bio) X(d2i_X509) X(X509_free) X(CRYPTO_free)

struct CryptoApi {
#define HOVREL_CRYPTO_FIELD(name) decltype(::name)* name = nullptr;
  HOVREL_CRYPTO_FUNCTIONS(HOVREL_CRYPTO_FIELD)
#undef HOVREL_CRYPTO_FIELD
};

// The bound functions; the first call loads libcrypto. Fails, every time,
// with the library's name and the loader's reason when it cannot be loaded.
Result<const CryptoApi*> Crypto();

}  // namespace hovrel::base
