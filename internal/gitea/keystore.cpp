#include "internal/gitea/keystore.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include "internal/base/atomicfile.hpp"
#include "internal/download/rnpffi.hpp"
#include "internal/gitea/settings.hpp"

namespace hovrel::gitea {
namespace {

using download::RnpApi;
using download::RnpFfi;
using download::RnpKey;
using download::RnpKeyIterator;
using download::TakeRnpString;

// The keys of one armored block, loaded into a keyring of their own so that
// nothing else can vouch for them.
struct KeyRing {
  const RnpApi* rnp;
  RnpFfi ffi;
  std::vector<RnpKey> primaries;
};

base::Result<KeyRing> loadArmored(std::string_view armored) {
  // A binary or otherwise bare blob is not what a key server or our cache
  // hands out.
  if (armored.find("-----BEGIN PGP PUBLIC KEY BLOCK-----") == std::string_view::npos) {
    return base::Failf("openpgp: no armored public key block");
  }
  auto loaded = download::Rnp();
  if (!loaded) return base::Failf("openpgp: {}", loaded.error());
  const RnpApi& rnp = **loaded;
  download::QuietStderr quiet;
  rnp_ffi_t rawFfi = nullptr;
  if (rnp.rnp_ffi_create(&rawFfi, "GPG", "GPG") != RNP_SUCCESS) {
    return base::Failf("openpgp: creating context");
  }
  KeyRing ring{.rnp = &rnp, .ffi = RnpFfi(rawFfi), .primaries = {}};
  if (rnp_result_t rc = download::ImportArmoredKeyRing(rnp, ring.ffi.get(), armored); rc != RNP_SUCCESS) {
    return base::Failf("openpgp: {}", rnp.rnp_result_to_string(rc));
  }
  rnp_identifier_iterator_t rawIt = nullptr;
  if (rnp.rnp_identifier_iterator_create(ring.ffi.get(), &rawIt, "fingerprint") != RNP_SUCCESS) {
    return base::Failf("openpgp: listing keys");
  }
  RnpKeyIterator it(rawIt);
  const char* id = nullptr;
  while (rnp.rnp_identifier_iterator_next(it.get(), &id) == RNP_SUCCESS && id != nullptr) {
    rnp_key_handle_t raw = nullptr;
    if (rnp.rnp_locate_key(ring.ffi.get(), "fingerprint", id, &raw) != RNP_SUCCESS || raw == nullptr) {
      continue;
    }
    RnpKey key(raw);
    bool primary = false;
    if (rnp.rnp_key_is_primary(key.get(), &primary) == RNP_SUCCESS && primary) {
      ring.primaries.push_back(std::move(key));
    }
  }
  return ring;
}

uint64_t unixSeconds(std::chrono::system_clock::time_point t) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

bool maySignAt(const RnpApi& rnp, rnp_key_handle_t key, uint64_t at) {
  bool sign = false, revoked = true;
  uint32_t created = 0;
  uint64_t till = 0;
  if (rnp.rnp_key_allows_usage(key, "sign", &sign) != RNP_SUCCESS || !sign) return false;
  if (rnp.rnp_key_is_revoked(key, &revoked) != RNP_SUCCESS || revoked) return false;
  if (rnp.rnp_key_get_creation(key, &created) != RNP_SUCCESS || created > at) return false;
  // valid_till also covers a subkey's binding and its primary's validity,
  // and is 0 for a key that never was valid.
  if (rnp.rnp_key_valid_till64(key, &till) != RNP_SUCCESS) return false;
  return at < till;
}

// Like an OpenPGP library's choice of signing key at a time: a signing
// subkey, or the primary key itself, that is neither expired nor revoked.
bool hasSigningKeyAt(const RnpApi& rnp, rnp_key_handle_t primary,
                     std::chrono::system_clock::time_point t) {
  const uint64_t at = unixSeconds(t);
  bool revoked = true;
  if (rnp.rnp_key_is_revoked(primary, &revoked) != RNP_SUCCESS || revoked) return false;
  size_t count = 0;
  if (rnp.rnp_key_get_subkey_count(primary, &count) == RNP_SUCCESS) {
    for (size_t i = 0; i < count; ++i) {
      rnp_key_handle_t raw = nullptr;
      if (rnp.rnp_key_get_subkey_at(primary, i, &raw) != RNP_SUCCESS || raw == nullptr) continue;
      RnpKey sub(raw);
      if (maySignAt(rnp, sub.get(), at)) return true;
    }
  }
  return maySignAt(rnp, primary, at);
}

// A cache file that is not one key is as good as a missing one.
std::optional<std::string> readSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || out.size() + static_cast<size_t>(n) > kMaxKeyBytes) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Whether any key of the armored block may sign at t. The built-in key is
// judged by this alone: it is offered in any case, so its fingerprint
// decides nothing here.
bool canSignAt(std::string_view armored, std::chrono::system_clock::time_point t) {
  auto ring = loadArmored(armored);
  if (!ring) return false;
  return std::ranges::any_of(ring->primaries,
                             [&](const RnpKey& k) { return hasSigningKeyAt(*ring->rnp, k.get(), t); });
}

}  // namespace

