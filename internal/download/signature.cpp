/*
 * Verifies a detached signature by streaming the content through librnp and then applying a
 * stricter rule about the signing key. The path overload opens the file and wraps its descriptor
 * in a ContentReader for the other overload. That one imports the keys into an ffi made for this
 * call alone, removes the signature's armor if there is any, runs the verify operation and passes
 * its result to checkSignatures. One signature that librnp accepts and whose key passes maySignNow
 * is enough.
 */
#include "internal/download/signature.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>

#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include "internal/download/rnpffi.hpp"

namespace hovrel::download {
namespace {

base::Error rnpError(const RnpApi& rnp, rnp_result_t rc) {
  return base::Error(rnp.rnp_result_to_string(rc));
}

RnpInput memoryInput(const RnpApi& rnp, std::string_view data) {
  rnp_input_t in = nullptr;
  rnp.rnp_input_from_memory(&in, reinterpret_cast<const uint8_t*>(data.data()), data.size(), false);
  return RnpInput(in);
}

// librnp hands back the pointer registered with the input, here the address of the caller's
// ContentReader, so that object has to live until the verify operation is done.
bool readThunk(void* reader, void* buf, size_t len, size_t* read) {
  return (*static_cast<const ContentReader*>(reader))(static_cast<char*>(buf), len, read);
}

// Used for error messages only, so a key whose id cannot be read becomes "?" rather than a second
// error.
std::string keyId(const RnpApi& rnp, rnp_key_handle_t key) {
  char* id = nullptr;
  if (rnp.rnp_key_get_keyid(key, &id) != RNP_SUCCESS || id == nullptr) return "?";
  return TakeRnpString(rnp, id);
}

// rnp judges a signature by the key's validity when it was made; a release
// key that expired or was revoked since must not vouch for a download today.
base::Status maySignNow(const RnpApi& rnp, rnp_key_handle_t key) {
  // The starting values all lead to a refusal, so a key counts as good only through what librnp
  // actually wrote.
  bool valid = false, revoked = true, sign = false;
  uint64_t till = 0;
  if (rnp.rnp_key_is_valid(key, &valid) != RNP_SUCCESS ||
      rnp.rnp_key_is_revoked(key, &revoked) != RNP_SUCCESS ||
      rnp.rnp_key_valid_till64(key, &till) != RNP_SUCCESS ||
      rnp.rnp_key_allows_usage(key, "sign", &sign) != RNP_SUCCESS) {
    return base::Failf("cannot read the validity of key {}", keyId(rnp, key));
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // Tested ahead of valid, so a key that fails both checks is reported as revoked.
  if (revoked) return base::Failf("signing key {} is revoked", keyId(rnp, key));
  // The end moment itself is already too late: with till at 1000, a check at second 999 passes and
  // one at 1000 fails.
  if (!valid || till <= static_cast<uint64_t>(now.count())) {
    return base::Failf("signing key {} is expired or otherwise not valid now", keyId(rnp, key));
  }
  if (!sign) return base::Failf("key {} is not a signing key", keyId(rnp, key));
  return base::Ok();
}

// Returns success at the first acceptable signature; a bad one before it does no harm. If none is
// acceptable, the reason recorded first is the one reported.
base::Status checkSignatures(const RnpApi& rnp, rnp_op_verify_t op, rnp_result_t executed) {
  size_t count = 0;
  if (rnp.rnp_op_verify_get_signature_count(op, &count) != RNP_SUCCESS || count == 0) {
    return base::Fail(executed != RNP_SUCCESS ? rnpError(rnp, executed) : base::Error("no signature found"));
  }
  base::Error first;
  bool haveFirst = false;
  auto keep = [&](base::Error e) {
    if (!haveFirst) first = std::move(e);
    haveFirst = true;
  };
  // A read error of the file can leave a signature looking good to rnp
  // without the whole content having been hashed.
  if (executed != RNP_SUCCESS && executed != RNP_ERROR_SIGNATURE_INVALID &&
      executed != RNP_ERROR_KEY_NOT_FOUND && executed != RNP_ERROR_SIGNATURE_EXPIRED) {
    return base::Fail(rnpError(rnp, executed));
  }
  for (size_t i = 0; i < count; ++i) {
    rnp_op_verify_signature_t sig = nullptr;
    if (rnp.rnp_op_verify_get_signature_at(op, i, &sig) != RNP_SUCCESS) continue;
    rnp_result_t status = rnp.rnp_op_verify_signature_get_status(sig);
    if (status == RNP_ERROR_KEY_NOT_FOUND) {
      keep(base::Error("signature made by a key outside the given keys"));
      continue;
    }
    if (status != RNP_SUCCESS) {
      keep(rnpError(rnp, status));
      continue;
    }
    rnp_key_handle_t raw = nullptr;
    if (rnp.rnp_op_verify_signature_get_key(sig, &raw) != RNP_SUCCESS || raw == nullptr) {
      keep(base::Error("signature made by a key outside the given keys"));
      continue;
    }
    // Takes ownership of the handle, so it is freed on the return below as well as when the loop
    // moves on.
    RnpKey key(raw);
    auto ok = maySignNow(rnp, key.get());
    if (ok) return base::Ok();
    keep(ok.error());
  }
  return base::Fail(first);
}

}  // namespace

base::Status VerifyDetachedSignature(const ContentReader& read, std::string_view signature,
                                     const std::vector<std::string>& publicKeys) {
  if (publicKeys.empty()) return base::Failf("gpg verification requested but no public keys provided");
  auto loaded = Rnp();
  if (!loaded) return base::Failf("gpg signature verification failed: {}", loaded.error());
  const RnpApi& rnp = **loaded;
  // Declared before the librnp handles and therefore destroyed after them: standard error stays
  // silenced while they are freed too.
  QuietStderr quiet;

  rnp_ffi_t rawFfi = nullptr;
  if (rnp_result_t rc = rnp.rnp_ffi_create(&rawFfi, "GPG", "GPG"); rc != RNP_SUCCESS) {
    return base::Failf("gpg signature verification failed: {}", rnpError(rnp, rc));
  }
  RnpFfi ffi(rawFfi);
  // All keys share one ffi, so a signer may be in any entry. One unreadable entry refuses the
  // whole check, and the message counts from 0: the second entry is "public key 1".
  for (size_t i = 0; i < publicKeys.size(); ++i) {
    if (rnp_result_t rc = ImportArmoredKeyRing(rnp, ffi.get(), publicKeys[i]); rc != RNP_SUCCESS) {
      return base::Failf("parsing public key {}: {}", i, rnpError(rnp, rc));
    }
  }

  // Lives outside the block below because signature is made to point into it and is read again
  // when the verify operation runs.
  std::string dearmored;
  if (signature.find("-----BEGIN PGP") != std::string_view::npos) {
    RnpInput in = memoryInput(rnp, signature);
    rnp_output_t rawOut = nullptr;
    rnp.rnp_output_to_memory(&rawOut, 0);
    RnpOutput out(rawOut);
    uint8_t* buf = nullptr;
    size_t len = 0;
    rnp_result_t rc = rnp.rnp_dearmor(in.get(), out.get());
    // The last argument asks for no copy: buf belongs to out, which dies at the end of this block,
    // hence the assign into dearmored.
    if (rc == RNP_SUCCESS) rc = rnp.rnp_output_memory_get_buf(out.get(), &buf, &len, false);
    if (rc != RNP_SUCCESS) return base::Failf("decoding armored signature: {}", rnpError(rnp, rc));
    dearmored.assign(reinterpret_cast<const char*>(buf), len);
    signature = dearmored;
  }

  rnp_input_t rawData = nullptr;
  rnp.rnp_input_from_callback(&rawData, &readThunk, nullptr, const_cast<ContentReader*>(&read));
  RnpInput data(rawData);
  RnpInput sig = memoryInput(rnp, signature);
  rnp_op_verify_t rawOp = nullptr;
  rnp_result_t rc = rnp.rnp_op_verify_detached_create(&rawOp, ffi.get(), data.get(), sig.get());
  // Declared after ffi, data and sig, so the operation is destroyed before the objects it works
  // on.
  RnpVerify op(rawOp);
  if (rc != RNP_SUCCESS) return base::Failf("gpg signature verification failed: {}", rnpError(rnp, rc));
  // A failure here is not final: checkSignatures weighs rc together with the status of each
  // signature.
  rc = rnp.rnp_op_verify_execute(op.get());
  if (auto st = checkSignatures(rnp, op.get(), rc); !st) {
    return base::Failf("gpg signature verification failed: {}", st.error());
  }
  return base::Ok();
}

base::Status VerifyDetachedSignature(const std::filesystem::path& path, std::string_view signature,
                                     const std::vector<std::string>& publicKeys) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return base::Failf("reopening {} for gpg check: {}", path.string(),
                       base::Error::FromErrno(errno, "open", path.string()));
  }
  auto st = VerifyDetachedSignature(
      [fd](char* buf, size_t len, size_t* got) {
        for (;;) {
          ssize_t n = ::read(fd, buf, len);
          // A signal may interrupt the read before any byte has arrived; trying again keeps that
          // from aborting the check. A return of 0 falls through and becomes *got = 0, the end of
          // the content.
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return false;
          *got = static_cast<size_t>(n);
          return true;
        }
      },
      signature, publicKeys);
  ::close(fd);
  return st;
}

void SkipLockedKeyPool() { ::setenv("BOTAN_MLOCK_POOL_SIZE", "0", /*overwrite=*/0); }

}  // namespace hovrel::download
