#pragma once
// A stand-in for systemd's D-Bus manager, served on a private bus from a
// thread of its own, so the systemd back end can be driven over a real bus.
//
// It owns "org.freedesktop.systemd1" and serves
// - /org/freedesktop/systemd1, interface org.freedesktop.systemd1.Manager:
//   StartUnit, StopUnit, RestartUnit (returning a job path and later emitting
//   JobRemoved(id, job, unit, result)), Subscribe, Unsubscribe, Reload,
//   EnableUnitFiles, ListUnitsByNames, ListUnitFilesByPatterns, GetUnit,
//   LoadUnit, ResetFailedUnit;
// - /org/freedesktop/systemd1/unit/<escaped name>, org.freedesktop.DBus
//   .Properties Get/GetAll for org.freedesktop.systemd1.Unit (Id,
//   Description, LoadState, ActiveState, SubState, UnitFileState,
//   FragmentPath) and org.freedesktop.systemd1.Service (whatever the test
//   scripted).
// Units are scripted per name; a unit nobody scripted does not exist (its jobs
// and property reads fail the way systemd's do for a missing unit). Every call
// is recorded.
//
// All public members are safe to call from any thread.

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hovrel::testkit {

// A property value served over the bus: its D-Bus signature and how to append
// it to a message.
struct MockProperty {
  std::string signature;
  std::function<int(sd_bus_message*)> append;

  static MockProperty String(std::string v);
  static MockProperty Bool(bool v);
  static MockProperty I32(int32_t v);
  static MockProperty U32(uint32_t v);
  static MockProperty I64(int64_t v);
  static MockProperty U64(uint64_t v);
  static MockProperty Double(double v);
  static MockProperty Strings(std::vector<std::string> v);

  struct ExecCommand {
    std::string path;
    std::vector<std::string> argv;
    bool ignoreFailure = false;
  };
  // ExecStart and friends, "a(sasbttttuii)"; the run-time fields
  // (timestamps, pid, exit code and status) are zero.
  static MockProperty Exec(std::vector<ExecCommand> commands);
};

struct MockUnit {
  std::string description;
  std::string loadState = "loaded";
  std::string activeState = "inactive";
  std::string subState = "dead";
  // Empty: the unit has no unit file and ListUnitFilesByPatterns leaves it out.
  std::string unitFileState;
  // Where ListUnitFilesByPatterns says the file is; empty means
  // "/etc/systemd/system/<name>".
  std::string unitFilePath;
  // The result its jobs end with: "done", "failed", "canceled", ...; empty
  // means the job never ends (until FinishJobs).
  std::string jobResult = "done";
  // False: ListUnitsByNames returns no status for it at all.
  bool listed = true;
  std::map<std::string, MockProperty> serviceProperties;
};

// One method call as received. Each D-Bus argument becomes one string: lists
// joined with ",", booleans as "true"/"false". Properties calls are recorded
// as "Get" {unit, interface, property} and "GetAll" {unit, interface}.
struct MockCall {
  std::string method;
  std::vector<std::string> args;
};

class MockSystemd {
 public:
  // Connects to the bus at address, takes the name and starts serving.
  // Throws std::runtime_error when any of that fails.
  explicit MockSystemd(const std::string& busAddress);
  ~MockSystemd();
  MockSystemd(const MockSystemd&) = delete;
  MockSystemd& operator=(const MockSystemd&) = delete;

  void SetUnit(const std::string& name, MockUnit unit);
  // Changes a unit in place (creating it when missing).
  void UpdateUnit(const std::string& name, const std::function<void(MockUnit&)>& change);
  // A copy of the unit; a default MockUnit when it does not exist.
  MockUnit Unit(const std::string& name) const;

  // Decides every job instead of MockUnit::jobResult: called on the mock's
  // thread with the method ("StartUnit", "StopUnit", "RestartUnit") and the
  // unit, returns the result ("" = never ends). It may call UpdateUnit. With a
  // handler installed the mock leaves the unit's states to the handler;
  // without one a "done" start or restart makes the unit active/running, a
  // "done" stop inactive/dead, and a "failed" job failed/failed.
  using JobHandler = std::function<std::string(const std::string& method, const std::string& unit)>;
  void SetJobHandler(JobHandler handler);

  // Decides what ResetFailedUnit does to a unit the mock knows: called on the
  // mock's thread; it may call UpdateUnit. Without one a "failed" unit turns
  // inactive/dead. A unit the mock does not know fails as on systemd ("Unit
  // X not loaded.").
  using ResetFailedHandler = std::function<void(const std::string& unit)>;
  void SetResetFailedHandler(ResetFailedHandler handler);

  // Runs on the mock's thread when a Reload comes in, before its reply (a
  // scripted failure of Reload skips it), so a client that reads a property
  // right after its reload sees what the reload did. It may call UpdateUnit.
  using ReloadHandler = std::function<void()>;
  void SetReloadHandler(ReloadHandler handler);

  // Ends every job of the unit that is still running, with result.
  void FinishJobs(const std::string& unit, const std::string& result);
  // Paths of the jobs that have not ended yet.
  std::vector<std::string> PendingJobs() const;

  // The method (Manager method, "Get" or "GetAll") answers with the D-Bus
  // error org.freedesktop.DBus.Error.Failed and this message from now on.
  void FailMethod(const std::string& method, const std::string& message);
  // Asked at every call (under the mock's lock, so it must not call back
  // into the mock): a message fails the call as FailMethod would, nullopt
  // lets it through. FailMethod's scripted failures come first.
  using FailureHook = std::function<std::optional<std::string>(const std::string& method)>;
  void SetFailureHook(FailureHook hook);
  // Emits JobRemoved before the reply that names the job, as a fast systemd
  // may appear to.
  void SetSignalBeforeReply(bool on);

  std::vector<MockCall> Calls() const;
  // Blocks until at least `count` calls of method have been handled (their
  // replies sent, their jobs registered), or the timeout passes; returns
  // whether they were.
  bool WaitForCall(const std::string& method, size_t count = 1,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace hovrel::testkit
