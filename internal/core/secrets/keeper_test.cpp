// The keeper holds every key in play before an operation changes the key in
// force: the live one and secrets.ini's once the lock is taken, the new one
// before it reaches a file Gitea reads. However the run ends, no key a row
// could be under is left only in Gitea's files or a single-slot .bak.

#include <algorithm>

#include "internal/core/secrets/keygate_fixture_test.hpp"
#include "internal/testkit/ops/stagehook.hpp"

namespace hovrel::core {
namespace {

class KeeperTest : public KeyGateTest {
 protected:
  KeeperTest() {
    useSQLite();
    install();
    gen_->values = {"new-secret-key", "new-token", "new-jwt", "new-lfs"};
  }
};

class Scene final : public KeeperTest {
 public:
  using KeeperTest::kept;
  using RotationTest::dbSection_;
  using RotationTest::seed;
  using RotationTest::tmplPath_;
  using RotationTest::writeSecrets;
  using SecretsCoreTest::core;
  using SecretsCoreTest::paths_;
  using SecretsCoreTest::prober_;

 private:
  void TestBody() override {}
};

TEST(Keeper, EveryKeyInPlayIsKeptBeforeTheChange) {
  struct Case {
    std::string name;
    std::function<void(Scene&)> arrange;
    std::function<base::Result<EventQueue>(Scene&, const Core&)> run;
    std::string firstWrite;           // the stage whose start must find the keys in play kept
    std::vector<std::string> before;  // kept by then
    std::vector<std::string> after;   // kept once the run has ended
  };
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  auto rotate = [](std::string key, bool reencrypt = false) {
    return [key, reencrypt](Scene& t, const Core& c) {
      return c.RotateSecret(Context::Background(), {.Key = key, .TemplatePath = t.tmplPath_, .Reencrypt = reencrypt});
    };
  };
  const std::vector<Case> cases = {
      // The key gate keeps the new key with the others before it reads the
      // values, so before the first write.
      {"plain SECRET_KEY rotation", nullptr, rotate("SECRET_KEY"), "write secrets", {kOldKey, "new-secret-key"},
       {kOldKey, "new-secret-key"}},
      // Gitea may store a value under the new key while its health check
      // fails: the undo puts the old key back in app.ini, and the new one
      // stays kept.
      {"plain SECRET_KEY rotation whose health check fails",
       [](Scene& t) { t.prober_->pings = {base::Failf("core: ping timed out after 1m0s: 503")}; },
       rotate("SECRET_KEY"), "write secrets", {kOldKey, "new-secret-key"}, {kOldKey, "new-secret-key"}},
      {"re-encrypting rotation", [](Scene& t) { t.seed(t.dbSection_, kOldKey); }, rotate("SECRET_KEY", true),
       "write secrets", {kOldKey, "new-secret-key"}, {kOldKey, "new-secret-key"}},
      {"JWT_SECRET rotation", nullptr, rotate("JWT_SECRET"), "write secrets", {kOldKey}, {kOldKey}},
      // The secrets file's key may be the one the rows are under while
      // app.ini names another: generating over it keeps it.
      {"secrets generate --force over a secrets file with a key of its own",
       [](Scene& t) { t.writeSecrets({"rows-key", "t", "j", "l"}); },
       [](Scene&, const Core& c) { return c.GenerateSecrets(Context::Background(), {.Force = true}); }, "write",
       {kOldKey, "rows-key"}, {kOldKey, "new-secret-key", "rows-key"}},
      {"config apply that sets a SECRET_KEY", nullptr,
       [](Scene& t, const Core& c) {
         return c.ApplyConfig(Context::Background(),
                              {.TemplatePath = t.tmplPath_,
                               .Vars = {{"SECRET_KEY", "applied-key"}, {"INTERNAL_TOKEN", "t"}, {"JWT_SECRET", "j"},
                                        {"LFS_JWT_SECRET", "l"}},
                               .AllowSecretsRewrite = true});
       },
       "apply", {kOldKey}, {"applied-key", kOldKey}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene t;
    if (c.arrange) c.arrange(t);
    std::vector<std::string> atFirstWrite;
    auto core = t.core(std::make_shared<testkit::OnceAtStage>(c.firstWrite, [&] { atFirstWrite = t.kept(); }));
    auto q = c.run(t, *core);
    std::vector<Event> ev = Drain(q);
    EXPECT_EQ(atFirstWrite, sorted(c.before)) << EventText(ev);
    EXPECT_EQ(t.kept(), sorted(c.after)) << EventText(ev);
  }
}

// A command refused on the lock keeps nothing: it read nothing.
TEST_F(KeeperTest, NothingIsKeptWithoutTheLock) {
  auto held = holdLock();
  auto ev = rotate({.Key = "SECRET_KEY"});
  EXPECT_EQ(Outcome(ev), "failed: core: acquiring lock: state: another hovrel operation is already in progress");
  EXPECT_TRUE(kept().empty());
}

}  // namespace
}  // namespace hovrel::core
