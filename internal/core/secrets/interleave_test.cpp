// Two hovrel commands at once. A first operation runs a whole second one
// from inside its own run: in Gitea's secret generator, between two of its
// stages, or while its rows are classified or re-encrypted. Whatever the
// pair, the second fails at once on the host lock and changes nothing, and
// the first ends as if it had run alone: no value lost, every row under the
// key app.ini names, secrets.ini and app.ini on the same four values.

#include <fmt/format.h>

#include "internal/core/secrets/rotation_fixture_test.hpp"
#include "internal/testkit/ops/stagehook.hpp"
#include "internal/testkit/ops/events.hpp"

namespace hovrel::core {
namespace {

const std::string kBusy = "failed core: acquiring lock: state: another hovrel operation is already in progress";

class InterleaveTest : public RotationTest {
 protected:
  InterleaveTest() {
    useSQLite();
    seed(dbSection_, kOldKey);
    install();
    // All four in app.ini already, as after an earlier apply.
    writeAppIni("SECRET_KEY = " + kOldKey +
                "\nINTERNAL_TOKEN = old-token\n\n[oauth2]\nJWT_SECRET = old-jwt\n\n[server]\nLFS_JWT_SECRET = old-lfs\n");
    gen_->values = {"new-secret-key", "new-token", "new-jwt", "new-lfs"};
  }

  // The four values app.ini holds, in secrets.ini's order.
  secrets::Secrets appIniValues() {
    auto doc = config::ParseBytes(appIni());
    EXPECT_TRUE(doc);
    auto get = [&](const char* section, const char* key) { return doc->Value(section, key).value_or("<none>"); };
    return {get("security", "SECRET_KEY"), get("security", "INTERNAL_TOKEN"), get("oauth2", "JWT_SECRET"),
            get("server", "LFS_JWT_SECRET")};
  }
};

// One fresh host per pair, driven from outside.
class Scene final : public InterleaveTest {
 public:
  using InterleaveTest::appIniValues;
  using RotationTest::aroundReencrypt;
  using RotationTest::beforeOpen;
  using RotationTest::dbPath_;
  using RotationTest::expectRowsUnderKeyInForce;
  using RotationTest::recordKept;
  using RotationTest::tmplPath_;
  using SecretsCoreTest::core;
  using SecretsCoreTest::gen_;
  using SecretsCoreTest::paths_;
  using SecretsCoreTest::store_;

