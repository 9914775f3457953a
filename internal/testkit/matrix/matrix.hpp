#pragma once
// The stage matrix: an operation run once as it is, then once for every
// stage that run went through and every injection (failed or cancelled, at
// the stage's start or at its end), each time on a fresh fixture. Each
// injected run must leave the host as it was before the run, or as a
// successful run leaves it; end in exactly one final event, Failed unless
// the stage's failure is only a warning; show no secret in any event; and
// let go of the host-wide lock. The stage list comes from the run itself,
// so a new stage is covered without touching the test.
//
// In every run, injected or not, the kit also holds the operation to what
// no end state shows:
//   - the host lock is held at both ends of every stage (the kit tries to
//     take it there): an operation that writes holds it from before its
//     first read to its last event, so no stage of one may run without it;
//   - every file renamed into place below the root was synced before its
//     rename and its directory after it, except the paths listed as
//     NotDurable;
//   - a cancel ends in Failed, on the host as it was (or as the point of no
//     return passed leaves it), unless nothing the run had left to do could
//     still stop: only stages listed as Uncancellable, or stages whose
//     failure only warns.
// Each list names what it excuses and why, from the operation's own rules;
// a family keeps its lists beside its matrices.
//
//   matrix::Matrix m{
//       .Operation = "self-update",
//       .Make = [] { return std::make_unique<SelfUpdateFixture>(); },
//       .Volatiles = {{"backups/[0-9]{8}T[0-9]{6}Z-[0-9]+", "backups/<id>"}},
//   };
//   TEST(SelfUpdateStages, EveryStage) { matrix::ExpectHolds(m); }
//   TEST(SelfUpdateStages, FailAtEndOfDownload) {
//     matrix::ExpectCaseHolds(m, {"download"}, matrix::Injection::FailAtEnd);
//   }

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/core/event.hpp"
#include "internal/core/operation.hpp"
#include "internal/state/store.hpp"
#include "internal/testkit/matrix/hoststate.hpp"
#include "internal/testkit/ops/servicemanager.hpp"

