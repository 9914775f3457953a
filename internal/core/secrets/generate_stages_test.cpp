// Every stage of the secrets file's generation failed and cancelled in turn,
// onto an empty directory and, forced, over an existing file: the file ends
// as it was or as the run writes it.

#include "internal/core/secrets/fixture_test.hpp"
#include "internal/testkit/matrix/matrix.hpp"

namespace hovrel::core {
namespace {

using testkit::matrix::Injection;
using testkit::matrix::Matrix;

const secrets::Secrets kOld{"old-secret-key-in-force", "old-internal-token-in-force", "old-jwt-in-force",
                            "old-lfs-jwt-in-force"};

class GenerateScene final : public SecretsCoreTest, public testkit::matrix::Fixture {
 public:
  explicit GenerateScene(bool force) : force_(force) {
    fs::create_directories(root_.Under("/etc/gitea"));
    if (force) root_.Write("etc/gitea/secrets.ini", secretsText(kOld), 0640);
  }
  void TestBody() override {}

  std::vector<Event> Run(const Context& ctx, std::shared_ptr<StageHook> hook) override {
    auto q = core(std::move(hook))->GenerateSecrets(ctx, {.Force = force_});
    return Drain(q);
  }
  fs::path Root() const override { return root_.path(); }
  std::shared_ptr<state::Store> Store() const override { return store_; }
  std::vector<std::string> Secrets() const override {
    const secrets::Secrets& fresh = gen_->values;
    return {kOld.SecretKey,    kOld.InternalToken,  kOld.JWTSecret,    kOld.LFSJWTSecret,
            fresh.SecretKey,   fresh.InternalToken, fresh.JWTSecret, fresh.LFSJWTSecret};
  }

 private:
  bool force_;
};

// Once written, the new file stays, whatever is reported after it: with
// --force the old values are kept nowhere, so there is nothing to go back
// to, and without it a fresh file is what the run was asked for.
Matrix generate(bool force) {
  return Matrix{
      .Operation = force ? "secrets generate --force" : "secrets generate",
      .Make = [force] { return std::make_unique<GenerateScene>(force); },
      .NoReturn = testkit::matrix::PointOfNoReturn{.After = {"write"},
                                                   .Leaves = testkit::matrix::KeepsAsSuccess(
                                                       std::vector<std::string>{"etc/gitea/secrets.ini"}),
                                                   .Within = true},
      .Uncancellable = {{{"write"},
                         "a cancel reaches Gitea's executable in \"generate\"; the values it gave are then written "
                         "in one atomic replace, waiting on nothing"}},
  };
}

TEST(GenerateSecretsStages, EveryStageOntoNoFile) { testkit::matrix::ExpectHolds(generate(false)); }

TEST(GenerateSecretsStages, EveryStageOverAnExistingFile) { testkit::matrix::ExpectHolds(generate(true)); }

}  // namespace
}  // namespace hovrel::core
