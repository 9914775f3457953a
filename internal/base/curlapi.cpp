#include "internal/base/curlapi.hpp"

#include "internal/base/dynlib.hpp"

namespace hovrel::base {

namespace {

Result<CurlApi> bind() {
  static const DynLib lib({HOVREL_CURL_SONAME});
  CurlApi api;
#define HOVREL_CURL_BIND(name) \
  if (auto st = lib.Bind(api.name, "curl_" #name); !st) return Fail(st.error());
  HOVREL_CURL_FUNCTIONS(HOVREL_CURL_BIND)
#undef HOVREL_CURL_BIND
  return api;
}

}  // namespace

Result<const CurlApi*> Curl() {
  static const Result<CurlApi> api = bind();
  if (!api) return Fail(api.error());
  return &*api;
}

}  // namespace hovrel::base