base::Result<std::string> SoleKeyFingerprint(std::string_view armored) {
  auto ring = loadArmored(armored);
  if (!ring) return base::Fail(ring.error());
  if (ring->primaries.size() != 1) {
    return base::Failf("openpgp: want exactly one key, found {}", ring->primaries.size());
  }
  const RnpApi& rnp = *ring->rnp;
  char* fp = nullptr;
  if (rnp.rnp_key_get_fprint(ring->primaries.front().get(), &fp) != RNP_SUCCESS) {
    return base::Failf("openpgp: reading the fingerprint");
  }
  return TakeRnpString(rnp, fp);
}

bool KeyAcceptable(std::string_view key, std::string_view fingerprint,
                   std::chrono::system_clock::time_point at) {
  auto ring = loadArmored(key);
  if (!ring || ring->primaries.size() != 1) return false;
  const RnpApi& rnp = *ring->rnp;
  char* fp = nullptr;
  if (rnp.rnp_key_get_fprint(ring->primaries.front().get(), &fp) != RNP_SUCCESS) return false;
  if (TakeRnpString(rnp, fp) != fingerprint) return false;
  return hasSigningKeyAt(rnp, ring->primaries.front().get(), at);
}

KeyStore::KeyStore(std::string embedded, std::string fingerprint, std::string cachePath,
                   std::string keyserver, std::shared_ptr<base::HttpClient> http, WallClock now,
                   std::chrono::seconds window)
    : embedded_(std::move(embedded)),
      fingerprint_(std::move(fingerprint)),
      cachePath_(std::move(cachePath)),
      keyserver_(std::move(keyserver)),
      http_(http ? std::move(http)
                 : std::make_shared<base::HttpClient>(
                       base::HttpClientOptions{.timeout = std::chrono::seconds(10)})),
      now_(now ? std::move(now) : WallClock([] { return std::chrono::system_clock::now(); })),
      window_(window) {}

std::shared_ptr<KeyStore> NewKeyStore(std::string embedded, std::string fingerprint, std::string cachePath,
                                      std::string keyserver) {
  return std::make_shared<KeyStore>(std::move(embedded), std::move(fingerprint), std::move(cachePath),
                                    std::move(keyserver), nullptr, nullptr, std::chrono::days(30));
}

std::string KeyCachePath(std::string_view stateDir) {
  return (std::filesystem::path(stateDir) / kKeyCacheDir / kKeyCacheFile).string();
}

std::vector<std::string> KeyStore::VerificationKeys(const base::Context& ctx) {
  std::vector<std::string> keys{embedded_};
  if (canSignAt(embedded_, now_() + window_)) return keys;
  if (auto fresh = freshKey(ctx)) keys.push_back(std::move(*fresh));
  return keys;
}

std::optional<std::string> KeyStore::freshKey(const base::Context& ctx) {
  const auto now = now_();
  if (!cachePath_.empty()) {
    if (auto cached = readSmallFile(cachePath_); cached && KeyAcceptable(*cached, fingerprint_, now)) {
      return cached;
    }
  }
  // Whatever goes wrong here, the built-in key is still offered, and a
  // verification that needed the fresh key fails in the downloader, where
  // it is reported.
  auto fetched = fetchFromKeyServer(ctx);
  if (!fetched || !KeyAcceptable(*fetched, fingerprint_, now)) return std::nullopt;
  if (!cachePath_.empty()) writeCache(*fetched);
  return std::move(*fetched);
}

base::Result<std::string> KeyStore::fetchFromKeyServer(const base::Context& ctx) {
  std::optional<base::HttpResponse> head;
  std::string body;
  bool cut = false;
  auto resp = http_->Stream(
      ctx, base::HttpRequest{.url = keyserver_ + fingerprint_},
      [&](const base::HttpResponse& r) {
        head = r;
        return r.statusCode == 200;
      },
      [&](std::string_view chunk) {
        if (body.size() + chunk.size() > kMaxKeyBytes) {
          body.append(chunk.substr(0, kMaxKeyBytes - body.size()));
          cut = true;
          return false;
        }
        body.append(chunk);
        return true;
      });
  if (head && head->statusCode != 200) return base::Failf("keyserver returned {}", head->status);
  // A body cut at the cap is kept as read; as no single key is that large, it
  // then fails the acceptance test.
  if (!resp && !cut) return base::Fail(resp.error());
  return body;
}

void KeyStore::writeCache(const std::string& key) {
  // A failed cache write costs one more key-server request next time; the
  // key just found is used all the same, so failures are dropped here.
  const std::filesystem::path target(cachePath_);
  if (target.has_parent_path() && !base::MkdirAll(target.parent_path(), 0755)) return;
  // The cache is written through "<name>.tmp"; a leftover of an interrupted
  // write is cleared first so it cannot block every later refresh.
  const std::string tmpName = target.filename().string() + ".tmp";
  std::error_code ec;
  std::filesystem::remove(target.parent_path() / tmpName, ec);
  (void)base::WriteFileAtomic(target, key, 0644, {.fsyncFile = false, .fsyncDir = false, .tempName = tmpName});
}

}  // namespace hovrel::gitea
