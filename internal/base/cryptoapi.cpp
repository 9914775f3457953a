/*
 * Binds the listed libcrypto functions on the first Crypto() call and keeps the outcome, failure
 * included, for later calls.
 */
#include "internal/base/cryptoapi.hpp"

#include "internal/base/dynlib.hpp"

namespace hovrel::base {

namespace {

Result<CryptoApi> bind() {
  // Static because the pointers bound from it outlive this call.
  static const DynLib lib({HOVREL_CRYPTO_SONAME});
  CryptoApi api;
#define HOVREL_CRYPTO_BIND(name) \
  if (auto st = lib.Bind(api.name, #name); !st) return st.error();
  HOVREL_CRYPTO_FUNCTIONS(HOVREL_CRYPTO_BIND)
#undef HOVREL_CRYPTO_BIND
  return api;
}

}  // namespace

Result<const CryptoApi*> Crypto() {
  static const Result<CryptoApi> api = bind();
  if (!api) return api.error();
  return &*api;
}

}  // namespace hovrel::base
