// Every stage of every secret rotation failed and cancelled in turn, the
// apply-config operation's stages that a plain rotation runs nested among
// them: the secrets file, the key file, app.ini, the rows of the SQLite
// database and gitea.service end as they were, or as a successful run
// leaves them, with the backups the rotation keeps either way.

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "internal/core/secrets/rotation_fixture_test.hpp"
#include "internal/testkit/matrix/matrix.hpp"

namespace hovrel::core {
namespace {

using testkit::matrix::HostState;
using testkit::matrix::Injection;
using testkit::matrix::Matrix;
using testkit::matrix::PointOfNoReturn;
using testkit::matrix::StageRef;

// Where the running Gitea takes its SECRET_KEY from, whether the database
// holds rows encrypted under it, and whether rows committed under the new
// key can be brought back: gitea.service does not stop for the file restore,
// and the database cannot be opened for the reverse re-encryption.
enum class KeyIn { AppIni, KeyFile };
enum class Rows { None, Seeded, SeededStuck };

// Values no file name or message could hold by chance.
const secrets::Secrets kFresh{"fresh-key-4f1c9e", "fresh-token-4f1c9e", "fresh-jwt-4f1c9e", "fresh-lfs-4f1c9e"};

// The seeded database, built once: every scene starts from the same bytes,
// so that the copy a run takes of it compares across runs.
std::string& seededDatabase() {
  static std::string bytes;
  return bytes;
}

// An installed, running Gitea whose key is kOldKey, its secrets file, and
// the operator's template with the four placeholders.
class RotationScene final : public RotationTest, public testkit::matrix::Fixture {
 public:
  RotationScene(SecretsRotateOpts opts, KeyIn keyIn, Rows rows) : opts_(std::move(opts)) {
    opts_.TemplatePath = tmplPath_;
    gen_->values = kFresh;
    useSQLite();
    if (rows != Rows::None) {
      if (seededDatabase().empty()) {
        seed(dbSection_, kOldKey);
        seededDatabase() = root_.Read("var/lib/gitea/data/gitea.db");
      } else {
        root_.Write("var/lib/gitea/data/gitea.db", seededDatabase(), 0644);
      }
    }
    install();
    if (keyIn == KeyIn::KeyFile) {
      const std::string keyFile = "SECRET_KEY_URI = file://" + root_.Under("/etc/gitea/secret_key").string() + "\n";
      root_.Write("etc/gitea/secret_key", kOldKey + "\n", 0600);
      giveToGit("etc/gitea/secret_key");
      writeAppIni(keyFile);
      writeTemplate(keyFile);
      // Gitea reads its key from the file as it starts, and runs on this
      // app.ini and that key.
      units_->Unit("gitea.service").Reads = {root_.Under("/etc/gitea/secret_key").string()};
      EXPECT_TRUE(units_->Restart(Context::Background(), "gitea.service"));
      units_->calls.clear();
    }
    // Gitea's account owns what it reads, as a rotation leaves it.
    giveToGit("etc/gitea/secrets.ini");
    if (rows == Rows::SeededStuck) {
      units_->onCall = [this, stops = 0](const std::string& call) mutable {
        if (call == "Stop gitea.service" && ++stops == 2) units_->failing.insert(call);
      };
      failOpen = 4;  // after the two reads, with Gitea running and stopped, and the write phase
    }
  }
  void TestBody() override {}

  std::vector<Event> Run(const Context& ctx, std::shared_ptr<StageHook> hook) override {
    auto q = core(std::move(hook))->RotateSecret(ctx, opts_);
    return Drain(q);
  }
  fs::path Root() const override { return root_.path(); }
  std::shared_ptr<state::Store> Store() const override { return store_; }
  const testkit::FakeServiceManager* Units() const override { return units_.get(); }
  std::vector<fs::path> Databases() const override { return {dbPath_}; }
  std::vector<std::string> Secrets() const override {
    const secrets::Secrets& fresh = gen_->values;
    std::vector<std::string> out = {old_.SecretKey,   old_.InternalToken,  old_.JWTSecret,   old_.LFSJWTSecret,
                                    fresh.SecretKey,  fresh.InternalToken, fresh.JWTSecret, fresh.LFSJWTSecret};
    for (const EncryptedSite& s : Sites()) out.push_back(s.plain);
    return out;
  }

  // An encrypted value reads as the key that opens it and what it holds:
  // encrypted afresh, a value differs from run to run in its nonce alone.
  std::string ReadCell(std::string text) const override {
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_object() && json.size() == 1 && json.begin()->is_string()) {
      json.begin().value() = plain(json.begin()->get<std::string>());
      return json.dump();
    }
    return plain(text);
  }

