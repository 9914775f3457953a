// Every stage of adopting a hand-made Gitea failed and cancelled in turn.
// Adoption undoes nothing it did, so a failed run leaves the host as it
// stood where the failure struck, between two stages; the unit swap, which
// proves itself and rolls back on its own, is never found half done.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "internal/core/gitea/adopt_fixture_test.hpp"
#include "internal/testkit/matrix/matrix.hpp"

namespace hovrel::core {
namespace {

using namespace adopttest;
using testkit::matrix::Injection;
using testkit::matrix::Matrix;

constexpr const char* kProofFails = "the property proof finds a difference";

// app.ini carrying all four secrets inline, world-readable; no secrets
// file; a hand-written unit with directives the managed one lacks.
class AdoptFixture final : public testkit::matrix::Fixture {
 public:
  explicit AdoptFixture(AdoptOpts opts) : opts_(std::move(opts)) {
    std::filesystem::create_directories(h_.root.Path("srv/gitea"));
    opts_.EmitTemplate = h_.root.Under("/srv/gitea/app.ini.tmpl");
  }

  std::vector<Event> Run(const base::Context& ctx, std::shared_ptr<StageHook> hook) override {
    return h_.Adopt(opts_, ctx, std::move(hook));
  }
  // systemd, reloaded, reports a property the hand-written unit did not
  // give: the proof fails and the unit swap is undone.
  void PlantFault(const std::string& fault) override {
    ASSERT_EQ(fault, kProofFails);
    h_.mock.SetReloadHandler([this] {
      h_.Publish();
      h_.mock.UpdateUnit("gitea.service", [](MockUnit& u) {
        u.serviceProperties.insert_or_assign("LimitNOFILE", MockProperty::String("1024"));
      });
    });
  }
  std::filesystem::path Root() const override { return h_.root.path(); }
  std::shared_ptr<state::Store> Store() const override { return h_.store; }
  // gitea.service lives behind the real back end, on the mock systemd: its
  // files are compared as files, what it runs and whether it was reloaded
  // here.
  std::map<std::string, testkit::matrix::UnitState> OtherServices(
      const testkit::matrix::Normaliser& norm) const override {
    testkit::matrix::UnitState s{.Active = h_.Active(), .Enabled = true, .Reloaded = h_.Reloaded()};
    if (auto runs = h_.Runs(); runs && s.Active) s.Runs = testkit::matrix::DescribeRuns(*runs, norm);
    return {{"gitea.service", s}};
  }
  std::vector<std::string> Secrets() const override {
    return {"secret-key-value", "internal-token-value", "jwt-secret-value", "lfs-jwt-value"};
  }

 private:
  AdoptHost h_;
  AdoptOpts opts_;
};

Matrix adoptMatrix(std::string name, AdoptOpts opts) {
  Matrix m{
      .Operation = std::move(name),
      .Make = [opts] { return std::make_unique<AdoptFixture>(opts); },
      // Nothing adoption did is undone on a later failure: each step leaves
      // the install working on its own.
      .UndoesNothingFrom = testkit::matrix::StageRef{"inspect"},
      // The systemd back end moves unit files into place without a sync:
      // a unit lost in a crash is written again by the next run, and systemd
      // reads it only at a reload.
      .NotDurable = {{"etc/systemd/system/gitea.service", "a unit file, renamed into place without a sync"},
                     {"etc/systemd/system/gitea.service.d/50-operator.conf",
                      "a drop-in, renamed into place without a sync"}},
  };
  m.Uncancellable[{"verify"}] = "it only reads back what the run wrote; every change stands by then";
  // The swap undone puts back the unit, takes the drop-in away and reloads:
  // the host stands as it did when the stage began.
  if (opts.Apply) m.Planted.push_back({kProofFails, {"normalize unit"}});
  if (!opts.Apply) {
    // A dry run reads and prints, and writes only the template it was asked
    // for; it waits on nothing a cancel could cut short.
    for (const char* s : {"inspect", "emit template", "plan (dry-run)", "normalize unit"}) {
      m.Uncancellable[{s}] = "a dry run reads and prints, and writes only the template it was asked for";
    }
  }
  return m;
}

const Matrix& adoptApply() {
  static const Matrix m =
      adoptMatrix("gitea adopt --yes --unit --emit-template", {.Apply = true, .NormalizeUnit = true});
  return m;
}

const Matrix& adoptDryRun() {
  static const Matrix m = adoptMatrix("gitea adopt --unit --emit-template", {.NormalizeUnit = true});
  return m;
}

TEST(AdoptStages, EveryStageOfAnApply) { testkit::matrix::ExpectHolds(adoptApply()); }

TEST(AdoptStages, EveryStageOfADryRun) { testkit::matrix::ExpectHolds(adoptDryRun()); }

}  // namespace
}  // namespace hovrel::core
