#pragma once
// The one service manager the tests share. It knows only the units a test
// declares: a call about any other unit fails the test and returns an error
// naming it, so that a path that stops or starts the wrong unit cannot pass.
// Each declared unit keeps its own state (unit file, active, enabled,
// drop-ins, properties); every change is logged as "<Call> <unit>" and every
// read as "<Query> <unit>", and any of them can be told to fail.
//
// The capabilities the product finds with dynamic_cast are chosen per test:
// FakeSystemd offers all four, as the D-Bus back end does; FakeOpenRC none.

#include <gtest/gtest.h>

#include <cerrno>
#include <concepts>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/service/service.hpp"

namespace hovrel::testkit {

// One declared unit as the fake keeps it.
struct FakeUnit {
  std::optional<std::string> File;             // the unit file's text; none: not installed
  bool Active = false;
  bool Enabled = false;
  std::map<std::string, std::string> DropIns;  // by drop-in name, without ".conf"
  service::Properties Properties;              // what the bus answers; any other property is unknown
  std::optional<base::Error> ReadError;        // reading the unit fails with this, not with "missing"
  // What a restart starts dies at once, until the unit hits its start limit;
  // that refuses every start until the failed state is reset.
  bool CrashLoop = false;
  bool StartLimitHit = false;
  // The unit's process: run when a start or restart brings the unit up (an
  // error leaves it down), halted when it goes down.
  std::function<base::Status()> OnStart;
  std::function<void()> OnStop;
};

class FakeServiceManager : public service::Manager {
 public:
  FakeServiceManager(const FakeServiceManager&) = delete;
  FakeServiceManager& operator=(const FakeServiceManager&) = delete;

  // Changes, in order: "Stop gitea.service", "DeployDropIn gitea.service
  // 50-operator", "DaemonReload", "EnableLinger gitea-runner". A user-scope
  // call ends in " --user".
  std::vector<std::string> calls;
  // Reads, in order: "IsActive gitea.service", "ReadUnit gitea.service",
  // "ServiceProperty gitea.service AmbientCapabilities".
  std::vector<std::string> queries;
  // What fails, as "<Call>" (for every unit) or as logged ("<Call> <unit>"):
  // a change with "systemd: <Call> <unit>: job failed", a read with
  // "systemd: <Call> <unit>: no bus".
  std::set<std::string> failing;
  std::vector<std::string> lingering;  // accounts given lingering, in order
  // Runs at each logged change, before it succeeds or fails: a test changes
  // the host there, as a concurrent actor or a unit's own hook would.
  std::function<void(const std::string& call)> onCall;
  // Runs at each start, stop or restart job with the context it was given.
  std::function<void(const std::string& call, const base::Context& ctx)> onJob;

  // Tells the fake that the unit exists as a name the host knows (installed
  // or not); the same unit again is the same record.
  FakeUnit& Declare(const std::string& unit) { return units_[unit]; }
  // The declared unit; asking for another fails the test.
  FakeUnit& Unit(const std::string& unit) {
    auto it = units_.find(unit);
    if (it == units_.end()) {
      ADD_FAILURE() << "the test reads unit " << unit << ", which it never declared";
      return Declare(unit);
    }
    return it->second;
  }
  const std::map<std::string, FakeUnit>& Units() const { return units_; }
  // The installed unit files by name, and the running units: what a test
  // compares before and after.
  std::map<std::string, std::string> UnitFiles() const {
    std::map<std::string, std::string> out;
    for (const auto& [name, u] : units_) {
      if (u.File) out[name] = *u.File;
    }
    return out;
  }
  std::set<std::string> ActiveUnits() const {
    std::set<std::string> out;
    for (const auto& [name, u] : units_) {
      if (u.Active) out.insert(name);
    }
    return out;
  }

  base::Status DaemonReload(const base::Context&, service::Scope scope) override {
    return change(withScope("DaemonReload", scope));
  }
  base::Status DeployUnit(const std::string& name, std::string_view content, service::Scope scope) override {
    auto u = changeOf("DeployUnit", name, scope);
    if (!u) return base::Fail(u.error());
    (*u)->File = std::string(content);
    return base::Ok();
  }
  base::Status RemoveUnit(const std::string& name, service::Scope scope) override {
    auto u = changeOf("RemoveUnit", name, scope);
    if (!u) return base::Fail(u.error());
    (*u)->File.reset();
    return base::Ok();
  }
  base::Status Enable(const base::Context&, const std::string& unit) override {
    auto u = changeOf("Enable", unit);
    if (!u) return base::Fail(u.error());
    (*u)->Enabled = true;
    return base::Ok();
  }
  base::Result<bool> IsActive(const base::Context&, const std::string& unit) override {
    auto u = queryOf("IsActive", unit);
    if (!u) return base::Fail(u.error());
    return (*u)->Active;
  }
  base::Result<bool> IsEnabled(const base::Context&, const std::string& unit) override {
    auto u = queryOf("IsEnabled", unit);
    if (!u) return base::Fail(u.error());
    return (*u)->Enabled;
  }
  base::Status Start(const base::Context& ctx, const std::string& unit) override {
    auto u = jobOf(ctx, "Start", unit);
    if (!u) return base::Fail(u.error());
    if ((*u)->Active) return base::Ok();
    return bringUp(unit, **u);
  }
  base::Status Restart(const base::Context& ctx, const std::string& unit) override {
    auto u = jobOf(ctx, "Restart", unit);
    if (!u) return base::Fail(u.error());
    bringDown(**u);
    if ((*u)->CrashLoop) {
      // systemd reports the restart done; the process then dies until the
      // start limit stops it.
      (*u)->StartLimitHit = true;
      return base::Ok();
    }
    return bringUp(unit, **u);
  }
  base::Status Stop(const base::Context& ctx, const std::string& unit) override {
    auto u = jobOf(ctx, "Stop", unit);
    if (!u) return base::Fail(u.error());
    bringDown(**u);
    return base::Ok();
  }

