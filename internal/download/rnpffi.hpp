#pragma once
// librnp, opened on first use (see internal/base/dynlib.hpp): with Botan it
// is among the heaviest libraries the binary would otherwise load at every
// start. Owning handles for the librnp objects hovrel uses, so that every way
// out of a function frees them.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include "internal/base/error.hpp"

namespace hovrel::download {

// The librnp functions hovrel calls, each field named after its function.
#define HOVREL_RNP_FUNCTIONS(X)                                                                  \
  X(rnp_result_to_string) X(rnp_buffer_destroy) X(rnp_ffi_create) X(rnp_ffi_destroy)            \
  X(rnp_input_from_memory) X(rnp_input_from_callback) X(rnp_input_destroy)                      \
  X(rnp_output_to_memory) X(rnp_output_memory_get_buf) X(rnp_output_destroy) X(rnp_dearmor)     \
  X(rnp_import_keys) X(rnp_locate_key) X(rnp_key_handle_destroy) X(rnp_key_get_keyid)           \
  X(rnp_key_get_fprint) X(rnp_key_get_creation) X(rnp_key_is_valid) X(rnp_key_is_revoked)       \
  X(rnp_key_is_primary) X(rnp_key_valid_till64) X(rnp_key_allows_usage)                         \
  X(rnp_key_get_subkey_count) X(rnp_key_get_subkey_at) X(rnp_identifier_iterator_create)        \
  X(rnp_identifier_iterator_next) X(rnp_identifier_iterator_destroy)                            \
  X(rnp_op_verify_detached_create) X(rnp_op_verify_execute) X(rnp_op_verify_destroy)            \
  X(rnp_op_verify_get_signature_count) X(rnp_op_verify_get_signature_at)                        \
  X(rnp_op_verify_signature_get_status) X(rnp_op_verify_signature_get_key)

struct RnpApi {
#define HOVREL_RNP_FIELD(name) decltype(::name)* name = nullptr;
  HOVREL_RNP_FUNCTIONS(HOVREL_RNP_FIELD)
#undef HOVREL_RNP_FIELD
};

// The bound functions; the first call loads librnp.so.0. Fails, every time,
// with the library's name and the loader's reason when it cannot be loaded.
base::Result<const RnpApi*> Rnp();

// An object of librnp exists only once the library is loaded.
inline const RnpApi& LoadedRnp() { return **Rnp(); }

template <auto Destroy>
struct RnpDeleter {
  template <class T>
  void operator()(T* p) const { (LoadedRnp().*Destroy)(p); }
};

using RnpFfi = std::unique_ptr<rnp_ffi_st, RnpDeleter<&RnpApi::rnp_ffi_destroy>>;
using RnpInput = std::unique_ptr<rnp_input_st, RnpDeleter<&RnpApi::rnp_input_destroy>>;
using RnpOutput = std::unique_ptr<rnp_output_st, RnpDeleter<&RnpApi::rnp_output_destroy>>;
using RnpKey = std::unique_ptr<rnp_key_handle_st, RnpDeleter<&RnpApi::rnp_key_handle_destroy>>;
using RnpVerify = std::unique_ptr<rnp_op_verify_st, RnpDeleter<&RnpApi::rnp_op_verify_destroy>>;
using RnpKeyIterator = std::unique_ptr<rnp_identifier_iterator_st,
                                       RnpDeleter<&RnpApi::rnp_identifier_iterator_destroy>>;

// A string rnp allocated, copied and freed; "" for none.
inline std::string TakeRnpString(const RnpApi& rnp, char* s) {
  std::string out = s != nullptr ? s : "";
  rnp.rnp_buffer_destroy(s);
  return out;
}

// Imports into ffi the public keys of the first ASCII-armored block in
// armored, the way an armored key ring is read: lines before the block's
// begin line and anything after its end line are ignored, so a key server's
// trailing blank line does not cost the key, and a second block appended to
// the first adds no key. A bare binary key is refused.
inline rnp_result_t ImportArmoredKeyRing(const RnpApi& rnp, rnp_ffi_t ffi, std::string_view armored) {
  rnp_input_t rawIn = nullptr;
  rnp_result_t rc = rnp.rnp_input_from_memory(
      &rawIn, reinterpret_cast<const uint8_t*>(armored.data()), armored.size(), false);
  if (rc != RNP_SUCCESS) return rc;
  RnpInput in(rawIn);
  rnp_output_t rawOut = nullptr;
  if (rc = rnp.rnp_output_to_memory(&rawOut, 0); rc != RNP_SUCCESS) return rc;
  RnpOutput out(rawOut);
  if (rc = rnp.rnp_dearmor(in.get(), out.get()); rc != RNP_SUCCESS) return rc;
  uint8_t* buf = nullptr;
  size_t len = 0;
  if (rc = rnp.rnp_output_memory_get_buf(out.get(), &buf, &len, false); rc != RNP_SUCCESS) return rc;
  rnp_input_t rawBody = nullptr;
  if (rc = rnp.rnp_input_from_memory(&rawBody, buf, len, false); rc != RNP_SUCCESS) return rc;
  RnpInput body(rawBody);
  return rnp.rnp_import_keys(ffi, body.get(), RNP_LOAD_SAVE_PUBLIC_KEYS, nullptr);
}

// Silences standard error while librnp works. The packaged librnp prints its
// internal diagnostics ("[signed_validate_signature() ...] signer's key not
// found") straight to standard error, with no switch to turn them off; an
// operator would see them beside the one error line the command prints.
// Nothing of ours writes to standard error while a check runs: the front ends
// print operation output on standard output and their error line only after
// the operation ended. Nested and concurrent holders share one redirection.
class QuietStderr {
 public:
  QuietStderr() {
    std::lock_guard g(state().mu);
    if (state().holders++ > 0) return;
    std::fflush(stderr);
    state().saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (state().saved >= 0 && null >= 0) ::dup2(null, STDERR_FILENO);
    if (null >= 0) ::close(null);
  }
  ~QuietStderr() {
    std::lock_guard g(state().mu);
    if (--state().holders > 0) return;
    std::fflush(stderr);
    if (state().saved >= 0) {
      ::dup2(state().saved, STDERR_FILENO);
      ::close(state().saved);
      state().saved = -1;
    }
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  struct State {
    std::mutex mu;
    int holders = 0;
    int saved = -1;
  };
  static State& state() {
    static State s;
    return s;
  }
};

}  // namespace hovrel::download
