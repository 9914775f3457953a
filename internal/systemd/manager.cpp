/*
 * Turns service operations into manager method calls on a bus connection, or into reads, writes
 * and unlinks under a unit directory. A bus operation connects, builds a message, appends
 * arguments, sends it through Call and decodes the reply; callManager does the middle steps for
 * calls on the manager object. Start, Stop and Restart share runJob, where signal callbacks fill a
 * JobWatch while WaitOn processes traffic and tests it. File operations resolve the scope's
 * directory first, then validate names, and only then touch the disk. The options are the sole
 * state kept between calls.
 */
#include "internal/systemd/manager.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include "internal/base/atomicfile.hpp"
#include "internal/base/gotext.hpp"
#include "internal/base/process.hpp"
#include "internal/service/unitname.hpp"
#include "internal/systemd/unitfile.hpp"

namespace hovrel::systemd {

namespace fs = std::filesystem;

namespace {

constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerIface = "org.freedesktop.systemd1.Manager";
// Passed as an argument to the property calls, to say whose properties are wanted; the interface
// those calls go to is kPropertiesIface.
constexpr const char* kServiceIface = "org.freedesktop.systemd1.Service";
constexpr const char* kPropertiesIface = "org.freedesktop.DBus.Properties";
// No trailing slash: sd_bus_path_encode puts the separator in itself.
constexpr const char* kUnitPathPrefix = "/org/freedesktop/systemd1/unit";

// Names are joined into the unit directory: nothing that could leave it
// ("/", "..") gets as far as a file operation.
base::Status checkUnitName(const std::string& name) {
  if (auto st = service::ValidateUnitName(name); !st) return base::Failf("systemd: {}", st.error());
  return base::Ok();
}

// Takes the bare name; DeployDropIn, RemoveDropIn and ReadDropIn add ".conf" after this check.
base::Status checkDropInName(const std::string& name) {
  if (auto st = service::ValidateDropInName(name); !st) {
    return base::Failf("systemd: {}", st.error());
  }
  return base::Ok();
}

// The last element of a path, as Go's filepath.Base finds it.
std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // "/etc/systemd/system/gitea.service" gives "gitea.service", a path without a slash comes back
  // whole, and "/" stays "/". The result is a view into the argument, so it must not outlive the
  // string behind it.
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

// The object path systemd serves a unit at ("gitea.service" ->
// ".../unit/gitea_2eservice"); systemd loads the unit on first access.
base::Result<std::string> unitObjectPath(const std::string& unit) {
  char* path = nullptr;
  // On success sd-bus allocates the encoded path and leaves it to the caller to free, so it is
  // copied into a std::string first.
  int r = sd_bus_path_encode(kUnitPathPrefix, unit.c_str(), &path);
  if (r < 0) return base::Fail(BusErrno(r));
  std::string out(path);
  std::free(path);
  return out;
}

// Appends an "as"; a negative errno on failure, as sd-bus reports it.
int appendStrings(sd_bus_message* m, const std::vector<std::string>& items) {
  int r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "s");
  // The loop stops at the first failed append and keeps that errno in r for the return below. An
  // empty list appends nothing, yet the container is still opened and closed, which gives a valid
  // empty array; IsEnabled depends on that.
  for (size_t i = 0; r >= 0 && i < items.size(); ++i) {
    r = sd_bus_message_append_basic(m, SD_BUS_TYPE_STRING, items[i].c_str());
  }
  return r < 0 ? r : sd_bus_message_close_container(m);
}

// JobRemoved results seen on the connection, by job path. Signals can arrive
// before the reply that names our job, so every one is kept until the wait
// knows which to look for.
struct JobWatch {
  // Keyed by job object path, the one thing the method reply and the signal have in common.
  std::map<std::string, std::string> results;
  // Set when the bus refuses the match. No JobRemoved would be delivered then, so the wait has to
  // end on this as well.
  std::optional<base::Error> matchError;
};

// Runs while the connection is being processed. The strings read here belong to the message, so
// the map takes copies. Returning 0 lets sd-bus go on dispatching; a signal that does not parse is
// skipped the same way instead of failing the connection.
int onJobRemoved(sd_bus_message* m, void* userdata, sd_bus_error*) {
  uint32_t id = 0;
  const char* job = nullptr;
  const char* unit = nullptr;
  const char* result = nullptr;
  if (sd_bus_message_read(m, "uoss", &id, &job, &unit, &result) < 0) return 0;
  static_cast<JobWatch*>(userdata)->results.emplace(job, result);
  return 0;
}

// Gets the bus's answer to the match request, which arrives after sd_bus_match_signal_async has
// returned. There is no caller to hand an error to by then, so it is left in the JobWatch for
// runJob to find.
int onMatchInstalled(sd_bus_message* m, void* userdata, sd_bus_error*) {
  if (const sd_bus_error* e = sd_bus_message_get_error(m)) {
    static_cast<JobWatch*>(userdata)->matchError =
        base::Error(e->message != nullptr ? e->message : "adding the JobRemoved match failed");
  }
  return 0;
}

// A manager method call with its arguments appended by fill.
base::Result<MessagePtr> callManager(const base::Context& ctx, sd_bus* bus, const char* member,
                                     const std::function<int(sd_bus_message*)>& fill) {
  auto call = NewCall(bus, kManagerPath, kManagerIface, member);
  if (!call) return base::Fail(call.error());
  // Calls without arguments, such as Subscribe and Reload, pass nullptr, which makes an empty
  // function that must not be invoked.
  if (fill) {
    // A fill that fails stops the call before it is sent, so systemd does not see a half-built
    // message. Errors leave here without context; the calling operation adds its own verb and
    // unit.
    if (int r = fill(call->get()); r < 0) return base::Fail(BusErrno(r));
  }
  return Call(ctx, bus, call->get());
}

}  // namespace

