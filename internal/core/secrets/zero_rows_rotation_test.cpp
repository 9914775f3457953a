// A SECRET_KEY rotation on an instance whose database holds no encrypted
// value yet: the guard (or --reencrypt's classification) finds nothing to
// move, and the run switches Gitea to the new key the plain way, with Gitea
// running throughout. Gitea goes on writing meanwhile. Whatever it stores,
// and under whichever key, the run must not end with a value that opens
// under no key hovrel kept: neither report success over it, nor undo its
// way to a key the value is not under and throw the other away.

#include <fmt/ranges.h>

#include "internal/core/secrets/rotation_fixture_test.hpp"

namespace hovrel::core {
namespace {

const std::string kNewKey = "new-secret-key";

class ZeroRowRotationTest : public RotationTest {
 protected:
  ZeroRowRotationTest() {
    useSQLite();
    install();
  }

  // Each case starts from a running Gitea on the old key and an empty database.
  void freshHost() {
    createFreshDatabase();
    writeAppIni("SECRET_KEY = " + kOldKey + "\n");
    writeSecrets(old_);
    clearRunsLeftovers();
    if (!units_->Unit("gitea.service").Active) startGitea();
  }

  // Whether key is in any file the run left under /etc/gitea or in
  // hovrel's state directory.
  bool keptSomewhere(const std::string& key) {
    for (const auto& [name, text] : etcFiles()) {
      if (text.find(key) != std::string::npos) return true;
    }
    for (const auto& [name, text] : keyCopies()) {
      if (text.find(key) != std::string::npos) return true;
    }
    return false;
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

// Gitea, still on the old key, finishes a request while it is being
// restarted onto the new one (or between the classification and the
// restart): a 2FA seed stored under the old key. The run reports success.
TEST_F(ZeroRowRotationTest, AValueGiteaStoresUnderTheOldKeyBeforeTheRestartIsNotOrphaned) {
  for (const Rotation& r : kRotations) {
    SCOPED_TRACE(r.name);
    freshHost();
    bool wrote = false;
    units_->onCall = [&](const std::string& call) {
      if (wrote || !call.starts_with("Restart gitea.service")) return;
      wrote = true;
      auto c = connect(dbSection_);
      insert(*c, Sites()[1], 7, kOldKey, "JBSWY3DPEHPK3PXPKRSXG5DF");
      (void)c->Close();
    };
    auto ev = rotate(r.opts);
    units_->onCall = nullptr;
    ASSERT_TRUE(wrote) << "gitea.service was never restarted: " << EventText(ev);
    std::vector<std::string> values = readable(dbSection_, keyInForce());
    for (const std::string& v : values) {
      EXPECT_FALSE(v.ends_with(": -")) << v << " opens under no key: app.ini names '" << keyInForce()
                                       << "', the run ended: " << Outcome(ev);
    }
  }
}

// Gitea runs on the new key and stores a value under it while its health
// check fails; the rotation's undo puts app.ini and secrets.ini back on the
// old key. The new key must stay somewhere while that value is under it.
TEST_F(ZeroRowRotationTest, TheUndoKeepsTheNewKeyAValueWasStoredUnder) {
  for (const Rotation& r : kRotations) {
    SCOPED_TRACE(r.name);
    freshHost();
    prober_->pings = {base::Failf("core: ping timed out after 1m0s: 503")};
    prober_->onPing = [this] {
      auto c = connect(dbSection_);
      insert(*c, Sites()[0], 6, kNewKey, "a secret stored while the health check failed");
      (void)c->Close();
    };
    auto ev = rotate(r.opts);
    prober_->onPing = nullptr;
    prober_->pings.clear();
    EXPECT_TRUE(Outcome(ev).starts_with("failed")) << EventText(ev);
    const bool readableNow = !Contains(readable(dbSection_, keyInForce()), std::string("secret 6: -"));
    EXPECT_TRUE(readableNow || keptSomewhere(kNewKey))
        << "secret 6 is under " << kNewKey << ", app.ini names '" << keyInForce()
        << "' and no file holds the new key; the run ended: " << Outcome(ev) << "\n"
        << fmt::format("{}", fmt::join(WarningLines(ev), "\n"));
  }
}

}  // namespace
}  // namespace hovrel::core
