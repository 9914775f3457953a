#include "internal/testkit/pgp.hpp"

#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <cstdint>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

namespace hovrel::testkit {
namespace {

void check(rnp_result_t r, std::string_view what) {
  if (r != RNP_SUCCESS) {
    throw std::runtime_error(fmt::format("testkit: rnp {}: {}", what, rnp_result_to_string(r)));
  }
}

template <auto Destroy>
struct Deleter {
  template <class T>
  void operator()(T* p) const { Destroy(p); }
};
using Ffi = std::unique_ptr<rnp_ffi_st, Deleter<rnp_ffi_destroy>>;
using Key = std::unique_ptr<rnp_key_handle_st, Deleter<rnp_key_handle_destroy>>;
using Generate = std::unique_ptr<rnp_op_generate_st, Deleter<rnp_op_generate_destroy>>;
using Input = std::unique_ptr<rnp_input_st, Deleter<rnp_input_destroy>>;
using Output = std::unique_ptr<rnp_output_st, Deleter<rnp_output_destroy>>;
using Sign = std::unique_ptr<rnp_op_sign_st, Deleter<rnp_op_sign_destroy>>;

Ffi newFfi() {
  rnp_ffi_t ffi = nullptr;
  check(rnp_ffi_create(&ffi, "GPG", "GPG"), "creating context");
  return Ffi(ffi);
}

Output memoryOutput() {
  rnp_output_t out = nullptr;
  check(rnp_output_to_memory(&out, 0), "creating output");
  return Output(out);
}

std::string contents(const Output& out) {
  uint8_t* buf = nullptr;
  size_t len = 0;
  check(rnp_output_memory_get_buf(out.get(), &buf, &len, false), "reading output");
  return std::string(reinterpret_cast<const char*>(buf), len);
}

Input memoryInput(std::string_view data) {
  rnp_input_t in = nullptr;
  check(rnp_input_from_memory(&in, reinterpret_cast<const uint8_t*>(data.data()), data.size(), false),
        "creating input");
  return Input(in);
}

std::string exportKey(const Key& key, uint32_t which) {
  Output out = memoryOutput();
  check(rnp_key_export(key.get(), out.get(), which | RNP_KEY_EXPORT_ARMORED | RNP_KEY_EXPORT_SUBKEYS),
        "exporting key");
  return contents(out);
}

std::string fingerprintOf(const Key& key) {
  char* fp = nullptr;
  check(rnp_key_get_fprint(key.get(), &fp), "reading fingerprint");
  std::string s(fp);
  rnp_buffer_destroy(fp);
  return s;
}

Key generate(rnp_ffi_t ffi, rnp_key_handle_t primary, const PgpKeyOptions& o) {
  rnp_op_generate_t raw = nullptr;
  if (primary == nullptr) {
    check(rnp_op_generate_create(&raw, ffi, o.algorithm.c_str()), "creating key generation");
  } else {
    check(rnp_op_generate_subkey_create(&raw, ffi, primary, o.algorithm.c_str()),
          "creating subkey generation");
  }
  Generate op(raw);
  if (o.algorithm == "RSA" || o.algorithm == "rsa") {
    check(rnp_op_generate_set_bits(op.get(), 2048), "setting key size");
  }
  if (primary == nullptr) check(rnp_op_generate_set_userid(op.get(), o.userId.c_str()), "setting user id");
  if (primary != nullptr) {
    check(rnp_op_generate_clear_usage(op.get()), "clearing usage");
    check(rnp_op_generate_add_usage(op.get(), "sign"), "setting usage");
  }
  check(rnp_op_generate_set_expiration(op.get(), static_cast<uint32_t>(o.expiry.count())),
        "setting expiration");
  check(rnp_op_generate_execute(op.get()), "generating key");
  rnp_key_handle_t key = nullptr;
  check(rnp_op_generate_get_key(op.get(), &key), "getting generated key");
  return Key(key);
}

}  // namespace

PgpKey MakePgpKey(const PgpKeyOptions& options) {
  Ffi ffi = newFfi();
  if (options.creation) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(options.creation->time_since_epoch());
    check(rnp_set_timestamp(ffi.get(), static_cast<uint64_t>(secs.count())), "backdating");
  }
  Key primary = generate(ffi.get(), nullptr, options);
  if (options.signingSubkey) generate(ffi.get(), primary.get(), options);
  return PgpKey{
      .armoredPublic = exportKey(primary, RNP_KEY_EXPORT_PUBLIC),
      .fingerprint = fingerprintOf(primary),
      .armoredSecret = exportKey(primary, RNP_KEY_EXPORT_SECRET),
  };
}

std::string DetachSign(const PgpKey& key, std::string_view data, bool armored) {
  Ffi ffi = newFfi();
  Input keys = memoryInput(key.armoredSecret);
  check(rnp_import_keys(ffi.get(), keys.get(), RNP_LOAD_SAVE_SECRET_KEYS | RNP_LOAD_SAVE_PUBLIC_KEYS,
                        nullptr),
        "importing secret key");
  rnp_key_handle_t rawKey = nullptr;
  check(rnp_locate_key(ffi.get(), "fingerprint", key.fingerprint.c_str(), &rawKey), "locating key");
  if (rawKey == nullptr) throw std::runtime_error("testkit: rnp: secret key not found after import");
  Key signer(rawKey);
  // rnp signs with the primary whenever it may sign, and librnp 0.16 refuses to
  // add subkeys to a certify-only primary, so the subkey is picked explicitly.
  size_t subkeys = 0;
  check(rnp_key_get_subkey_count(signer.get(), &subkeys), "counting subkeys");
  if (subkeys > 0) {
    rnp_key_handle_t sub = nullptr;
    check(rnp_key_get_subkey_at(signer.get(), subkeys - 1, &sub), "getting subkey");
    signer.reset(sub);
  }

  Input in = memoryInput(data);
  Output out = memoryOutput();
  rnp_op_sign_t rawOp = nullptr;
  check(rnp_op_sign_detached_create(&rawOp, ffi.get(), in.get(), out.get()), "creating signing");
  Sign op(rawOp);
  check(rnp_op_sign_set_armor(op.get(), armored), "setting armor");
  check(rnp_op_sign_add_signature(op.get(), signer.get(), nullptr), "adding signer");
  check(rnp_op_sign_execute(op.get()), "signing");
  return contents(out);
}

}  // namespace hovrel::testkit