std::string DefaultUserUnitDir() {
  std::string dir;
  // A variable set to the empty string counts as unset, here and for HOME.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') {
    // A relative value ends the search instead of falling back to HOME: "cfg" with HOME=/home/u
    // gives "", which unitDir later reports as a missing directory.
    if (xdg[0] != '/') return "";
    dir = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    dir = std::string(home) + "/.config";
  } else {
    return "";
  }
  // Normalised by text alone, without looking at the disk: "/home/u/../v/.config" becomes
  // "/home/v/.config/systemd/user", whether or not symbolic links are involved.
  return (fs::path(dir) / "systemd" / "user").lexically_normal().string();
}

DbusManager::DbusManager(ManagerOptions opts) : opts_(std::move(opts)) {}

std::unique_ptr<DbusManager> NewManager(ManagerOptions opts) {
  return std::make_unique<DbusManager>(std::move(opts));
}

base::Result<std::string> DbusManager::unitDir(service::Scope scope) const {
  const std::string& dir = scope == service::Scope::User ? opts_.userUnitDir : opts_.systemUnitDir;
  // An empty directory has to stop here: a unit name joined to it would be a path relative to the
  // working directory.
  if (dir.empty()) return base::Failf("systemd: no unit directory for the requested scope");
  return dir;
}

// The error is already complete, so callers pass it on without naming their verb or unit. The
// connection belongs to the caller and closes when its BusPtr goes out of scope.
base::Result<BusPtr> DbusManager::connect(service::Scope scope) const {
  auto bus = opts_.openBus(scope);
  if (!bus) return base::Failf("systemd: connecting: {}", bus.error());
  return bus;
}

// --- jobs -----------------------------------------------------------------

