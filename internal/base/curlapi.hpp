#pragma once
// libcurl, opened on first use (see dynlib.hpp): its dependency tree (TLS,
// Kerberos, LDAP, SSH, IDN) is the bulk of what loading the binary costs, and
// most commands never make a request.

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "internal/base/error.hpp"

namespace hovrel::base {

// The libcurl functions hovrel calls, each field named after its function
// without the "curl_" prefix (curl.h turns some of the prefixed names into
// type-checking macros).
#define HOVREL_CURL_FUNCTIONS(X)                                                          \
  X(global_init) X(free) X(easy_init) X(easy_cleanup) X(easy_setopt) X(easy_getinfo)      \
  X(easy_strerror) X(multi_init) X(multi_cleanup) X(multi_add_handle)                     \
  X(multi_remove_handle) X(multi_perform) X(multi_poll) X(multi_wakeup)                   \
  X(multi_info_read) X(multi_strerror) X(slist_append) X(slist_free_all) X(url)           \
  X(url_cleanup) X(url_set) X(url_get) X(url_strerror) X(version_info)

struct CurlApi {
#define HOVREL_CURL_FIELD(name) decltype(::curl_##name)* name = nullptr;
  HOVREL_CURL_FUNCTIONS(HOVREL_CURL_FIELD)
#undef HOVREL_CURL_FIELD
};

// The bound functions; the first call loads libcurl.so.4 (curl_global_init is
// left to the caller). Fails, every time, with the library's name and the
// loader's reason when it cannot be loaded.
Result<const CurlApi*> Curl();

// The OpenSSL functions hovrel calls on libcurl's TLS objects, each field
// named after its function. They are looked up among libcurl's own
// dependencies, so that a certificate store made here comes from the very
// libcrypto that libcurl's TLS code uses.
#define HOVREL_CURL_OPENSSL_FUNCTIONS(X)                                                  \
  X(SSL_CTX_set1_cert_store) X(X509_STORE_new) X(X509_STORE_free) X(X509_STORE_up_ref)   \
  X(X509_STORE_load_file) X(X509_STORE_load_path) X(X509_STORE_set_flags) X(ERR_clear_error)

struct CurlOpenSslApi {
#define HOVREL_CURL_OPENSSL_FIELD(name) decltype(::name)* name = nullptr;
  HOVREL_CURL_OPENSSL_FUNCTIONS(HOVREL_CURL_OPENSSL_FIELD)
#undef HOVREL_CURL_OPENSSL_FIELD
};

// The bound functions when libcurl does TLS with OpenSSL 3, null otherwise
// (another TLS library, or libcurl not loadable).
const CurlOpenSslApi* CurlOpenSsl();

}  // namespace hovrel::base