namespace hovrel::testkit::matrix {

enum class Injection {
  FailAtStart,    // the stage returns the injected error at once; its work does not run
  FailAtEnd,      // the work runs, then the stage returns the injected error instead of its result
  CancelAtStart,  // the operation's context is cancelled before the work runs
  CancelAtEnd,    // the work runs, then the context is cancelled before the stage ends
};
inline constexpr Injection kInjections[] = {Injection::FailAtStart, Injection::FailAtEnd, Injection::CancelAtStart,
                                            Injection::CancelAtEnd};
std::string Describe(Injection inj);

// A stage as the operation ran it: its name, and which stage of that name
// (the first is 1), since a name may come round again.
struct StageRef {
  std::string Name;
  int Occurrence = 1;
  friend auto operator<=>(const StageRef&, const StageRef&) = default;
};
std::string Describe(const StageRef& s);

// One fresh host and the operation to run on it. The kit makes a new one for
// every run and throws it away afterwards.
class Fixture {
 public:
  virtual ~Fixture() = default;
  // Runs the operation to its last event under ctx, on a Core built with
  // Core::New(deps, host, hook).
  virtual std::vector<core::Event> Run(const base::Context& ctx, std::shared_ptr<core::StageHook> hook) = 0;
  // Every entry below it is compared.
  virtual std::filesystem::path Root() const = 0;
  // Whose lock must be free after the run. The kit takes and frees it once
  // before the first capture, so the lock file is part of every state.
  virtual std::shared_ptr<state::Store> Store() const = 0;
  // The service manager the Core was given, when the operation uses one.
  virtual const FakeServiceManager* Units() const { return nullptr; }
  // Services the Core reaches otherwise (a mock systemd behind the real
  // back end), as they stand now: compared as the fake's units are.
  virtual std::map<std::string, UnitState> OtherServices(const Normaliser&) const { return {}; }
  // SQLite databases below Root, compared row by row.
  virtual std::vector<std::filesystem::path> Databases() const { return {}; }
  // Values no event may show.
  virtual std::vector<std::string> Secrets() const { return {}; }
  // What a database cell's text reads as. A value stored differently from
  // run to run although it means the same (encrypted afresh, under a random
  // nonce, with the same key) reads as what it means; by default a cell
  // reads as stored.
  virtual std::string ReadCell(std::string text) const { return text; }
  // Plants a fault by the name a matrix lists in Planted, before the run.
  virtual void PlantFault(const std::string& fault);
};

// Where an operation keeps what it did although it fails: a run that fails
// once stage After has ended (whichever stage the injection was in: a
// cancel may surface later) leaves exactly what Leaves says, worked out from
// the state before the run and the state a successful run leaves; the test
// states it.
struct PointOfNoReturn {
  StageRef After;
  std::function<HostState(const HostState& before, const HostState& success)> Leaves;
  // Stage After keeps its own work even when it then fails (a directory it
  // made before a later step of it failed): a failure injected at its end is
  // past the point too.
  bool Within = false;
};

// The usual Leaves: the state before the run, with the entries a successful
// run has where keeps says so, whichever of them the failed run got to.
using LeavesFn = std::function<HostState(const HostState& before, const HostState& success)>;
LeavesFn KeepsAsSuccess(std::function<bool(const std::string& path)> keeps);
// The same for these exact paths, each of which a successful run leaves.
LeavesFn KeepsAsSuccess(std::vector<std::string> paths);
// path is dir itself or lies below it.
bool Under(std::string_view path, std::string_view dir);

// A fault the fixture plants inside a stage's own work (a proof that finds a
// difference, a peer that refuses), where no injection at a stage's ends
// reaches the undo it sets off. The run must end in Failed and leave the
// host as a failure at the start of that stage would.
struct PlantedFault {
  std::string Name;  // handed to Fixture::PlantFault
  StageRef Stage;    // where it strikes
};

// A case the matrix is known to break, with why it is not fixed here. The
// kit checks that it still breaks, so that the entry goes once it is fixed.
struct KnownFault {
  StageRef Stage;
  Injection Inj;
  std::string Why;
};

struct Matrix {
  std::string Operation;  // names the operation in every message
  std::function<std::unique_ptr<Fixture>()> Make;
  std::vector<Volatile> Volatiles;
  std::optional<PointOfNoReturn> NoReturn;
  // Points later in the run than NoReturn, each keeping more, in the order
  // the run passes them: a failed run is held to the last one it passed.
  std::vector<PointOfNoReturn> LaterNoReturns;
  // For an operation that undoes nothing from the start of this stage on
  // (its Part keeps whatever it did: a registration must not cost a second
  // single-use token): a run failing there leaves the host as the run
  // without injection had it where the failure struck, at the start or the
  // end of a stage, never inside one. A cancel may strike at any stage
  // boundary from the injection on that the run reached.
  std::optional<StageRef> UndoesNothingFrom;
  // Stages whose failure the operation reports as a warning and then goes
  // on to Done, by name, each with what such a run leaves: the state of a
  // successful run, changed as the function says (failed at its end, the
  // stage has done its work, so the successful run's state is taken too).
  std::map<std::string, std::function<void(HostState&)>> WarningStages;
  std::vector<KnownFault> Known;
  // The operation ends in its own verdict on the host it leaves, as the
  // doctor's fix mode ends in its re-scan: a stage's failure shows in a
  // warning, not in the final event, and a run ends in Done exactly when it
  // leaves the host as a successful run does. A cancelled run may also end
  // in Failed on a state it may leave, since the verdict's own probes see
  // the cancel.
  bool EndsInVerdict = false;
  // Stages a cancel does not stop, each with why: a run cancelled there may
  // still end in Done, on the host a successful run leaves.
  std::map<StageRef, std::string> Uncancellable;
  // Paths below the root (as normalised) that may be renamed into place
  // without a sync before or after, each with why.
  std::map<std::string, std::string> NotDurable;
  std::vector<PlantedFault> Planted;
};

struct StageSeen {
  StageRef Stage;
  bool Fallible = true;  // false: the stage cannot fail, only the cancels apply
};

struct Report {
  std::vector<StageSeen> Stages;  // as the run without injection went through them
  int Cases = 0;                  // injected runs made
  std::vector<std::string> Failures;
};

// The whole matrix.
Report RunMatrix(const Matrix& m);
// One case, after the run without injection it is measured against.
std::vector<std::string> RunCase(const Matrix& m, const StageRef& stage, Injection inj);
// One planted fault, the same way.
std::vector<std::string> RunPlanted(const Matrix& m, const PlantedFault& fault);

// The same, each failure added to the running test.
void ExpectHolds(const Matrix& m);
void ExpectCaseHolds(const Matrix& m, const StageRef& stage, Injection inj);

}  // namespace hovrel::testkit::matrix