base::Status DbusManager::runJob(const base::Context& ctx, const char* verb, const char* method,
                                 const std::string& unit) {
  // Jobs go to the system bus only. The verb is just wording for errors, while method is the D-Bus
  // member called: "restart" goes with "RestartUnit".
  auto bus = connect(service::Scope::System);
  if (!bus) return base::Fail(bus.error());
  auto fail = [&](const base::Error& cause) {
    return base::Failf("systemd: {} {}: {}", verb, unit, cause);
  };

  // The match and Subscribe go out before the job is queued, and the bus
  // handles one connection's messages in order, so the job's removal cannot
  // slip past us however fast systemd finishes it.
  JobWatch watch;
  sd_bus_slot* rawSlot = nullptr;
  // Only queues the match request, so r tells of local failures alone; a refusal by the bus comes
  // later through onMatchInstalled.
  int r = sd_bus_match_signal_async(bus->get(), &rawSlot, "org.freedesktop.systemd1", kManagerPath,
                                    kManagerIface, "JobRemoved", onJobRemoved, onMatchInstalled,
                                    &watch);
  if (r < 0) return fail(BusErrno(r));
  // Owning the slot from here on removes the match on each return below. It is declared after
  // watch and bus, so it is destroyed before them, and no callback can write to a JobWatch that is
  // gone.
  SlotPtr match(rawSlot);
  // systemd sends its job signals only while some client is subscribed; without this the wait
  // could go on until ctx ends. The subscription goes away with the connection.
  if (auto sub = callManager(ctx, bus->get(), "Subscribe", nullptr); !sub) return fail(sub.error());

  // In "replace" mode the new job takes the place of a conflicting one already queued, where other
  // modes might refuse the request.
  auto reply = callManager(ctx, bus->get(), method, [&](sd_bus_message* m) {
    return sd_bus_message_append(m, "ss", unit.c_str(), "replace");
  });
  if (!reply) return fail(reply.error());
  const char* jobPath = nullptr;
  // The reply says only that the job was queued, and under which path. How it went comes with the
  // JobRemoved signal for that same path.
  if ((r = sd_bus_message_read(reply->get(), "o", &jobPath)) < 0) return fail(BusErrno(r));
  std::string job = jobPath;

  // Cancellation abandons only the wait: the job goes on in systemd.
  auto waited = WaitOn(ctx, bus->get(),
                       [&] { return watch.matchError.has_value() || watch.results.contains(job); });
  if (!waited) return fail(waited.error());
  // A result that did arrive outranks a match error, so the job's real outcome is reported when
  // both are present.
  if (watch.matchError && !watch.results.contains(job)) return fail(*watch.matchError);
  // The wait and the check above leave only the case where the job is in the map, so operator[]
  // finds it and adds no empty entry.
  const std::string& result = watch.results[job];
  // "done" is the one success. Results such as "failed", "canceled" or "dependency" become an
  // error that quotes the word.
  if (result != "done") {
    return base::Failf("systemd: {} {}: job result {}", verb, unit, base::Quote(result));
  }
  return base::Ok();
}

base::Status DbusManager::Start(const base::Context& ctx, const std::string& unit) {
  return runJob(ctx, "start", "StartUnit", unit);
}

base::Status DbusManager::Stop(const base::Context& ctx, const std::string& unit) {
  return runJob(ctx, "stop", "StopUnit", unit);
}

// RestartUnit also starts a unit that is not running, so callers need not check its state first.
base::Status DbusManager::Restart(const base::Context& ctx, const std::string& unit) {
  return runJob(ctx, "restart", "RestartUnit", unit);
}

// --- manager queries ------------------------------------------------------

base::Status DbusManager::Enable(const base::Context& ctx, const std::string& unit) {
  auto bus = connect(service::Scope::System);
  if (!bus) return base::Fail(bus.error());
  // systemd's answer (install info, the list of changes) is of no use here.
  auto reply = callManager(ctx, bus->get(), "EnableUnitFiles", [&](sd_bus_message* m) {
    int r = appendStrings(m, {unit});
    // The two flags are runtime and force. With runtime off, enablement is stored persistently and
    // survives a reboot; with force on, links that point elsewhere are replaced. sd-bus reads a
    // "b" argument as an int, which is what plain 0 and 1 are.
    return r < 0 ? r : sd_bus_message_append(m, "bb", 0, 1);
  });
  if (!reply) return base::Failf("systemd: enabling {}: {}", unit, reply.error());
  return base::Ok();
}