 private:
  void TestBody() override {}
};

// The second operation, started on the first's Core while the first runs.
struct Intruder {
  std::string name;
  std::function<base::Result<EventQueue>(Scene&, const Core&)> start;
};

// Where in the first operation the second starts.
enum class At { Generator, Classify, Reencrypt, Stage };

struct First {
  std::string name;
  SecretsRotateOpts opts;  // Key empty: `secrets generate --force`
  At at;
  std::string stage;         // for At::Stage
  std::string done;          // the first's summary
  secrets::Secrets want;     // secrets.ini afterwards
  bool appIniAgrees = true;  // app.ini holds the same four values
};

TEST(Interleave, TheSecondCommandIsRefusedAndTheFirstEndsAsIfAlone) {
  const secrets::Secrets old{kOldKey, "old-token", "old-jwt", "old-lfs"};
  auto with = [](secrets::Secrets s, const std::string& key, const std::string& v) { return s.Set(key, v); };
  const std::vector<First> firsts = {
      {"rotate INTERNAL_TOKEN, in its generator", {.Key = "INTERNAL_TOKEN"}, At::Generator, "",
       "applied 1 change(s) to <ini>", with(old, "INTERNAL_TOKEN", "new-token")},
      {"rotate JWT_SECRET, between its secrets file and its apply", {.Key = "JWT_SECRET"}, At::Stage, "render template",
       "applied 1 change(s) to <ini>", with(old, "JWT_SECRET", "new-jwt")},
      {"rotate JWT_SECRET, in its restart", {.Key = "JWT_SECRET"}, At::Stage, "restart + health check",
       "applied 1 change(s) to <ini>", with(old, "JWT_SECRET", "new-jwt")},
      {"rotate SECRET_KEY --reencrypt, in its generator", {.Key = "SECRET_KEY", .Reencrypt = true}, At::Generator, "",
       "SECRET_KEY rotated and 5 row(s) re-encrypted (database backup kept at <db>.reencrypt-bak)",
       with(old, "SECRET_KEY", "new-secret-key")},
      {"rotate SECRET_KEY --reencrypt, while its rows are classified", {.Key = "SECRET_KEY", .Reencrypt = true},
       At::Classify, "", "SECRET_KEY rotated and 5 row(s) re-encrypted (database backup kept at <db>.reencrypt-bak)",
       with(old, "SECRET_KEY", "new-secret-key")},
      {"rotate SECRET_KEY --reencrypt, while its rows are re-encrypted", {.Key = "SECRET_KEY", .Reencrypt = true},
       At::Reencrypt, "", "SECRET_KEY rotated and 5 row(s) re-encrypted (database backup kept at <db>.reencrypt-bak)",
       with(old, "SECRET_KEY", "new-secret-key")},
      {"secrets generate --force, in its generator", {}, At::Generator, "", "4 secrets written to <sec>",
       {"new-secret-key", "new-token", "new-jwt", "new-lfs"}, false},
  };
  const std::vector<Intruder> intruders = {
      {"rotate INTERNAL_TOKEN",
       [](Scene& t, const Core& c) {
         return c.RotateSecret(Context::Background(), {.Key = "INTERNAL_TOKEN", .TemplatePath = t.tmplPath_});
       }},
      {"rotate SECRET_KEY",
       [](Scene& t, const Core& c) {
         return c.RotateSecret(Context::Background(), {.Key = "SECRET_KEY", .TemplatePath = t.tmplPath_});
       }},
      {"rotate SECRET_KEY --reencrypt",
       [](Scene& t, const Core& c) {
         return c.RotateSecret(Context::Background(),
                               {.Key = "SECRET_KEY", .TemplatePath = t.tmplPath_, .Reencrypt = true});
       }},
      {"secrets generate --force",
       [](Scene&, const Core& c) { return c.GenerateSecrets(Context::Background(), {.Force = true}); }},
      {"config apply",
       [](Scene& t, const Core& c) {
         return c.ApplyConfig(Context::Background(),
                              {.TemplatePath = t.tmplPath_,
                               .Vars = {{"SECRET_KEY", "k"}, {"INTERNAL_TOKEN", "t"}, {"JWT_SECRET", "j"},
                                        {"LFS_JWT_SECRET", "l"}},
                               .AllowSecretsRewrite = true});
       }},
      {"backup", [](Scene&, const Core& c) { return c.Backup(Context::Background(), {}); }},
      {"restore", [](Scene&, const Core& c) { return c.Restore(Context::Background(), {.ID = "20260101T000000Z-1"}); }},
  };
  for (const First& f : firsts) {
    for (const Intruder& in : intruders) {
      SCOPED_TRACE(f.name + " / " + in.name);
      Scene t;
      std::shared_ptr<Core> core;
      std::vector<std::string> second;
      bool started = false;
      auto intrude = [&] {
        if (started) return;
        started = true;
        auto q = in.start(t, *core);
        second = EventLines(Drain(q));
      };
      std::shared_ptr<StageHook> hook;
      if (f.at == At::Stage) hook = std::make_shared<testkit::OnceAtStage>(f.stage, intrude);
      core = t.core(hook);
      switch (f.at) {
        case At::Generator: t.gen_->onGenerate = intrude; break;
        case At::Classify: t.beforeOpen = [&](int n) { if (n == 1) intrude(); }; break;
        case At::Reencrypt: t.aroundReencrypt = [&](bool after) { if (!after) intrude(); }; break;
        case At::Stage: break;
      }
      base::Result<EventQueue> q = f.opts.Key.empty()
                                       ? core->GenerateSecrets(Context::Background(), {.Force = true})
                                       : core->RotateSecret(Context::Background(), [&] {
                                           SecretsRotateOpts o = f.opts;
                                           o.TemplatePath = t.tmplPath_;
                                           return o;
                                         }());
      std::vector<Event> ev = Drain(q);
      ASSERT_TRUE(started) << "the second command never started";
      EXPECT_EQ(second, std::vector<std::string>{kBusy});
      std::string done = f.done;
      for (auto [k, v] : {std::pair<std::string, std::string>{"<ini>", t.paths_.Config}, {"<db>", t.dbPath_},
                          {"<sec>", t.paths_.Secrets}}) {
        if (auto at = done.find(k); at != std::string::npos) done.replace(at, k.size(), v);
      }
      EXPECT_EQ(Outcome(ev), done) << EventText(ev);
      auto held = secrets::Read(t.paths_.Secrets);
      ASSERT_TRUE(held) << held.error().Message();
      EXPECT_EQ(*held, f.want);
      if (f.appIniAgrees) {
        EXPECT_EQ(t.appIniValues(), f.want);
      }
      t.expectRowsUnderKeyInForce();
      EXPECT_FALSE(t.recordKept());
      EXPECT_TRUE(t.store_->Lock()) << "the lock is free once both have ended";
    }
  }
}

// A rotation that finds the lock taken reads, generates and writes nothing:
// a key-file rotation does not restart Gitea on a key it cannot then apply.
TEST_F(InterleaveTest, ARotationThatFindsTheLockTakenTouchesNothing) {
  const std::string keyPath = root_.Under("/etc/gitea/secret_key").string();
  root_.Write("etc/gitea/secret_key", kOldKey + "\n", 0600);
  writeAppIni("SECRET_KEY_URI = file://" + keyPath + "\n");
  auto before = etcFiles();
  auto held = holdLock();
  for (const SecretsRotateOpts& o : {SecretsRotateOpts{.Key = "SECRET_KEY"}, SecretsRotateOpts{.Key = "JWT_SECRET"},
                                     SecretsRotateOpts{.Key = "SECRET_KEY", .Reencrypt = true}}) {
    SCOPED_TRACE(o.Key + (o.Reencrypt ? " --reencrypt" : ""));
    EXPECT_EQ(EventLines(rotate(o)), std::vector<std::string>{kBusy});
  }
  EXPECT_EQ(gen_->calls, 0);
  EXPECT_TRUE(opens.empty());
  EXPECT_TRUE(units_->calls.empty());
  EXPECT_EQ(etcFiles(), before);
}

// A dry run writes nothing and takes no lock: it answers while another
// command runs.
TEST_F(InterleaveTest, ADryRunNeedsNoLock) {
  auto held = holdLock();
  auto ev = rotate({.Key = "SECRET_KEY", .DryRun = true});
  EXPECT_EQ(Outcome(ev), "dry-run: 5 row(s) would be re-encrypted, 0 changes made") << EventText(ev);
}

}  // namespace
}  // namespace hovrel::core