  // What the capability mixins below forward to.
  base::Result<std::string> readUnit(const std::string& name, service::Scope scope) {
    auto u = queryOf("ReadUnit", name, scope);
    if (!u) return base::Fail(u.error());
    if ((*u)->ReadError) return base::Fail(*(*u)->ReadError);
    if (!(*u)->File) {
      return base::Failf("systemd: reading unit {}: {}", name,
                         base::Error::FromErrno(ENOENT, "open", "/etc/systemd/system/" + name));
    }
    return *(*u)->File;
  }
  base::Result<service::Properties> serviceProperties(const std::string& unit) {
    auto u = queryOf("ServiceProperties", unit);
    if (!u) return base::Fail(u.error());
    return (*u)->Properties;
  }
  base::Result<service::PropertyValue> serviceProperty(const std::string& unit, const std::string& property) {
    auto u = queryOf("ServiceProperty", unit, service::Scope::System, property);
    if (!u) return base::Fail(u.error());
    auto it = (*u)->Properties.find(property);
    if (it == (*u)->Properties.end()) return base::Failf("systemd: reading {} {}: no such property", unit, property);
    return it->second;
  }
  base::Status deployDropIn(const std::string& unit, const std::string& dropIn, std::string_view content,
                            service::Scope scope) {
    auto u = changeOf("DeployDropIn", unit, scope, dropIn);
    if (!u) return base::Fail(u.error());
    (*u)->DropIns[dropIn] = std::string(content);
    return base::Ok();
  }
  base::Status removeDropIn(const std::string& unit, const std::string& dropIn, service::Scope scope) {
    auto u = changeOf("RemoveDropIn", unit, scope, dropIn);
    if (!u) return base::Fail(u.error());
    (*u)->DropIns.erase(dropIn);
    return base::Ok();
  }
  base::Result<std::string> readDropIn(const std::string& unit, const std::string& dropIn, service::Scope scope) {
    auto u = queryOf("ReadDropIn", unit, scope, dropIn);
    if (!u) return base::Fail(u.error());
    auto it = (*u)->DropIns.find(dropIn);
    if (it == (*u)->DropIns.end()) {
      return base::Failf("systemd: reading drop-in {} for {}: {}", dropIn, unit,
                         base::Error::FromErrno(ENOENT, "open",
                                                "/etc/systemd/system/" + unit + ".d/" + dropIn + ".conf"));
    }
    return it->second;
  }
  base::Status enableLinger(const std::string& account) {
    if (auto s = change("EnableLinger " + account); !s) return s;
    lingering.push_back(account);
    return base::Ok();
  }
  base::Status resetFailed(const std::string& unit) {
    auto u = changeOf("ResetFailed", unit);
    if (!u) return base::Fail(u.error());
    (*u)->StartLimitHit = false;
    return base::Ok();
  }

 protected:
  FakeServiceManager() = default;

 private:
  static std::string withScope(std::string entry, service::Scope scope) {
    return scope == service::Scope::User ? entry + " --user" : entry;
  }
  static std::string entryOf(std::string_view call, const std::string& unit, service::Scope scope,
                             std::string_view detail) {
    std::string entry = std::string(call) + " " + unit;
    if (!detail.empty()) entry += " " + std::string(detail);
    return withScope(std::move(entry), scope);
  }
  bool fails(const std::string& entry) const {
    std::string call = entry.substr(0, entry.find(' '));
    std::string callUnit = entry.substr(0, entry.find(' ', call.size() + 1));
    return failing.contains(call) || failing.contains(callUnit) || failing.contains(entry);
  }
  static std::string failureSubject(const std::string& entry) {
    // "<Call> <unit>", without a drop-in or property name after it.
    return entry.substr(0, entry.find(' ', entry.find(' ') + 1));
  }

