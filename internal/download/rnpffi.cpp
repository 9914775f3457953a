/*
 * Fills the table of librnp functions once per process: the first Rnp() call runs bind(), and its
 * outcome, table or error, stays in a static for later callers.
 */
#include "internal/download/rnpffi.hpp"

#include "internal/base/dynlib.hpp"

namespace hovrel::download {

namespace {

base::Result<RnpApi> bind() {
  static const base::DynLib lib({HOVREL_RNP_SONAME});
  RnpApi api;
#define HOVREL_RNP_BIND(name) \
  if (auto st = lib.Bind(api.name, #name); !st) return base::Fail(st.error());
  HOVREL_RNP_FUNCTIONS(HOVREL_RNP_BIND)
#undef HOVREL_RNP_BIND
  return api;
}

}  // namespace

base::Result<const RnpApi*> Rnp() {
  static const base::Result<RnpApi> api = bind();
  if (!api) return base::Fail(api.error());
  return &*api;
}

}  // namespace hovrel::download
