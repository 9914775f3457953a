/*
 * Exercises KeyStore against a local HTTP server and temporary directories, with OpenPGP keys
 * generated at run time. The helpers use the rnp library to build variants of a key: one re-signed
 * with another lifetime, or two keys in one block. The fixture shares one near-expiry key among
 * the tests and gives each test its own server, directory and fixed clock. The tests follow the
 * store from built-in key to cache to key server, mostly checking the keys returned, the requests
 * made and the files left behind. The last two cover the embedded key and the cache path on their
 * own.
 */
#include "internal/gitea/keystore.hpp"

#include <gtest/gtest.h>
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "internal/gitea/embedded.hpp"
#include "internal/gitea/settings.hpp"
#include "internal/testkit/httpserver.hpp"
#include "internal/testkit/pgp.hpp"
#include "internal/testkit/tempdir.hpp"

namespace hovrel::gitea {
namespace {

using namespace std::chrono_literals;
using base::Context;
using std::chrono::days;
using std::chrono::system_clock;

// Turns one of rnp's destroy functions into a unique_ptr deleter. The function is a template
// argument, so the deleter carries no state.
template <auto Destroy>
struct Deleter {
  // A template because the same deleter serves ffi, input, output and key handles. Whatever
  // Destroy returns is dropped.
  template <class T>
  void operator()(T* p) const { Destroy(p); }
};

// Throws instead of using an ASSERT macro: the helpers return values, and gtest's fatal assertions
// work only in functions returning void. An escaping exception still fails the running test.
void check(rnp_result_t rc, const char* what) {
  if (rc != RNP_SUCCESS) throw std::runtime_error(std::string(what) + ": " + rnp_result_to_string(rc));
}

// An rnp context holding every key found in armored, which may be several blocks one after
// another.
std::unique_ptr<rnp_ffi_st, Deleter<rnp_ffi_destroy>> ffiWith(const std::string& armored) {
  rnp_ffi_t ffi = nullptr;
  check(rnp_ffi_create(&ffi, "GPG", "GPG"), "ffi");
  std::unique_ptr<rnp_ffi_st, Deleter<rnp_ffi_destroy>> owned(ffi);
  rnp_input_t in = nullptr;
  // The last argument tells rnp not to copy, so armored must outlive the input. Both are needed
  // only until the import below is done; the context keeps the keys themselves.
  check(rnp_input_from_memory(&in, reinterpret_cast<const uint8_t*>(armored.data()), armored.size(), false),
        "input");
  std::unique_ptr<rnp_input_st, Deleter<rnp_input_destroy>> input(in);
  check(rnp_import_keys(ffi, in, RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_SECRET_KEYS, nullptr), "import");
  return owned;
}

// Looks the key up by fingerprint and writes its public half, with subkeys, as armored text.
std::string exportPublic(rnp_ffi_t ffi, const std::string& fingerprint) {
  rnp_key_handle_t key = nullptr;
  check(rnp_locate_key(ffi, "fingerprint", fingerprint.c_str(), &key), "locate");
  std::unique_ptr<rnp_key_handle_st, Deleter<rnp_key_handle_destroy>> owned(key);
  rnp_output_t out = nullptr;
  check(rnp_output_to_memory(&out, 0), "output");
  std::unique_ptr<rnp_output_st, Deleter<rnp_output_destroy>> output(out);
  check(rnp_key_export(key, out, RNP_KEY_EXPORT_PUBLIC | RNP_KEY_EXPORT_ARMORED | RNP_KEY_EXPORT_SUBKEYS),
        "export");
  uint8_t* buf = nullptr;
  size_t len = 0;
  // Without a copy the buffer still belongs to the output, so the string has to be built before
  // output is destroyed on return.
  check(rnp_output_memory_get_buf(out, &buf, &len, false), "buffer");
  return std::string(reinterpret_cast<const char*>(buf), len);
}

// The same key with new self-signatures giving it a lifetime of `lifetime`
// from its creation: how a project extends (or cuts short) its signing key.
std::string withLifetime(const testkit::PgpKey& k, std::chrono::seconds lifetime) {
  // A new lifetime means new self-signatures, which take the secret key; the public half alone
  // would not do.
  auto ffi = ffiWith(k.armoredSecret);
  rnp_key_handle_t key = nullptr;
  check(rnp_locate_key(ffi.get(), "fingerprint", k.fingerprint.c_str(), &key), "locate");
  std::unique_ptr<rnp_key_handle_st, Deleter<rnp_key_handle_destroy>> primary(key);
  // rnp counts the expiration in seconds from the key's creation, not from now. For a key created
  // 100 days ago, 1000 days leaves 900 to go, and 50 days means it expired 50 days ago.
  check(rnp_key_set_expiration(key, static_cast<uint32_t>(lifetime.count())), "expiring primary");
  size_t n = 0;
  check(rnp_key_get_subkey_count(key, &n), "subkeys");
  // Each subkey carries an expiration of its own in its binding signature, so changing the primary
  // alone would leave the subkeys on the old date.
  for (size_t i = 0; i < n; ++i) {
    rnp_key_handle_t sub = nullptr;
    check(rnp_key_get_subkey_at(key, i, &sub), "subkey");
    std::unique_ptr<rnp_key_handle_st, Deleter<rnp_key_handle_destroy>> owned(sub);
    check(rnp_key_set_expiration(sub, static_cast<uint32_t>(lifetime.count())), "expiring subkey");
  }
  return exportPublic(ffi.get(), k.fingerprint);
}

// Both keys in one armored block, as a key server answering for two would.
std::string bothInOneBlock(const testkit::PgpKey& a, const testkit::PgpKey& b) {
  auto ffi = ffiWith(a.armoredPublic + b.armoredPublic);
  rnp_output_t out = nullptr;
  check(rnp_output_to_memory(&out, 0), "output");
  std::unique_ptr<rnp_output_st, Deleter<rnp_output_destroy>> output(out);
  rnp_output_t armor = nullptr;
  // The armor writer sits on top of out. Both exports below go through it in binary form, without
  // the ARMORED flag, which gives one block around two keys instead of two blocks.
  check(rnp_output_to_armor(out, &armor, "public key"), "armor");
  for (const auto* fp : {&a.fingerprint, &b.fingerprint}) {
    rnp_key_handle_t key = nullptr;
    check(rnp_locate_key(ffi.get(), "fingerprint", fp->c_str(), &key), "locate");
    std::unique_ptr<rnp_key_handle_st, Deleter<rnp_key_handle_destroy>> owned(key);
    check(rnp_key_export(key, armor, RNP_KEY_EXPORT_PUBLIC | RNP_KEY_EXPORT_SUBKEYS), "export");
  }
  // Finishing writes the end of the armor into out. The buffer read below would be cut off without
  // it, and the writer has to go before the output it writes to.
  check(rnp_output_finish(armor), "finishing armor");
  rnp_output_destroy(armor);
  uint8_t* buf = nullptr;
  size_t len = 0;
  check(rnp_output_memory_get_buf(out, &buf, &len, false), "buffer");
  return std::string(reinterpret_cast<const char*>(buf), len);
}

// A release key created 100 days ago that expires in 10 days: inside the
// 30-day window, so the store looks for a fresher copy.
struct NearExpiry {
  testkit::PgpKey key = testkit::MakePgpKey(
      {.expiry = days(110), .creation = system_clock::now() - days(100)});
  // Declared after key because it is made from it: members are initialized in declaration order.
  // It expires about 900 days from now, far outside the window.
  std::string renewed = withLifetime(key, days(1000));
};

// Store, server and clock for one test. The fixture's now is taken once, so every store in a test
// judges expiry at the same instant.
class KeyStoreTest : public ::testing::Test {
 protected:
  // Shared by all tests of the process and handed out as const, so that no test can change the key
  // under another.
  static const NearExpiry& nearExpiry() {
    static const NearExpiry k;  // key generation is the slow part
    return k;
  }