base::Result<bool> DbusManager::IsActive(const base::Context& ctx, const std::string& unit) {
  auto bus = connect(service::Scope::System);
  if (!bus) return base::Fail(bus.error());
  auto reply = callManager(ctx, bus->get(), "ListUnitsByNames",
                           [&](sd_bus_message* m) { return appendStrings(m, {unit}); });
  if (!reply) return base::Failf("systemd: querying {}: {}", unit, reply.error());

  sd_bus_message* m = reply->get();
  int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "(ssssssouso)");
  if (r < 0) return base::Failf("systemd: querying {}: {}", unit, BusErrno(r));
  // These pointers lead into the reply message and are valid only while reply lives.
  const char *name, *description, *load, *active, *sub, *following, *path, *jobType, *jobPath;
  uint32_t jobId = 0;
  r = sd_bus_message_read(m, "(ssssssouso)", &name, &description, &load, &active, &sub, &following,
                          &path, &jobId, &jobType, &jobPath);
  if (r < 0) return base::Failf("systemd: querying {}: {}", unit, BusErrno(r));
  // A read at the end of the array returns 0, not a negative errno. An empty list therefore gets
  // an error of its own, and is not taken for an inactive unit.
  if (r == 0) return base::Failf("systemd: querying {}: no unit status returned", unit);
  // Only the exact state counts: "activating" and "reloading" give false. The string_view makes
  // this a comparison of text, not of pointers.
  return std::string_view(active) == "active";
}

base::Result<bool> DbusManager::IsEnabled(const base::Context& ctx, const std::string& unit) {
  auto bus = connect(service::Scope::System);
  if (!bus) return base::Fail(bus.error());
  auto reply = callManager(ctx, bus->get(), "ListUnitFilesByPatterns", [&](sd_bus_message* m) {
    // The first array filters by unit file state, and an empty one lets any state through. The
    // second holds the name patterns.
    int r = appendStrings(m, {});
    return r < 0 ? r : appendStrings(m, {unit});
  });
  if (!reply) return base::Failf("systemd: querying enablement of {}: {}", unit, reply.error());

  sd_bus_message* m = reply->get();
  int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "(ss)");
  // A failure to enter the array skips the loop and is reported after it; inside, 0 marks the end
  // of the list and a negative value an error.
  while (r >= 0) {
    const char* path = nullptr;
    const char* state = nullptr;
    r = sd_bus_message_read(m, "(ss)", &path, &state);
    if (r <= 0) break;
    // Entries carry full paths, so only the last element is compared.
    // "/etc/systemd/system/gitea.service.bak" does not match "gitea.service". The first entry that
    // does match decides.
    if (baseName(path) == unit) {
      std::string_view s = state;
      // States such as "static", "masked" and "disabled" count as not enabled.
      return s == "enabled" || s == "enabled-runtime";
    }
  }
  if (r < 0) return base::Failf("systemd: querying enablement of {}: {}", unit, BusErrno(r));
  // A unit without a unit file in the list is simply not enabled, not an error.
  return false;
}

base::Status DbusManager::ResetFailedUnit(const base::Context& ctx, const std::string& unit) {
  auto bus = connect(service::Scope::System);
  if (!bus) return base::Fail(bus.error());
  auto reply = callManager(ctx, bus->get(), "ResetFailedUnit", [&](sd_bus_message* m) {
    return sd_bus_message_append(m, "s", unit.c_str());
  });
  if (!reply) return base::Failf("systemd: reset-failed {}: {}", unit, reply.error());
  return base::Ok();
}

base::Status DbusManager::DaemonReload(const base::Context& ctx, service::Scope scope) {
  // Any value other than User is turned into System before it reaches the opener, which therefore
  // sees one of these two only.
  auto bus = connect(scope == service::Scope::User ? service::Scope::User : service::Scope::System);
  if (!bus) return base::Fail(bus.error());
  // systemd replies once the reload is over, so waiting for the reply is enough and no signal is
  // needed as it is for jobs.
  if (auto reply = callManager(ctx, bus->get(), "Reload", nullptr); !reply) {
    return base::Failf("systemd: daemon-reload: {}", reply.error());
  }
  return base::Ok();
}

