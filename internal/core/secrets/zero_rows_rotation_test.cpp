// A SECRET_KEY rotation on an instance whose database holds no value under
// the old key: the plain rotation (its guard finds none) and --reencrypt
// with nothing to move. Both switch the key the way the re-encryption does,
// Gitea stopped from the last read of the values until it starts on the new
// key. Gitea goes on writing around that: as it stops, while its health
// check fails, and (a Gitea that outlived its stop) while it passes.
// Whatever it stores, and under whichever key, no value ends under a key no
// file holds, and no run reports plain success over a value app.ini's key
// does not open.

#include "internal/core/secrets/guard.hpp"
#include "internal/core/secrets/rotation_fixture_test.hpp"

namespace hovrel::core {
namespace {

const std::string kNewKey = "new-secret-key";
const std::string kPingFailed = "core: reencrypt: ping after start: core: ping timed out after 1m0s: 503";

class ZeroRowRotationTest : public RotationTest {
 protected:
  ZeroRowRotationTest() {
    useSQLite();
    install();
  }
};

struct Rotation {
  std::string name;
  SecretsRotateOpts opts;
};

const Rotation kRotations[] = {
    {"rotate SECRET_KEY (the guard finds no row)", {.Key = "SECRET_KEY"}},
    {"rotate SECRET_KEY --reencrypt (no row to move)", {.Key = "SECRET_KEY", .Reencrypt = true}},
};

TEST_F(ZeroRowRotationTest, BothRunTheSameStagesWithGiteaStoppedForTheSwitch) {
  for (const Rotation& r : kRotations) {
    SCOPED_TRACE(r.name);
    freshHost();
    auto ev = rotate(r.opts);
    std::vector<std::string> want = {"preflight", "generate"};
    if (r.opts.Reencrypt) {
      want.insert(want.end(), {"version gate", "classify"});
    } else {
      want.emplace_back("secret-key guard");
    }
    want.insert(want.end(), {"stop gitea", "classify again", "write secrets", "render template", "apply",
                             "re-encrypt", "start + health check"});
    EXPECT_EQ(StagesStarted(ev), want) << EventText(ev);
    EXPECT_EQ(Outcome(ev), "SECRET_KEY rotated and 0 row(s) re-encrypted");
    EXPECT_EQ(units_->calls, (std::vector<std::string>{"Stop gitea.service", "Start gitea.service"}));
    EXPECT_EQ(keyInForce(), kNewKey);
    EXPECT_EQ(secrets::Read(paths_.Secrets)->SecretKey, kNewKey);
    EXPECT_FALSE(fs::exists(dbPath_ + ".reencrypt-bak")) << "nothing to take back, no copy";
    EXPECT_FALSE(recordKept());
    EXPECT_TRUE(keyCopies().empty());
    EXPECT_TRUE(Contains(keptKeys(), kOldKey) && Contains(keptKeys(), kNewKey));
  }
}

// Gitea, still on the old key, finishes a request as it stops: a 2FA seed
// stored under the old key after the guard or the first classification
// read the values. Read again with Gitea stopped, it is moved with the
// rest, or the plain rotation refuses over it as its guard would have.
TEST_F(ZeroRowRotationTest, AValueGiteaStoresUnderTheOldKeyAsItStopsIsNotOrphaned) {
  const std::string seed = "JBSWY3DPEHPK3PXPKRSXG5DF";
  for (const Rotation& r : kRotations) {
    SCOPED_TRACE(r.name);
    freshHost();
    const keyState before = keyStateNow();
    bool wrote = false;
    units_->onCall = [&](const std::string& call) {
      if (wrote || call != "Stop gitea.service") return;
      wrote = true;
      store(Sites()[1], 7, kOldKey, seed);
    };
    auto ev = rotate(r.opts);
    units_->onCall = nullptr;
    ASSERT_TRUE(wrote) << "gitea.service was never stopped: " << EventText(ev);
    if (r.opts.Reencrypt) {
      EXPECT_TRUE(Outcome(ev).starts_with("SECRET_KEY rotated and 1 row(s) re-encrypted")) << EventText(ev);
      EXPECT_EQ(keyInForce(), kNewKey);
    } else {
      EXPECT_EQ(Outcome(ev), "failed: " + orphanRefusal(1, "1 2FA seeds").Message()) << EventText(ev);
      EXPECT_EQ(keyInForce(), kOldKey);
      EXPECT_EQ(appIni(), before.appIni);
      EXPECT_EQ(secretsFile(), before.secrets);
    }
    EXPECT_TRUE(Contains(readable(dbSection_, keyInForce()), "two_factor 7: " + seed));
    EXPECT_TRUE(units_->Unit("gitea.service").Active);
    EXPECT_FALSE(recordKept());
    expectKeysInvariant(ev, before, {kOldKey, kNewKey});
  }
}

// Gitea runs on the new key while its health check fails, and may store a
// value under it meanwhile. With nothing stored, every file goes back to the
// old key and Gitea runs on it again. With a value stored, the undo would
// strand it: the new key stays in force instead, with Gitea on it.
TEST_F(ZeroRowRotationTest, AFailedHealthCheckKeepsTheKeyOfWhatGiteaStored) {
  struct Case {
    std::string name;
    bool stores;  // a value under the new key while the health check fails
  };
  for (const Case& c : {Case{"nothing stored", false}, Case{"a value stored under the new key", true}}) {
    for (const Rotation& r : kRotations) {
      SCOPED_TRACE(c.name + ", " + r.name);
      freshHost();
      const keyState before = keyStateNow();
      prober_->pings = {base::Failf("core: ping timed out after 1m0s: 503")};
      if (c.stores) {
        prober_->onPing = [this] { store(Sites()[0], 6, kNewKey, "a secret stored while the health check failed"); };
      }
      auto ev = rotate(r.opts);
      prober_->onPing = nullptr;
      EXPECT_TRUE(units_->Unit("gitea.service").Active);
      EXPECT_FALSE(recordKept());
      expectKeysInvariant(ev, before, {kOldKey, kNewKey});
      if (!c.stores) {
        EXPECT_EQ(Outcome(ev), "failed: " + kPingFailed) << EventText(ev);
        EXPECT_TRUE(keyStateNow() == before);
        EXPECT_TRUE(keyCopies().empty());
        continue;
      }
      const auto copies = keyCopies();
      ASSERT_EQ(copies.size(), 1u) << EventText(ev);
      EXPECT_EQ(Outcome(ev),
                "failed: core: reencrypt: the database could not be returned to the old SECRET_KEY (Gitea stored 1 "
                "encrypted value(s) under the new key after the commit); Gitea keeps the new key, which the data "
                "is now under — a copy is at " +
                    root_.Under("/var/lib/hovrel/" + copies.begin()->first).string());
      EXPECT_EQ(WarningLines(ev),
                (std::vector<std::string>{
                    "reencrypt rollback: stopping gitea.service before returning the database to the old key",
                    kPingFailed}));
      EXPECT_EQ(keyInForce(), kNewKey);
      EXPECT_EQ(secrets::Read(paths_.Secrets)->SecretKey, kNewKey);
      EXPECT_TRUE(Contains(keptKeys(), kNewKey));
    }
  }
}

// A Gitea that outlived its stop (or any writer still on the old key)
// stores a value under it while the new Gitea passes its health check. The
// run is done, Gitea on the new key, but it does not report plain success:
// it names the value left under the old key, which stays kept, and the
// command that moves it.
TEST_F(ZeroRowRotationTest, AValueStoredUnderTheOldKeyAfterTheSwitchKeepsItsKey) {
  const std::string keys = store_->KeysDir().string();
  for (const Rotation& r : kRotations) {
    SCOPED_TRACE(r.name);
    freshHost();
    const keyState before = keyStateNow();
    prober_->onPing = [this] { store(Sites()[2], 8, kOldKey, "Bearer a token stored on the old key"); };
    auto ev = rotate(r.opts);
    prober_->onPing = nullptr;
    EXPECT_EQ(Outcome(ev), "SECRET_KEY rotated and 0 row(s) re-encrypted; 1 value(s) stay under the old SECRET_KEY, "
                           "kept in " + keys + " until `hovrel doctor --fix --yes` moves them")
        << EventText(ev);
    EXPECT_EQ(WarningLines(ev), std::vector<std::string>{
                                    "1 encrypted value(s) in Gitea's database open under the old SECRET_KEY, not the "
                                    "new one — the old key stays kept in " + keys +
                                    "; `hovrel doctor --fix --yes` moves them to the new key"});
    EXPECT_EQ(keyInForce(), kNewKey);
    EXPECT_TRUE(Contains(keptKeys(), kOldKey));
    EXPECT_TRUE(Contains(readable(dbSection_, kOldKey), "webhook 8: Bearer a token stored on the old key"));
    EXPECT_FALSE(recordKept());
    expectKeysInvariant(ev, before, {kOldKey, kNewKey});
  }
}

}  // namespace
}  // namespace hovrel::core