  base::Status change(const std::string& entry) {
    calls.push_back(entry);
    if (onCall) onCall(entry);
    if (fails(entry)) return base::Failf("systemd: {}: job failed", failureSubject(entry));
    return base::Ok();
  }
  base::Result<FakeUnit*> declared(const std::string& entry, const std::string& unit) {
    auto it = units_.find(unit);
    if (it != units_.end()) return &it->second;
    ADD_FAILURE() << "service manager: " << entry << ": the test declared no unit " << unit;
    return base::Failf("fake service manager: unit {} was never declared", unit);
  }
  base::Result<FakeUnit*> changeOf(std::string_view call, const std::string& unit,
                                   service::Scope scope = service::Scope::System,
                                   std::string_view detail = "") {
    std::string entry = entryOf(call, unit, scope, detail);
    auto u = declared(entry, unit);
    if (!u) {
      calls.push_back(entry);
      return u;
    }
    if (auto s = change(entry); !s) return base::Fail(s.error());
    return u;
  }
  base::Result<FakeUnit*> queryOf(std::string_view call, const std::string& unit,
                                  service::Scope scope = service::Scope::System,
                                  std::string_view detail = "") {
    std::string entry = entryOf(call, unit, scope, detail);
    queries.push_back(entry);
    auto u = declared(entry, unit);
    if (!u) return u;
    if (fails(entry)) return base::Failf("systemd: {}: no bus", failureSubject(entry));
    return u;
  }
  // A start, stop or restart: a job, which a cancelled caller does not get.
  base::Result<FakeUnit*> jobOf(const base::Context& ctx, std::string_view call, const std::string& unit) {
    if (onJob) onJob(std::string(call) + " " + unit, ctx);
    auto u = changeOf(call, unit);
    if (!u) return u;
    if (auto e = ctx.Err()) return base::Failf("systemd: {} {}: {}", call, unit, *e);
    return u;
  }

  base::Status bringUp(const std::string& unit, FakeUnit& u) {
    if (u.StartLimitHit) return base::Failf("systemd: start {}: job result \"failed\"", unit);
    if (!u.File) return base::Failf("systemd: Unit {} not found.", unit);
    if (u.OnStart) {
      if (auto s = u.OnStart(); !s) return s;
    }
    u.Active = true;
    return base::Ok();
  }
  static void bringDown(FakeUnit& u) {
    u.Active = false;
    if (u.OnStop) u.OnStop();
  }

  std::map<std::string, FakeUnit> units_;
};

// The optional capabilities, each forwarding to the manager it is part of.
namespace fakecap {

class Inspection : public service::UnitInspector {
 public:
  explicit Inspection(FakeServiceManager& m) : m_(m) {}
  base::Result<std::string> ReadUnit(const std::string& name, service::Scope scope) override {
    return m_.readUnit(name, scope);
  }
  base::Result<service::Properties> ServiceProperties(const base::Context&, const std::string& unit) override {
    return m_.serviceProperties(unit);
  }
  base::Result<service::PropertyValue> ServiceProperty(const base::Context&, const std::string& unit,
                                                       const std::string& property) override {
    return m_.serviceProperty(unit, property);
  }

 private:
  FakeServiceManager& m_;
};

class DropIns : public service::DropInCapable {
 public:
  explicit DropIns(FakeServiceManager& m) : m_(m) {}
  base::Status DeployDropIn(const std::string& unit, const std::string& dropIn, std::string_view content,
                            service::Scope scope) override {
    return m_.deployDropIn(unit, dropIn, content, scope);
  }
  base::Status RemoveDropIn(const std::string& unit, const std::string& dropIn, service::Scope scope) override {
    return m_.removeDropIn(unit, dropIn, scope);
  }
  base::Result<std::string> ReadDropIn(const std::string& unit, const std::string& dropIn,
                                       service::Scope scope) override {
    return m_.readDropIn(unit, dropIn, scope);
  }

 private:
  FakeServiceManager& m_;
};

class Linger : public service::LingerCapable {
 public:
  explicit Linger(FakeServiceManager& m) : m_(m) {}
  base::Status EnableLinger(const base::Context&, const std::string& user) override {
    return m_.enableLinger(user);
  }

 private:
  FakeServiceManager& m_;
};

class ResetFailed : public service::ResetFailedCapable {
 public:
  explicit ResetFailed(FakeServiceManager& m) : m_(m) {}
  base::Status ResetFailedUnit(const base::Context&, const std::string& unit) override {
    return m_.resetFailed(unit);
  }

 private:
  FakeServiceManager& m_;
};

}  // namespace fakecap

// A service manager with the given capabilities, knowing the named units:
// FakeServiceManagerWith<fakecap::Inspection>("gitea.service").
template <class... Capabilities>
class FakeServiceManagerWith final : public FakeServiceManager, public Capabilities... {
 public:
  template <std::convertible_to<std::string>... Names>
  explicit FakeServiceManagerWith(Names&&... units)
      : FakeServiceManager(), Capabilities(static_cast<FakeServiceManager&>(*this))... {
    (Declare(std::string(std::forward<Names>(units))), ...);
  }
};

// systemd: every capability, as the D-Bus back end has.
using FakeSystemd =
    FakeServiceManagerWith<fakecap::Inspection, fakecap::DropIns, fakecap::Linger, fakecap::ResetFailed>;
// OpenRC: the port alone.
using FakeOpenRC = FakeServiceManagerWith<>;

}  // namespace hovrel::testkit