 private:
  std::string plain(const std::string& cipher) const {
    for (const auto& [name, key] : {std::pair{"old", kOldKey}, std::pair{"new", gen_->values.SecretKey}}) {
      for (auto decrypt : {&secretcrypto::DecryptGitea, &secretcrypto::DecryptTOTP}) {
        auto p = decrypt(key, cipher);
        // Only a seeded plaintext counts: a wrong key can yield base64 by chance.
        if (p && std::ranges::any_of(Sites(), [&](const EncryptedSite& s) { return s.plain == *p; })) {
          return fmt::format("<under the {} key: {}>", name, *p);
        }
      }
    }
    return cipher;
  }

  void giveToGit(std::string_view rel) { ASSERT_EQ(::chown(root_.Path(rel).c_str(), 4242, 4243), 0) << rel; }

  SecretsRotateOpts opts_;
};

// A file a successful run leaves, added to what a failed run leaves.
PointOfNoReturn keeps(std::string stage, std::vector<std::string> files) {
  return {.After = {std::move(stage)},
          .Leaves = testkit::matrix::KeepsAsSuccess(std::move(files)),
          .Within = true};
}

// The backups a rotation keeps once written, whatever happens later: the
// secrets file's "secrets.ini.bak", the key file's timestamped copy, the
// change engine's "app.ini.bak" (kept also when it puts the old app.ini
// back) and the SQLite file's copy. Each is a copy of what stood before the
// run, left for the operator, and part of the state from inside the stage
// that writes it.
const std::string kSecretsBak = "etc/gitea/secrets.ini.bak";
const std::string kKeyBak = "etc/gitea/secret_key.<stamp>.bak";
const std::string kAppIniBak = "etc/gitea/app.ini.bak";
const std::string kDBCopy = "var/lib/gitea/data/gitea.db.reencrypt-bak";

void addPoints(Matrix& m, const std::vector<std::pair<std::string, std::string>>& written) {
  std::vector<std::string> files;
  for (const auto& [stage, file] : written) {
    files.push_back(file);
    PointOfNoReturn p = keeps(stage, files);
    if (!m.NoReturn) {
      m.NoReturn = p;
    } else {
      m.LaterNoReturns.push_back(p);
    }
  }
}

Matrix rotation(std::string name, SecretsRotateOpts opts, KeyIn keyIn, Rows rows,
                std::vector<std::pair<std::string, std::string>> written) {
  Matrix m{
      .Operation = std::move(name),
      .Make = [opts, keyIn, rows] { return std::make_unique<RotationScene>(opts, keyIn, rows); },
      .Volatiles = {{R"(secret_key\.[0-9]{8}T[0-9]{6}Z\.bak)", "secret_key.<stamp>.bak"},
                    {R"(reencrypt-new-secret-key-[0-9]{8}T[0-9]{6}Z)", "reencrypt-new-secret-key-<stamp>"},
                    {R"(reencrypt-aside-[A-Za-z0-9]+)", "reencrypt-aside-<n>"}},
      // The undo of an SQLite run moves what stands at the database's names
      // aside before the copies go back, and removes it afterwards: a move
      // of a file SQLite already synced, not a replace.
      .NotDurable = {{"var/lib/gitea/data/.gitea.db.reencrypt-aside-<n>", "the database moved aside, removed once the copy is back"},
                     {"var/lib/gitea/data/.gitea.db-journal.reencrypt-aside-<n>", "its journal moved aside, likewise"},
                     {"var/lib/gitea/data/.gitea.db-wal.reencrypt-aside-<n>", "its log moved aside, likewise"},
                     {"var/lib/gitea/data/.gitea.db-shm.reencrypt-aside-<n>", "its shared memory moved aside, likewise"}},
  };
  addPoints(m, written);
  return m;
}

// A plain rotation: the secrets file, then the nested template apply.
Matrix plain(const std::string& key) {
  return rotation("secrets rotate " + key, {.Key = key}, KeyIn::AppIni, Rows::None,
                  {{"write secrets", kSecretsBak}, {"apply", kAppIniBak}});
}

const Matrix& secretKeyInAppIni() {
  static const Matrix m = rotation("secrets rotate SECRET_KEY, nothing encrypted", {.Key = "SECRET_KEY"},
                                   KeyIn::AppIni, Rows::None, {{"write secrets", kSecretsBak}, {"apply", kAppIniBak}});
  return m;
}

// The key file rewritten and Gitea restarted on it before the nested apply.
const Matrix& secretKeyInKeyFile() {
  static const Matrix m =
      rotation("secrets rotate SECRET_KEY from SECRET_KEY_URI", {.Key = "SECRET_KEY"}, KeyIn::KeyFile, Rows::None,
               {{"write secrets", kSecretsBak}, {"write secret key uri", kKeyBak}, {"apply", kAppIniBak}});
  return m;
}

const Matrix& reencrypting(KeyIn keyIn) {
  auto make = [](KeyIn k) {
    std::vector<std::pair<std::string, std::string>> written = {{"backup db", kDBCopy}, {"write secrets", kSecretsBak}};
    if (k == KeyIn::KeyFile) written.push_back({"write secret key uri", kKeyBak});
    written.push_back({"apply", kAppIniBak});
    return rotation(k == KeyIn::KeyFile ? "secrets rotate SECRET_KEY --reencrypt from SECRET_KEY_URI"
                                        : "secrets rotate SECRET_KEY --reencrypt",
                    {.Key = "SECRET_KEY", .Reencrypt = true}, k, Rows::Seeded, std::move(written));
  };
  static const Matrix inAppIni = make(KeyIn::AppIni), inKeyFile = make(KeyIn::KeyFile);
  return keyIn == KeyIn::KeyFile ? inKeyFile : inAppIni;
}

// Rows committed under the new key that cannot be brought back: the run
// keeps everything it wrote, so that Gitea runs on the key the data is
// under, and a root-only copy of that key outlives the run. A later failure
// leaves the host as a successful run does, with the copy.
const Matrix& reencryptingStuck() {
  static const Matrix m = [] {
    Matrix m = rotation("secrets rotate SECRET_KEY --reencrypt, the database stuck",
                        {.Key = "SECRET_KEY", .Reencrypt = true}, KeyIn::AppIni, Rows::SeededStuck,
                        {{"backup db", kDBCopy}, {"write secrets", kSecretsBak}, {"apply", kAppIniBak}});
    m.LaterNoReturns.push_back(
        {.After = {"re-encrypt"},
         .Leaves =
             [](const HostState&, const HostState& success) {
               HostState s = success;
               s.Files["var/lib/hovrel/reencrypt-new-secret-key-<stamp>"] = {
                   .Type = 'f', .Mode = 0600, .Uid = 0, .Gid = 0, .Content = kFresh.SecretKey + "\n"};
               return s;
             },
         .Within = true});
    return m;
  }();
  return m;
}

// No row under the old key: after the classification, the plain rotation.
const Matrix& reencryptingNothing() {
  static const Matrix m = rotation("secrets rotate SECRET_KEY --reencrypt, nothing encrypted",
                                   {.Key = "SECRET_KEY", .Reencrypt = true}, KeyIn::AppIni, Rows::None,
                                   {{"write secrets", kSecretsBak}, {"apply", kAppIniBak}});
  return m;
}

TEST(RotateSecretStages, EveryStageOfEachPlainRotation) {
  for (const std::string key : {"INTERNAL_TOKEN", "JWT_SECRET", "LFS_JWT_SECRET"}) {
    SCOPED_TRACE(key);
    testkit::matrix::ExpectHolds(plain(key));
  }
}

TEST(RotateSecretStages, EveryStageOfTheSecretKeyInAppIni) { testkit::matrix::ExpectHolds(secretKeyInAppIni()); }

TEST(RotateSecretStages, EveryStageOfTheSecretKeyInAKeyFile) { testkit::matrix::ExpectHolds(secretKeyInKeyFile()); }

// The key file is rewritten inside its stage: failed at the stage's end,
// the run must still put the old key back, or Gitea's next start takes a
// key that nothing else names.
TEST(RotateSecretStages, FailAtTheEndOfWriteSecretKeyUriPutsTheOldKeyBack) {
  testkit::matrix::ExpectCaseHolds(secretKeyInKeyFile(), {"write secret key uri"}, Injection::FailAtEnd);
}

TEST(RotateSecretStages, EveryStageOfTheReencryption) { testkit::matrix::ExpectHolds(reencrypting(KeyIn::AppIni)); }

// The new app.ini was once the run's to undo only when the apply stage
// returned: failed at its very end, the nested apply kept it, and the
// re-encrypting run restarted Gitea on the new key over rows still under
// the old one.
TEST(RotateSecretStages, FailAtTheEndOfApplyPutsTheOldAppIniBack) {
  for (const Matrix* m : {&secretKeyInAppIni(), &reencrypting(KeyIn::AppIni)}) {
    SCOPED_TRACE(m->Operation);
    testkit::matrix::ExpectCaseHolds(*m, {"apply"}, Injection::FailAtEnd);
  }
}

TEST(RotateSecretStages, EveryStageOfTheReencryptionFromAKeyFile) {
  testkit::matrix::ExpectHolds(reencrypting(KeyIn::KeyFile));
}

TEST(RotateSecretStages, EveryStageOfTheReencryptionWhoseRowsCannotGoBack) {
  testkit::matrix::ExpectHolds(reencryptingStuck());
}

// Gitea keeps the new key when the rows cannot go back; the final error
// still says what failed on it, not only why the undo could not help.
TEST(RotateSecretStages, FailAtTheStartOfStartAndHealthCheckOnAStuckDatabaseNamesTheFailure) {
  testkit::matrix::ExpectCaseHolds(reencryptingStuck(), {"start + health check"}, Injection::FailAtStart);
}

TEST(RotateSecretStages, EveryStageOfTheReencryptionWithNothingToReencrypt) {
  testkit::matrix::ExpectHolds(reencryptingNothing());
}

}  // namespace
}  // namespace hovrel::core