// --- properties -----------------------------------------------------------

base::Result<service::PropertyValue> DbusManager::ServiceProperty(const base::Context& ctx,
                                                                  const std::string& unit,
                                                                  const std::string& property) {
  auto fail = [&](const base::Error& cause) {
    return base::Failf("systemd: reading {} property {}: {}", unit, property, cause);
  };
  auto bus = connect(service::Scope::System);
  if (!bus) return base::Fail(bus.error());
  auto path = unitObjectPath(unit);
  if (!path) return fail(path.error());
  // Addressed to the unit's own object, not the manager's, which is why callManager does not serve
  // here.
  auto call = NewCall(bus->get(), path->c_str(), kPropertiesIface, "Get");
  if (!call) return fail(call.error());
  if (int r = sd_bus_message_append(call->get(), "ss", kServiceIface, property.c_str()); r < 0) {
    return fail(BusErrno(r));
  }
  auto reply = Call(ctx, bus->get(), call->get());
  if (!reply) return fail(reply.error());
  // Get answers with a single variant, and ReadValue returns what is inside it with its bus type
  // kept.
  auto value = ReadValue(reply->get());
  if (!value) return fail(value.error());
  return value;
}

base::Result<service::Properties> DbusManager::ServiceProperties(const base::Context& ctx,
                                                                 const std::string& unit) {
  auto fail = [&](const base::Error& cause) {
    return base::Failf("systemd: reading {} service properties: {}", unit, cause);
  };
  auto bus = connect(service::Scope::System);
  if (!bus) return base::Fail(bus.error());
  auto path = unitObjectPath(unit);
  if (!path) return fail(path.error());
  auto call = NewCall(bus->get(), path->c_str(), kPropertiesIface, "GetAll");
  if (!call) return fail(call.error());
  // Limited to the Service interface, so properties of the general Unit interface, such as
  // ActiveState, are not in the result.
  if (int r = sd_bus_message_append(call->get(), "s", kServiceIface); r < 0) {
    return fail(BusErrno(r));
  }
  auto reply = Call(ctx, bus->get(), call->get());
  if (!reply) return fail(reply.error());

  sd_bus_message* m = reply->get();
  service::Properties props;
  int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sv}");
  // Entering returns a positive value for an entry, 0 at the end of the array and a negative errno
  // on failure. The r >= 0 test comes first so that a failed exit from the previous entry is kept,
  // not overwritten.
  while (r >= 0 && (r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv")) > 0) {
    const char* name = nullptr;
    if ((r = sd_bus_message_read_basic(m, SD_BUS_TYPE_STRING, &name)) < 0) break;
    auto value = ReadValue(m);
    // One unreadable value fails the whole call, so a caller does not get a map with entries
    // silently left out.
    if (!value) return fail(value.error());
    props.insert_or_assign(name, std::move(*value));
    // The entry has to be left before the next can be entered, since the read position is still
    // inside it.
    r = sd_bus_message_exit_container(m);
  }
  if (r < 0) return fail(BusErrno(r));
  return props;
}

// --- linger ---------------------------------------------------------------

base::Status DbusManager::EnableLinger(const base::Context& ctx, const std::string& user) {
  if (user.empty()) return base::Failf("systemd: EnableLinger: empty user name");
  base::RunResult out = opts_.runCommand(ctx, "loginctl", {"enable-linger", user});
  if (out.status) return base::Ok();
  // loginctl's own words are added when there are some. Output of blanks and newlines trims to
  // nothing and is left out, so the error does not end in a bare ": ".
  std::string text = base::TrimSpace(out.output.out);
  if (text.empty()) {
    return base::Failf("systemd: loginctl enable-linger {}: {}", user, out.status.error());
  }
  return base::Failf("systemd: loginctl enable-linger {}: {}: {}", user, out.status.error(), text);
}

