#pragma once
// The one service manager the tests share. It knows only the units a test
// declares: a call about any other unit fails the test and returns an error
// naming it, so that a path that stops or starts the wrong unit cannot pass.
// Each declared unit keeps its own state (unit file, active, enabled,
// drop-ins, properties); every change is logged as "<Call> <unit>" and every
// read as "<Query> <unit>", and any of them can be told to fail.
//
// It also keeps what each unit runs, as systemd would: a start or restart
// records digests of the unit text systemd has loaded, of the executable and
// of the config file it names, and the unit runs those bytes until it stops
// or restarts; a file put back in the meantime is not what it runs, and a
// start of an active unit changes nothing. A changed unit file or drop-in is
// loaded only by a daemon-reload of its scope; until then a start runs the
// text loaded before, and the unit counts as not reloaded unless its text is
// that one again.
//
// The capabilities the product finds with dynamic_cast are chosen per test:
// FakeSystemd offers all four, as the D-Bus back end does; FakeOpenRC none.

#include <gtest/gtest.h>

#include <cerrno>
#include <concepts>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/service/service.hpp"

namespace hovrel::testkit {

// What a started unit runs: the unit text systemd had loaded, and the bytes
// of each file its process took at the start (none for a file that was not
// there). Kept whole, so that a comparison can first make a temporary root
// read alike.
struct RunFile {
  std::string Path;
  std::optional<std::string> Bytes;
  friend bool operator==(const RunFile&, const RunFile&) = default;
};
struct UnitRuns {
  std::string Unit;
  RunFile Executable;
  RunFile Config;
  std::vector<RunFile> Reads;  // the other files its process reads at start
  friend bool operator==(const UnitRuns&, const UnitRuns&) = default;
};

// systemd's ExecStart property for one command, as the bus delivers it:
// (path, argv, ignore-failure, four timestamps, pid, code, status).
inline service::PropertyValue ExecStartProperty(std::string path, std::vector<std::string> argv) {
  service::PropertyArray args;
  for (auto& a : argv) args.push_back({std::move(a)});
  service::PropertyStruct entry{{{std::move(path)}, {std::move(args)}, {false}, {uint64_t{0}}, {uint64_t{0}},
                                 {uint64_t{0}}, {uint64_t{0}}, {uint32_t{0}}, {int32_t{0}}, {int32_t{0}}}};
  return {service::PropertyArray{{std::move(entry)}}};
}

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
  // What the process runs and reads where the unit text names none (an
  // OpenRC script, a test's bare unit): ExecStart's first word and the word
  // after "--config" win over these.
  std::string Executable;
  std::string Config;
  // Files the process also reads as it starts (a SECRET_KEY_URI key file).
  std::vector<std::string> Reads;
  // Set by a start or restart, cleared by a stop; an active unit the test
  // brought up by hand runs what is on disk when the fake first looks.
  std::optional<UnitRuns> Runs;
  // The unit text (file and drop-ins) systemd loaded, while a change of
  // PendingReload's scope waits for a daemon-reload.
  std::optional<std::string> Loaded;
  std::optional<service::Scope> PendingReload;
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

  // What the unit runs now; none while it is down.
  std::optional<UnitRuns> RunsOf(const std::string& unit) const {
    auto it = units_.find(unit);
    if (it == units_.end() || !it->second.Active) return std::nullopt;
    FakeUnit& u = const_cast<FakeUnit&>(it->second);
    if (!u.Runs) u.Runs = runsNow(u);
    return u.Runs;
  }
  // Whether the unit text systemd has loaded is the one on disk: a change
  // put back before any reload leaves nothing to reload.
  bool Reloaded(const std::string& unit) const {
    auto it = units_.find(unit);
    if (it == units_.end() || !it->second.PendingReload) return true;
    return it->second.Loaded && *it->second.Loaded == UnitText(it->second);
  }
  // The unit's text as systemd sees it: the file, then each drop-in.
  static std::string UnitText(const FakeUnit& u) {
    std::string out = u.File.value_or("");
    for (const auto& [name, text] : u.DropIns) out += "\n# drop-in " + name + "\n" + text;
    return out;
  }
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

