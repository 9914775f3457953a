/*
 * Binds libcurl's functions, and OpenSSL functions through the same library object, each set once
 * with its outcome kept. CurlOpenSsl() goes through Curl() first, because curl itself must report
 * which TLS library it uses.
 */
#include "internal/base/curlapi.hpp"

#include "internal/base/dynlib.hpp"

#include <optional>
#include <string_view>

namespace hovrel::base {

namespace {

const DynLib& lib() {
  static const DynLib lib({HOVREL_CURL_SONAME});
  return lib;
}

Result<CurlApi> bind() {
  CurlApi api;
// Fields drop the prefix: version_info is bound to the symbol curl_version_info.
#define HOVREL_CURL_BIND(name) \
  if (auto st = lib().Bind(api.name, "curl_" #name); !st) return Fail(st.error());
  HOVREL_CURL_FUNCTIONS(HOVREL_CURL_BIND)
#undef HOVREL_CURL_BIND
  return api;
}

std::optional<CurlOpenSslApi> bindOpenSsl() {
  auto curl = Curl();
  if (!curl) return std::nullopt;
  const curl_version_info_data* info = (*curl)->version_info(CURLVERSION_NOW);
  // ssl_version is null in a curl built without TLS. Another backend or "OpenSSL/1.1.1" gives no
  // API rather than mismatched functions.
  if (info == nullptr || info->ssl_version == nullptr ||
      !std::string_view(info->ssl_version).starts_with("OpenSSL/3.")) {
    return std::nullopt;
  }
  CurlOpenSslApi api;
#define HOVREL_CURL_OPENSSL_BIND(name) \
  if (!lib().Bind(api.name, #name)) return std::nullopt;
  HOVREL_CURL_OPENSSL_FUNCTIONS(HOVREL_CURL_OPENSSL_BIND)
#undef HOVREL_CURL_OPENSSL_BIND
  return api;
}

}  // namespace

Result<const CurlApi*> Curl() {
  static const Result<CurlApi> api = bind();
  if (!api) return Fail(api.error());
  return &*api;
}

const CurlOpenSslApi* CurlOpenSsl() {
  static const std::optional<CurlOpenSslApi> api = bindOpenSsl();
  return api ? &*api : nullptr;
}

}  // namespace hovrel::base