// --- unit files -----------------------------------------------------------

base::Status DbusManager::DeployUnit(const std::string& name, std::string_view content,
                                     service::Scope scope) {
  auto dir = unitDir(scope);
  if (!dir) return base::Fail(dir.error());
  // Checked before the name is joined to the directory. The name includes its suffix, as in
  // "gitea.service"; nothing is added to it.
  if (auto s = checkUnitName(name); !s) return s;
  return AtomicWriteUnitFile(*dir, name, content);
}

base::Status DbusManager::RemoveUnit(const std::string& name, service::Scope scope) {
  auto dir = unitDir(scope);
  if (!dir) return base::Fail(dir.error());
  if (auto s = checkUnitName(name); !s) return s;
  fs::path path = fs::path(*dir) / name;
  // A file that is already gone counts as removed, so the call can be repeated without harm.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Failf("systemd: removing {}: {}", path.string(),
                       base::Error::FromErrno(errno, "remove", path.string()));
  }
  return base::Ok();
}

base::Result<std::string> DbusManager::ReadUnit(const std::string& name, service::Scope scope) {
  auto dir = unitDir(scope);
  if (!dir) return base::Fail(dir.error());
  if (auto s = checkUnitName(name); !s) return base::Fail(s.error());
  auto content = base::ReadFile(fs::path(*dir) / name);
  // Nothing is forgiven here as ENOENT is in RemoveUnit: a failed read is an error.
  if (!content) return base::Failf("systemd: reading unit {}: {}", name, content.error());
  return content;
}

base::Status DbusManager::DeployDropIn(const std::string& unit, const std::string& dropIn,
                                       std::string_view content, service::Scope scope) {
  auto dir = unitDir(scope);
  if (!dir) return base::Fail(dir.error());
  if (auto s = checkUnitName(unit); !s) return s;
  if (auto s = checkDropInName(dropIn); !s) return s;
  // Unit "gitea.service" with drop-in "limits" is written to "gitea.service.d/limits.conf" under
  // the unit directory. Both names become part of the path, hence the two checks above.
  return AtomicWriteUnitFile(fs::path(*dir) / (unit + ".d"), dropIn + ".conf", content);
}

base::Status DbusManager::RemoveDropIn(const std::string& unit, const std::string& dropIn,
                                       service::Scope scope) {
  auto dir = unitDir(scope);
  if (!dir) return base::Fail(dir.error());
  if (auto s = checkUnitName(unit); !s) return s;
  if (auto s = checkDropInName(dropIn); !s) return s;
  fs::path dropInDir = fs::path(*dir) / (unit + ".d");
  fs::path path = dropInDir / (dropIn + ".conf");
  // A missing file does not end the call, so an empty directory left over from before still
  // reaches the rmdir below.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Failf("systemd: removing drop-in {} for {}: {}", dropIn, unit,
                       base::Error::FromErrno(errno, "remove", path.string()));
  }
  // Goes only when empty: other drop-ins (the operator's, say) keep it alive,
  // and that failure is expected, not an error.
  ::rmdir(dropInDir.c_str());
  return base::Ok();
}

base::Result<std::string> DbusManager::ReadDropIn(const std::string& unit, const std::string& dropIn,
                                                 service::Scope scope) {
  auto dir = unitDir(scope);
  if (!dir) return base::Fail(dir.error());
  if (auto s = checkUnitName(unit); !s) return base::Fail(s.error());
  if (auto s = checkDropInName(dropIn); !s) return base::Fail(s.error());
  // Builds the same path as DeployDropIn and RemoveDropIn; a change to the layout has to be made
  // in the three together.
  auto content = base::ReadFile(fs::path(*dir) / (unit + ".d") / (dropIn + ".conf"));
  if (!content) {
    return base::Failf("systemd: reading drop-in {} for {}: {}", dropIn, unit, content.error());
  }
  return content;
}

}  // namespace hovrel::systemd