  base::Status DaemonReload(const base::Context& ctx, service::Scope scope) override {
    const std::string entry = withScope("DaemonReload", scope);
    if (auto s = change(entry); !s) return s;
    if (auto e = ctx.Err()) return base::Failf("systemd: {}: {}", entry, *e);
    for (auto& [_, u] : units_) {
      if (u.PendingReload == scope) {
        u.PendingReload.reset();
        u.Loaded.reset();
      }
    }
    return base::Ok();
  }
  base::Status DeployUnit(const std::string& name, std::string_view content, service::Scope scope) override {
    auto u = changeOf("DeployUnit", name, scope);
    if (!u) return base::Fail(u.error());
    unitChanging(**u, scope);
    (*u)->File = std::string(content);
    return base::Ok();
  }
  base::Status RemoveUnit(const std::string& name, service::Scope scope) override {
    auto u = changeOf("RemoveUnit", name, scope);
    if (!u) return base::Fail(u.error());
    unitChanging(**u, scope);
    (*u)->File.reset();
    return base::Ok();
  }
  base::Status Enable(const base::Context& ctx, const std::string& unit) override {
    auto u = jobOf(ctx, "Enable", unit);
    if (!u) return base::Fail(u.error());
    (*u)->Enabled = true;
    return base::Ok();
  }
  base::Result<bool> IsActive(const base::Context& ctx, const std::string& unit) override {
    auto u = queryOf("IsActive", unit, ctx);
    if (!u) return base::Fail(u.error());
    return (*u)->Active;
  }
  base::Result<bool> IsEnabled(const base::Context& ctx, const std::string& unit) override {
    auto u = queryOf("IsEnabled", unit, ctx);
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
  base::Result<service::Properties> serviceProperties(const base::Context& ctx, const std::string& unit) {
    auto u = queryOf("ServiceProperties", unit, ctx);
    if (!u) return base::Fail(u.error());
    return (*u)->Properties;
  }
  base::Result<service::PropertyValue> serviceProperty(const base::Context& ctx, const std::string& unit,
                                                       const std::string& property) {
    auto u = queryOf("ServiceProperty", unit, ctx, service::Scope::System, property);
    if (!u) return base::Fail(u.error());
    auto it = (*u)->Properties.find(property);
    if (it == (*u)->Properties.end()) return base::Failf("systemd: reading {} {}: no such property", unit, property);
    return it->second;
  }
  base::Status deployDropIn(const std::string& unit, const std::string& dropIn, std::string_view content,
                            service::Scope scope) {
    auto u = changeOf("DeployDropIn", unit, scope, dropIn);
    if (!u) return base::Fail(u.error());
    unitChanging(**u, scope);
    (*u)->DropIns[dropIn] = std::string(content);
    return base::Ok();
  }
  base::Status removeDropIn(const std::string& unit, const std::string& dropIn, service::Scope scope) {
    auto u = changeOf("RemoveDropIn", unit, scope, dropIn);
    if (!u) return base::Fail(u.error());
    unitChanging(**u, scope);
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
  base::Status enableLinger(const base::Context& ctx, const std::string& account) {
    if (auto s = change("EnableLinger " + account); !s) return s;
    if (auto e = ctx.Err()) return base::Failf("systemd: EnableLinger {}: {}", account, *e);
    lingering.push_back(account);
    return base::Ok();
  }
  base::Status resetFailed(const base::Context& ctx, const std::string& unit) {
    auto u = jobOf(ctx, "ResetFailed", unit);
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
  // A read over the bus, which a cancelled caller does not get either.
  base::Result<FakeUnit*> queryOf(std::string_view call, const std::string& unit, const base::Context& ctx,
                                  service::Scope scope = service::Scope::System,
                                  std::string_view detail = "") {
    auto u = queryOf(call, unit, scope, detail);
    if (!u) return u;
    if (auto e = ctx.Err()) return base::Failf("systemd: {} {}: {}", call, unit, *e);
    return u;
  }
  // A start, stop, restart, enable or reset: a call over the bus, which a
  // cancelled caller does not get.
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
    u.Runs = runsNow(u);
    return base::Ok();
  }
  static void bringDown(FakeUnit& u) {
    u.Active = false;
    u.Runs.reset();
    if (u.OnStop) u.OnStop();
  }

  // The first change since the last reload keeps the text systemd loaded.
  static void unitChanging(FakeUnit& u, service::Scope scope) {
    if (!u.PendingReload) u.Loaded = UnitText(u);
    u.PendingReload = scope;
  }
  static RunFile fileOf(const std::string& path) {
    RunFile f{.Path = path};
    if (path.empty()) return f;
    std::ifstream in(path, std::ios::binary);
    if (in) f.Bytes = std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return f;
  }
  // The words of the last "<key>=" line of text, as a unit or an OpenRC
  // script writes them (quotes dropped, a leading "-@+!:" of ExecStart too).
  static std::vector<std::string> wordsOf(const std::string& text, std::string_view key) {
    std::vector<std::string> words;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with(key)) continue;
      std::istringstream in(line.substr(key.size()));
      std::vector<std::string> now;
      for (std::string w; in >> w;) {
        std::erase(w, '"');
        now.push_back(w);
      }
      if (!now.empty()) words = std::move(now);
    }
    if (!words.empty()) {
      std::string& first = words.front();
      first.erase(0, first.find_first_not_of("-@+!:"));
    }
    return words;
  }
  static UnitRuns runsNow(const FakeUnit& u) {
    const std::string text = u.PendingReload && u.Loaded ? *u.Loaded : UnitText(u);
    std::vector<std::string> exec = wordsOf(text, "ExecStart=");
    if (exec.empty()) exec = wordsOf(text, "command=");
    std::vector<std::string> args = exec;
    for (const std::string& w : wordsOf(text, "command_args=")) args.push_back(w);
    std::string executable = exec.empty() ? u.Executable : exec.front();
    std::string config = u.Config;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "--config" || args[i] == "-c") config = args[i + 1];
    }
    UnitRuns r{.Unit = text, .Executable = fileOf(executable), .Config = fileOf(config)};
    for (const std::string& f : u.Reads) r.Reads.push_back(fileOf(f));
    return r;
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
  base::Result<service::Properties> ServiceProperties(const base::Context& ctx, const std::string& unit) override {
    return m_.serviceProperties(ctx, unit);
  }
  base::Result<service::PropertyValue> ServiceProperty(const base::Context& ctx, const std::string& unit,
                                                       const std::string& property) override {
    return m_.serviceProperty(ctx, unit, property);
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
  base::Status EnableLinger(const base::Context& ctx, const std::string& user) override {
    return m_.enableLinger(ctx, user);
  }

 private:
  FakeServiceManager& m_;
};

class ResetFailed : public service::ResetFailedCapable {
 public:
  explicit ResetFailed(FakeServiceManager& m) : m_(m) {}
  base::Status ResetFailedUnit(const base::Context& ctx, const std::string& unit) override {
    return m_.resetFailed(ctx, unit);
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