  testkit::TempDir dir;
  testkit::HttpServer server;
  // Needs dir to be constructed first. The tests reach the same file as
  // state/key-cache/gitea-signing-key.asc through dir.
  std::string cachePath = KeyCachePath(dir.Path("state").string());
  system_clock::time_point now = system_clock::now();

  std::string lookupPath(const std::string& fp) const { return "/vks/v1/by-fingerprint/" + fp; }

  // A store with the default client and a 30-day window. Its clock captures this, so it must not
  // outlive the fixture. The server prefix plus the fingerprint is what lookupPath gives.
  KeyStore store(const testkit::PgpKey& builtin, std::string cache) {
    return KeyStore(builtin.armoredPublic, builtin.fingerprint, std::move(cache),
                    server.Url("/vks/v1/by-fingerprint/"), nullptr, [this] { return now; }, days(30));
  }
};

// With 400 days left against a window of 30, neither the cache nor the server is touched.
TEST_F(KeyStoreTest, BuiltInKeyFarFromExpiryIsAlone) {
  auto builtin = testkit::MakePgpKey({.expiry = days(400)});
  // Only the built-in key's lifetime decides; the pinned fingerprint is for
  // judging fresher copies.
  for (const std::string& pinned : {builtin.fingerprint, std::string(40, '0')}) {
    SCOPED_TRACE(pinned);
    KeyStore s(builtin.armoredPublic, pinned, cachePath, server.Url("/vks/v1/by-fingerprint/"), nullptr,
               [this] { return now; }, days(30));
    EXPECT_EQ(s.VerificationKeys(Context::Background()), std::vector<std::string>{builtin.armoredPublic});
  }
  EXPECT_EQ(server.Requests().size(), 0u);
  EXPECT_FALSE(dir.Exists("state/key-cache"));
}

// A good cached copy ends the search. The built-in key still comes first in the result.
TEST_F(KeyStoreTest, CachedRenewalIsUsedWithoutAskingTheServer) {
  const auto& k = nearExpiry();
  dir.Write("state/key-cache/gitea-signing-key.asc", k.renewed);
  auto keys = store(k.key, cachePath).VerificationKeys(Context::Background());
  EXPECT_EQ(keys, (std::vector<std::string>{k.key.armoredPublic, k.renewed}));
  EXPECT_EQ(server.Requests().size(), 0u);
}

// The cached key is well formed but has another fingerprint, so the store has to pass over it, ask
// the server and replace the file.
TEST_F(KeyStoreTest, ForeignCacheSendsToKeyServerAndRenewalIsCached) {
  const auto& k = nearExpiry();
  auto other = testkit::MakePgpKey();
  dir.Write("state/key-cache/gitea-signing-key.asc", other.armoredPublic);
  server.Handle(lookupPath(k.key.fingerprint), {.body = k.renewed});
  // A leftover of an interrupted write must not block the refresh.
  dir.Write("state/key-cache/gitea-signing-key.asc.tmp", "stale", 0600);
  // Pins the umask, so the modes checked below do not depend on who runs the test. The leftover
  // above has mode 0600, so the 0644 also shows that its mode is not carried over.
  testkit::UmaskGuard umask(022);

  auto keys = store(k.key, cachePath).VerificationKeys(Context::Background());
  EXPECT_EQ(keys, (std::vector<std::string>{k.key.armoredPublic, k.renewed}));
  EXPECT_EQ(server.RequestCount(lookupPath(k.key.fingerprint)), 1u);
  EXPECT_EQ(dir.Read("state/key-cache/gitea-signing-key.asc"), k.renewed);
  EXPECT_EQ(dir.Mode("state/key-cache/gitea-signing-key.asc"), 0644u);
  EXPECT_EQ(dir.Mode("state/key-cache"), 0755u);
  EXPECT_FALSE(dir.Exists("state/key-cache/gitea-signing-key.asc.tmp"));

  // The next call finds it in the cache.
  keys = store(k.key, cachePath).VerificationKeys(Context::Background());
  EXPECT_EQ(keys.size(), 2u);
  EXPECT_EQ(server.RequestCount(lookupPath(k.key.fingerprint)), 1u);
}

// The answer is returned and cached exactly as received, surrounding text included; it is not
// reduced to the key block.
TEST_F(KeyStoreTest, TextAroundTheServersKeyBlockIsHarmless) {
  const auto& k = nearExpiry();
  for (const std::string& body : {k.renewed + "\n", "Key for teabot:\n\n" + k.renewed + "\n\nthanks\n"}) {
    // A fresh directory for each body; otherwise the second round would find the first one's
    // answer in the cache and never ask.
    testkit::TempDir state;
    const std::string cache = KeyCachePath(state.path().string());
    server.Handle(lookupPath(k.key.fingerprint), {.body = body});
    auto keys = store(k.key, cache).VerificationKeys(Context::Background());
    EXPECT_EQ(keys, (std::vector<std::string>{k.key.armoredPublic, body}));
    EXPECT_EQ(state.Read("key-cache/gitea-signing-key.asc"), body);
  }
}

TEST_F(KeyStoreTest, NoFreshKeyLeavesTheBuiltInAlone) {
  const auto& k = nearExpiry();
  struct Case {
    std::string name;
    testkit::Route route;
  };
  // One of the two keys is the right one, so only the count can be the ground for refusal.
  const std::string twoKeys = bothInOneBlock(k.key, testkit::MakePgpKey());
  const std::string cutShort = withLifetime(k.key, days(50));
  // Each of these is wrong for one reason only.
  ASSERT_EQ(SoleKeyFingerprint(twoKeys).error().Message(), "openpgp: want exactly one key, found 2");
  // Created 100 days ago with a lifetime of 50, this key ran out 50 days ago. At now minus 60 days
  // it was 40 days old and still acceptable, which shows that expiry alone rules it out today.
  ASSERT_TRUE(KeyAcceptable(cutShort, k.key.fingerprint, now - days(60)));
  // In the last case the padding is newlines, which the test above shows to be harmless, so only
  // the length can have the key refused.
  const Case cases[] = {
      {"not found", {.status = 404, .body = "no key"}},
      {"two keys", {.body = twoKeys}},
      {"expired since", {.body = cutShort}},
      {"another fingerprint", {.body = testkit::MakePgpKey().armoredPublic}},
      {"not a key", {.body = "<html>hello</html>"}},
      {"key beyond the cap", {.body = std::string(kMaxKeyBytes, '\n') + k.renewed}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testkit::TempDir state;
    const std::string cache = KeyCachePath(state.path().string());
    server.Handle(lookupPath(k.key.fingerprint), tc.route);
    // The server lives as long as the fixture and its count runs on from case to case, so each
    // case compares with the count before its own call.
    const auto before = server.RequestCount(lookupPath(k.key.fingerprint));
    auto keys = store(k.key, cache).VerificationKeys(Context::Background());
    EXPECT_EQ(keys, std::vector<std::string>{k.key.armoredPublic});
    EXPECT_EQ(server.RequestCount(lookupPath(k.key.fingerprint)), before + 1);
    // A refused answer must not reach the cache, where the next call would meet it again.
    EXPECT_FALSE(state.Exists("key-cache/gitea-signing-key.asc"));
  }

  // The route now serves a good renewal and the cache is empty, so the cancelled context is the
  // only reason left for getting the built-in key alone.
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  cancel();
  server.Handle(lookupPath(k.key.fingerprint), {.body = k.renewed});
  EXPECT_EQ(store(k.key, cachePath).VerificationKeys(ctx), std::vector<std::string>{k.key.armoredPublic});
}

// With an empty cache path nothing is kept between calls, not even inside one store object: two
// calls make two requests.
TEST_F(KeyStoreTest, WithoutCacheEveryCallAsks) {
  const auto& k = nearExpiry();
  server.Handle(lookupPath(k.key.fingerprint), {.body = k.renewed});
  auto s = store(k.key, "");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(s.VerificationKeys(Context::Background()),
              (std::vector<std::string>{k.key.armoredPublic, k.renewed}));
  }
  EXPECT_EQ(server.RequestCount(lookupPath(k.key.fingerprint)), 2u);
}

// Caching is a convenience: when it fails, the fetched key is still returned, and the file in the
// way is left as it was.
TEST_F(KeyStoreTest, UnwritableCacheStillGivesTheKey) {
  const auto& k = nearExpiry();
  server.Handle(lookupPath(k.key.fingerprint), {.body = k.renewed});
  // A file squatting on the cache directory's name makes the write fail.
  dir.Write("state/key-cache", "squatter");
  auto keys = store(k.key, cachePath).VerificationKeys(Context::Background());
  EXPECT_EQ(keys, (std::vector<std::string>{k.key.armoredPublic, k.renewed}));
  EXPECT_EQ(dir.Read("state/key-cache"), "squatter");
}

// Compares the fingerprint computed from the key with both the constant and a literal, so that key
// and constant cannot be changed together unnoticed.
TEST(EmbeddedKey, IsGiteasPublishedReleaseKey) {
  auto key = embedded::ReleaseSigningKey();
  auto fp = SoleKeyFingerprint(key);
  ASSERT_TRUE(fp) << fp.error().Message();
  EXPECT_EQ(*fp, kReleaseSigningKeyFingerprint);
  EXPECT_EQ(*fp, "7C9E68152594688862D62AF62D9AE806EC1592E2");
  // Valid for signing through its published lifetime.
  const auto inLifetime = system_clock::time_point(std::chrono::seconds(1767225600));  // 2026-01-01
  EXPECT_TRUE(KeyAcceptable(key, kReleaseSigningKeyFingerprint, inLifetime));
  EXPECT_FALSE(KeyAcceptable(key, "0000000000000000000000000000000000000000", inLifetime));
}

// Pins the layout that the tests above spell out by hand when they write into the cache.
TEST(KeyCachePath, UnderTheStateDirectory) {
  EXPECT_EQ(KeyCachePath("/var/lib/hovrel"), "/var/lib/hovrel/key-cache/gitea-signing-key.asc");
}

}  // namespace
}  // namespace hovrel::gitea
