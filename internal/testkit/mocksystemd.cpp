/*
 * Stands in for systemd's manager on a D-Bus bus, answering unit calls from a table of scripted
 * units and recording the calls it handles so a test can check them. One thread runs the sd-bus
 * connection: it dispatches incoming messages to the handlers, then runs tasks posted by test
 * threads. The test-facing methods don't touch the connection; they change or read state behind
 * one mutex, and the handlers read that state under the same mutex. Job calls either end at once
 * or stay pending until a test finishes them, and both ways lead to a JobRemoved signal.
 */
#include "internal/testkit/mocksystemd.hpp"

#include <fmt/format.h>
#include <fnmatch.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace hovrel::testkit {

namespace {

constexpr const char* kName = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerIface = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitIface = "org.freedesktop.systemd1.Unit";
constexpr const char* kServiceIface = "org.freedesktop.systemd1.Service";
constexpr const char* kPropertiesIface = "org.freedesktop.DBus.Properties";
constexpr const char* kUnitPrefix = "/org/freedesktop/systemd1/unit";
constexpr const char* kNoSuchUnit = "org.freedesktop.systemd1.NoSuchUnit";

// Escapes the unit name into a single path element, so "web.service" becomes
// ".../unit/web_2eservice". onUnitObject decodes the same form, so both must use the same prefix.
// If encoding fails, the bare prefix is returned.
std::string unitPath(const std::string& unit) {
  char* p = nullptr;
  if (sd_bus_path_encode(kUnitPrefix, unit.c_str(), &p) < 0) return kUnitPrefix;
  std::string out(p);
  std::free(p);
  return out;
}

// The error code sticks: after a failed append the loop stops and the container is left open. An
// empty vector still writes a valid empty array.
int appendStrv(sd_bus_message* m, const std::vector<std::string>& items) {
  int r = sd_bus_message_open_container(m, 'a', "s");
  for (size_t i = 0; r >= 0 && i < items.size(); ++i) {
    r = sd_bus_message_append_basic(m, 's', items[i].c_str());
  }
  return r < 0 ? r : sd_bus_message_close_container(m);
}

// Appends to out without clearing it. The strings and the array holding them are separate
// allocations owned by the caller, so both are freed here; strv may stay null for an empty array.
int readStrv(sd_bus_message* m, std::vector<std::string>& out) {
  char** strv = nullptr;
  int r = sd_bus_message_read_strv(m, &strv);
  if (r < 0) return r;
  for (char** s = strv; s != nullptr && *s != nullptr; ++s) {
    out.emplace_back(*s);
    std::free(*s);
  }
  std::free(strv);
  return r;
}

// Flattens a list argument into one recorded string: {"a", "b"} becomes "a,b", and an empty list
// becomes "".
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out;
}

// Takes either sign, because sd-bus returns negative errno values while errno itself is positive:
// -2 and 2 give the same message.
[[noreturn]] void fail(std::string_view what, int r) {
  throw std::runtime_error(
      fmt::format("testkit: mock systemd: {}: {}", what, std::strerror(r < 0 ? -r : r)));
}

}  // namespace

// --- properties ---------------------------------------------------------------

MockProperty MockProperty::String(std::string v) {
  // The value is captured by copy, so a property can be appended again and again, long after the
  // caller's string is gone.
  return {"s", [v](sd_bus_message* m) { return sd_bus_message_append_basic(m, 's', v.c_str()); }};
}
MockProperty MockProperty::Bool(bool v) {
  return {"b", [v](sd_bus_message* m) {
            // sd-bus reads a 'b' value through an int pointer, so the one-byte bool has to be
            // widened before its address is passed.
            int b = v;
            return sd_bus_message_append_basic(m, 'b', &b);
          }};
}
MockProperty MockProperty::I32(int32_t v) {
  return {"i", [v](sd_bus_message* m) { return sd_bus_message_append_basic(m, 'i', &v); }};
}
MockProperty MockProperty::U32(uint32_t v) {
  return {"u", [v](sd_bus_message* m) { return sd_bus_message_append_basic(m, 'u', &v); }};
}
MockProperty MockProperty::I64(int64_t v) {
  return {"x", [v](sd_bus_message* m) { return sd_bus_message_append_basic(m, 'x', &v); }};
}
MockProperty MockProperty::U64(uint64_t v) {
  return {"t", [v](sd_bus_message* m) { return sd_bus_message_append_basic(m, 't', &v); }};
}
MockProperty MockProperty::Double(double v) {
  return {"d", [v](sd_bus_message* m) { return sd_bus_message_append_basic(m, 'd', &v); }};
}
MockProperty MockProperty::Strings(std::vector<std::string> v) {
  return {"as", [v](sd_bus_message* m) { return appendStrv(m, v); }};
}
MockProperty MockProperty::Exec(std::vector<ExecCommand> commands) {
  // Each command is written as a struct whose times, pid and exit fields are zero, as for a
  // command that has not run. Once r is negative the remaining steps are skipped and the first
  // error is returned.
  return {"a(sasbttttuii)", [commands](sd_bus_message* m) {
            int r = sd_bus_message_open_container(m, 'a', "(sasbttttuii)");
            for (const auto& c : commands) {
              if (r >= 0) r = sd_bus_message_open_container(m, 'r', "sasbttttuii");
              if (r >= 0) r = sd_bus_message_append_basic(m, 's', c.path.c_str());
              if (r >= 0) r = appendStrv(m, c.argv);
              if (r >= 0) {
                // sd_bus_message_append takes varargs and reads each one at the width its
                // signature letter implies, so the zeros need their explicit types; a plain 0
                // would be passed as an int where 't' reads 64 bits.
                r = sd_bus_message_append(m, "bttttuii", static_cast<int>(c.ignoreFailure),
                                          uint64_t{0}, uint64_t{0}, uint64_t{0}, uint64_t{0},
                                          uint32_t{0}, int32_t{0}, int32_t{0});
              }
              if (r >= 0) r = sd_bus_message_close_container(m);
            }
            return r < 0 ? r : sd_bus_message_close_container(m);
          }};
}

// --- the service ----------------------------------------------------------------

struct MockSystemd::Impl {
  // What finish needs to end a job later, copied out of the request because the message is gone by
  // then. The method is kept since the final unit state depends on it.
  struct Job {
    uint32_t id;
    std::string path;
    std::string unit;
    std::string method;
  };

  // Once the thread runs, the bus is used only on it. The constructor uses the connection before
  // starting the thread and the destructor after joining it, so no lock covers these fields.
  sd_bus* bus = nullptr;
  sd_bus_slot* managerSlot = nullptr;
  sd_bus_slot* unitSlot = nullptr;
  int wakeFd = -1;
  std::atomic<bool> stopping{false};
  std::thread thread;

  // Guards the units, handlers, failure scripts, recorded calls, jobs and posted tasks below. It
  // is not recursive, so code that already holds it must not call find, post, finish or Commit.
  mutable std::mutex mu;
  mutable std::condition_variable called;
  std::map<std::string, MockUnit> units;
  JobHandler handler;
  ResetFailedHandler resetFailed;
  ReloadHandler reload;
  std::map<std::string, std::string> failures;
  MockSystemd::FailureHook failureHook;
  bool signalBeforeReply = false;
  std::vector<MockCall> calls;
  // Starts at 1, since ListUnitsByNames replies with job id 0 to mean that a unit has no job.
  uint32_t nextJob = 1;
  std::map<std::string, Job> pending;  // by job path
  std::vector<std::function<void()>> posted;

  // A call being handled. Handlers commit it once its effects are in place
  // (a pending job, say) and right before replying, so a test that saw the
  // call also sees its effects, and a client that got the reply finds the
  // call recorded. Error replies are sent after the handler returns; those
  // calls commit on destruction.
  struct CallRecord {
    Impl* s;
    MockCall call;
    std::optional<std::string> failure;  // the scripted error, if any
    bool committed = false;
    // Decides up front whether the call is to fail. A message set with FailMethod wins over the
    // hook, which is then not consulted. The hook runs with mu held, so it must not call back into
    // the mock's locking methods.
    CallRecord(Impl* impl, std::string method, std::vector<std::string> args)
        : s(impl), call{std::move(method), std::move(args)} {
      std::lock_guard g(s->mu);
      if (auto it = s->failures.find(call.method); it != s->failures.end()) {
        failure = it->second;
      } else if (s->failureHook) {
        failure = s->failureHook(call.method);
      }
    }
    void Commit() {
      if (committed) return;
      committed = true;
      std::lock_guard g(s->mu);
      s->calls.push_back(call);
      s->called.notify_all();
    }
    // Takes mu, so a handler must declare its record outside any scope that holds the lock. On an
    // early error return the inner lock_guard is then released before this runs.
    ~CallRecord() { Commit(); }
    CallRecord(const CallRecord&) = delete;
    CallRecord& operator=(const CallRecord&) = delete;
  };

  // Returns a copy, so callers can build a reply from it without holding the lock while a test
  // changes the unit.
  std::optional<MockUnit> find(const std::string& name) const {
    std::lock_guard g(mu);
    if (auto it = units.find(name); it != units.end()) return it->second;
    return std::nullopt;
  }

  void post(std::function<void()> task) {
    {
      std::lock_guard g(mu);
      posted.push_back(std::move(task));
    }
    // Waking comes after the push. A task that misses the loop's current swap leaves the eventfd
    // readable, so the next poll returns at once instead of sleeping on it.
    wake();
  }

  void wake() const {
    uint64_t one = 1;
    // The eventfd adds up its writes, so several wakes before a read collapse into one; that is
    // enough because the loop takes all posted tasks together.
    [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
  }

  // On the mock's thread: the job is over.
  void finish(const Job& job, const std::string& result) {
    {
      // Takes mu itself, so callers must have released it. Without a job handler the result moves
      // the unit: "done" gives inactive/dead for StopUnit and active/running for StartUnit or
      // RestartUnit, "failed" gives failed/failed, and other results change nothing. With a
      // handler set, the unit's state is left to the test.
      std::lock_guard g(mu);
      if (!handler) {
        MockUnit& u = units[job.unit];
        if (result == "done" && job.method == "StopUnit") {
          u.activeState = "inactive";
          u.subState = "dead";
        } else if (result == "done") {
          u.activeState = "active";
          u.subState = "running";
        } else if (result == "failed") {
          u.activeState = "failed";
          u.subState = "failed";
        }
      }
    }
    // Sent after the state change, so a client that queries the unit on receiving the signal reads
    // the new state.
    sd_bus_emit_signal(bus, kManagerPath, kManagerIface, "JobRemoved", "uoss", job.id,
                       job.path.c_str(), job.unit.c_str(), result.c_str());
  }

  void loop() {
    while (!stopping.load()) {
      int r;
      // sd_bus_process handles at most one step per call, so it is repeated until it reports no
      // more work. Messages already read into sd-bus's own queue would not make the socket
      // readable again.
      while ((r = sd_bus_process(bus, nullptr)) > 0) {
      }
      if (r < 0) return;  // the bus went away: nothing left to serve
      std::vector<std::function<void()>> tasks;
      {
        std::lock_guard g(mu);
        // Tasks are swapped out and run unlocked because they take mu themselves, as the one
        // posted by FinishJobs does.
        tasks.swap(posted);
      }
      for (auto& t : tasks) t();

      // sd-bus gives its deadline as absolute CLOCK_MONOTONIC microseconds, while poll wants
      // relative milliseconds. The result is rounded up so poll doesn't return just short of the
      // deadline and spin: 1500 µs left gives (1500 + 999) / 1000 = 2 ms. With no deadline the
      // timeout stays -1 and poll waits for an event.
      uint64_t until = UINT64_MAX;
      int timeout = -1;
      if (sd_bus_get_timeout(bus, &until) >= 0 && until != UINT64_MAX) {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        uint64_t now = static_cast<uint64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
        timeout = until <= now ? 0 : static_cast<int>((until - now + 999) / 1000);
      }
      // Asked for after the tasks have run, so that output they queued but could not send yet is
      // included as POLLOUT.
      int events = sd_bus_get_events(bus);
      if (events < 0) return;
      pollfd fds[2] = {
          {.fd = sd_bus_get_fd(bus), .events = static_cast<short>(events), .revents = 0},
          {.fd = wakeFd, .events = POLLIN, .revents = 0}};
      if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return;
      if (fds[1].revents & POLLIN) {
        uint64_t n;
        // Reading resets the counter to zero; otherwise the descriptor would stay readable and
        // poll would return at once on each pass.
        [[maybe_unused]] ssize_t got = ::read(wakeFd, &n, sizeof n);
      }
    }
  }
};

namespace {

using Impl = MockSystemd::Impl;

int replyFailed(sd_bus_error* err, const std::string& message) {
  return sd_bus_error_set(err, SD_BUS_ERROR_FAILED, message.c_str());
}

// Serves StartUnit, StopUnit and RestartUnit, told apart by the member name. With a job result of
// "done", the first call gets the path .../job/1, then the reply, then the unit change and
// JobRemoved. An empty result parks the job for FinishJobs. An unknown unit fails before a job id
// is used up.
int onJob(sd_bus_message* m, void* userdata, sd_bus_error* err) {
  auto* s = static_cast<Impl*>(userdata);
  const char* unit = nullptr;
  const char* mode = nullptr;
  int r = sd_bus_message_read(m, "ss", &unit, &mode);
  if (r < 0) return r;
  std::string method = sd_bus_message_get_member(m);
  Impl::CallRecord rec(s, method, {unit, mode});
  if (rec.failure) return replyFailed(err, *rec.failure);

  std::string result;
  Impl::Job job;
  MockSystemd::JobHandler handler;
  bool signalFirst = false;
  {
    std::lock_guard g(s->mu);
    auto it = s->units.find(unit);
    if (it == s->units.end()) {
      return sd_bus_error_setf(err, kNoSuchUnit, "Unit %s not found.", unit);
    }
    result = it->second.jobResult;
    handler = s->handler;
    signalFirst = s->signalBeforeReply;
    job.id = s->nextJob++;
  }
  job.path = fmt::format("{}/job/{}", kManagerPath, job.id);
  job.unit = unit;
  job.method = method;
  // Called without the lock: the handler may script the unit itself.
  if (handler) result = handler(method, unit);

  if (result.empty()) {
    std::lock_guard g(s->mu);
    // Stored before Commit, so a test woken by WaitForCall can call FinishJobs straight away and
    // find the job.
    s->pending.emplace(job.path, job);
  } else if (signalFirst) {
    // Lets a test exercise a client that receives JobRemoved before it has learnt the job's path
    // from the reply.
    s->finish(job, result);
  }
  rec.Commit();
  r = sd_bus_reply_method_return(m, "o", job.path.c_str());
  if (r < 0) return r;
  if (!result.empty() && !signalFirst) s->finish(job, result);
  return 1;
}

// Subscribe and Unsubscribe are only recorded; JobRemoved is emitted whether or not a client
// subscribed. Reload also runs the test's handler, before the reply goes out.
int onNoArgs(sd_bus_message* m, void* userdata, sd_bus_error* err) {
  auto* s = static_cast<Impl*>(userdata);
  Impl::CallRecord rec(s, sd_bus_message_get_member(m), {});
  if (rec.failure) return replyFailed(err, *rec.failure);
  if (rec.call.method == "Reload") {
    MockSystemd::ReloadHandler handler;
    {
      std::lock_guard g(s->mu);
      handler = s->reload;
    }
    // Called without the lock: the handler may script units itself.
    if (handler) handler();
  }
  rec.Commit();
  return sd_bus_reply_method_return(m, "");
}

int onEnableUnitFiles(sd_bus_message* m, void* userdata, sd_bus_error* err) {
  auto* s = static_cast<Impl*>(userdata);
  std::vector<std::string> files;
  int runtime = 0, force = 0;
  int r = readStrv(m, files);
  if (r >= 0) r = sd_bus_message_read(m, "bb", &runtime, &force);
  if (r < 0) return r;
  Impl::CallRecord rec(s, "EnableUnitFiles",
                       {join(files), runtime ? "true" : "false", force ? "true" : "false"});
  if (rec.failure) return replyFailed(err, *rec.failure);
  {
    std::lock_guard g(s->mu);
    // All names are checked before any unit changes, so one unknown file fails the call and leaves
    // the others as they were.
    for (const auto& f : files) {
      if (!s->units.contains(f)) {
        return sd_bus_error_setf(err, kNoSuchUnit, "Unit file %s does not exist.", f.c_str());
      }
    }
    for (const auto& f : files) s->units[f].unitFileState = "enabled";
  }
  sd_bus_message* reply = nullptr;
  if ((r = sd_bus_message_new_method_return(m, &reply)) < 0) return r;
  r = sd_bus_message_append(reply, "b", 0);
  if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(sss)");
  // One link is reported per requested file, even for one that was already enabled. The runtime
  // and force flags are recorded but don't affect the reply.
  for (size_t i = 0; r >= 0 && i < files.size(); ++i) {
    std::string link = "/etc/systemd/system/multi-user.target.wants/" + files[i];
    std::string target = "/etc/systemd/system/" + files[i];
    r = sd_bus_message_append(reply, "(sss)", "symlink", link.c_str(), target.c_str());
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  rec.Commit();
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r < 0 ? r : 1;
}

int onListUnitsByNames(sd_bus_message* m, void* userdata, sd_bus_error* err) {
  auto* s = static_cast<Impl*>(userdata);
  std::vector<std::string> names;
  int r = readStrv(m, names);
  if (r < 0) return r;
  Impl::CallRecord rec(s, "ListUnitsByNames", {join(names)});
  if (rec.failure) return replyFailed(err, *rec.failure);

  sd_bus_message* reply = nullptr;
  if ((r = sd_bus_message_new_method_return(m, &reply)) < 0) return r;
  r = sd_bus_message_open_container(reply, 'a', "(ssssssouso)");
  // Rows follow the order of the request, and a repeated name gives a repeated row. A unit with
  // listed unset is left out, while an unknown name still gets a "not-found" row.
  for (size_t i = 0; r >= 0 && i < names.size(); ++i) {
    const std::string& name = names[i];
    MockUnit u;
    if (auto found = s->find(name)) {
      if (!found->listed) continue;
      u = *found;
    } else {
      // What systemd answers for a name it cannot load.
      u.loadState = "not-found";
    }
    // The last three columns say that no job is queued. The job path is "/" because D-Bus does not
    // allow an empty object path.
    r = sd_bus_message_append(reply, "(ssssssouso)", name.c_str(), u.description.c_str(),
                              u.loadState.c_str(), u.activeState.c_str(), u.subState.c_str(), "",
                              unitPath(name).c_str(), uint32_t{0}, "", "/");
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  rec.Commit();
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r < 0 ? r : 1;
}

int onListUnitFilesByPatterns(sd_bus_message* m, void* userdata, sd_bus_error* err) {
  auto* s = static_cast<Impl*>(userdata);
  std::vector<std::string> states, patterns;
  int r = readStrv(m, states);
  if (r >= 0) r = readStrv(m, patterns);
  if (r < 0) return r;
  Impl::CallRecord rec(s, "ListUnitFilesByPatterns", {join(states), join(patterns)});
  if (rec.failure) return replyFailed(err, *rec.failure);

  std::vector<std::pair<std::string, std::string>> files;
  {
    std::lock_guard g(s->mu);
    // A unit with no unitFileState counts as having no file and is skipped. The rest must pass
    // both filters, where an empty list accepts everything and otherwise one match is enough.
    for (const auto& [name, u] : s->units) {
      if (u.unitFileState.empty()) continue;
      bool stateOk = states.empty();
      for (const auto& st : states) stateOk = stateOk || st == u.unitFileState;
      bool nameOk = patterns.empty();
      for (const auto& p : patterns) {
        // FNM_NOESCAPE makes a backslash match itself, which escaped unit names such as
        // "a\x2db.service" depend on.
        nameOk = nameOk || ::fnmatch(p.c_str(), name.c_str(), FNM_NOESCAPE) == 0;
      }
      if (!stateOk || !nameOk) continue;
      files.emplace_back(u.unitFilePath.empty() ? "/etc/systemd/system/" + name : u.unitFilePath,
                         u.unitFileState);
    }
  }
  sd_bus_message* reply = nullptr;
  if ((r = sd_bus_message_new_method_return(m, &reply)) < 0) return r;
  r = sd_bus_message_open_container(reply, 'a', "(ss)");
  for (size_t i = 0; r >= 0 && i < files.size(); ++i) {
    r = sd_bus_message_append(reply, "(ss)", files[i].first.c_str(), files[i].second.c_str());
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  rec.Commit();
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r < 0 ? r : 1;
}

int onGetUnit(sd_bus_message* m, void* userdata, sd_bus_error* err) {
  auto* s = static_cast<Impl*>(userdata);
  const char* name = nullptr;
  int r = sd_bus_message_read(m, "s", &name);
  if (r < 0) return r;
  std::string method = sd_bus_message_get_member(m);
  Impl::CallRecord rec(s, method, {name});
  if (rec.failure) return replyFailed(err, *rec.failure);
  // LoadUnit answers for any name, as systemd loads a "not-found" unit.
  if (method == "GetUnit" && !s->find(name)) {
    return sd_bus_error_setf(err, kNoSuchUnit, "Unit %s not loaded.", name);
  }
  rec.Commit();
  return sd_bus_reply_method_return(m, "o", unitPath(name).c_str());
}

int onResetFailedUnit(sd_bus_message* m, void* userdata, sd_bus_error* err) {
  auto* s = static_cast<Impl*>(userdata);
  const char* name = nullptr;
  int r = sd_bus_message_read(m, "s", &name);
  if (r < 0) return r;
  Impl::CallRecord rec(s, "ResetFailedUnit", {name});
  if (rec.failure) return replyFailed(err, *rec.failure);
  MockSystemd::ResetFailedHandler handler;
  {
    std::lock_guard g(s->mu);
    auto it = s->units.find(name);
    if (it == s->units.end()) return sd_bus_error_setf(err, kNoSuchUnit, "Unit %s not loaded.", name);
    handler = s->resetFailed;
    // Without a handler only a failed unit is reset, to inactive/dead; a unit in another state is
    // left alone and the call still succeeds.
    if (!handler && it->second.activeState == "failed") {
      it->second.activeState = "inactive";
      it->second.subState = "dead";
    }
  }
  // Called without the lock: the handler may script the unit itself.
  if (handler) handler(name);
  rec.Commit();
  return sd_bus_reply_method_return(m, "");
}

std::map<std::string, MockProperty> unitProperties(const std::string& name, const MockUnit& u) {
  return {
      {"Id", MockProperty::String(name)},
      {"Description", MockProperty::String(u.description)},
      {"LoadState", MockProperty::String(u.loadState)},
      {"ActiveState", MockProperty::String(u.activeState)},
      {"SubState", MockProperty::String(u.subState)},
      {"UnitFileState", MockProperty::String(u.unitFileState)},
      {"FragmentPath", MockProperty::String(u.unitFileState.empty()  ? ""
                                            : u.unitFilePath.empty() ? "/etc/systemd/system/" + name
                                                                     : u.unitFilePath)},
  };
}

int appendVariant(sd_bus_message* reply, const MockProperty& p) {
  // The variant is opened with the property's declared signature, so the append function must
  // write exactly that type or the message cannot be completed.
  int r = sd_bus_message_open_container(reply, 'v', p.signature.c_str());
  if (r >= 0) r = p.append(reply);
  return r < 0 ? r : sd_bus_message_close_container(reply);
}

// Properties of unit objects, answered by hand: the set of properties differs
// from unit to unit, which a static sd-bus vtable cannot express.
int onUnitObject(sd_bus_message* m, void* userdata, sd_bus_error* err) {
  auto* s = static_cast<Impl*>(userdata);
  // Returning 0 tells sd-bus that this callback did not handle the message, so other calls on unit
  // paths, property writes among them, fall through to its default handling.
  if (!sd_bus_message_is_method_call(m, kPropertiesIface, nullptr)) return 0;
  std::string member = sd_bus_message_get_member(m);
  if (member != "Get" && member != "GetAll") return 0;

  char* decoded = nullptr;
  if (sd_bus_path_decode(sd_bus_message_get_path(m), kUnitPrefix, &decoded) <= 0) return 0;
  std::string unit = decoded;
  std::free(decoded);

  const char* iface = nullptr;
  const char* prop = nullptr;
  int r = member == "Get" ? sd_bus_message_read(m, "ss", &iface, &prop)
                          : sd_bus_message_read(m, "s", &iface);
  if (r < 0) return r;
  // Get is recorded as unit, interface and property, GetAll as unit and interface only. A call
  // whose arguments cannot be read returns earlier and is not recorded.
  std::vector<std::string> args = {unit, iface};
  if (prop != nullptr) args.emplace_back(prop);
  Impl::CallRecord rec(s, member, std::move(args));
  if (rec.failure) return replyFailed(err, *rec.failure);

  auto u = s->find(unit);
  if (!u) return sd_bus_error_setf(err, kNoSuchUnit, "Unit %s not found.", unit.c_str());
  std::map<std::string, MockProperty> props;
  if (std::strcmp(iface, kUnitIface) == 0) {
    props = unitProperties(unit, *u);
  } else if (std::strcmp(iface, kServiceIface) == 0) {
    props = u->serviceProperties;
  } else {
    return sd_bus_error_setf(err, SD_BUS_ERROR_UNKNOWN_INTERFACE, "Unknown interface %s.", iface);
  }

  sd_bus_message* reply = nullptr;
  if ((r = sd_bus_message_new_method_return(m, &reply)) < 0) return r;
  if (member == "Get") {
    auto it = props.find(prop);
    if (it == props.end()) {
      // The reply is already allocated here, so this early return has to release it.
      sd_bus_message_unref(reply);
      return sd_bus_error_setf(err, SD_BUS_ERROR_UNKNOWN_PROPERTY, "Unknown property %s.", prop);
    }
    r = appendVariant(reply, it->second);
  } else {
    r = sd_bus_message_open_container(reply, 'a', "{sv}");
    for (auto it = props.begin(); r >= 0 && it != props.end(); ++it) {
      r = sd_bus_message_open_container(reply, 'e', "sv");
      if (r >= 0) r = sd_bus_message_append_basic(reply, 's', it->first.c_str());
      if (r >= 0) r = appendVariant(reply, it->second);
      if (r >= 0) r = sd_bus_message_close_container(reply);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
  }
  rec.Commit();
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r < 0 ? r : 1;
}

// The names here are the ones tests pass to FailMethod and WaitForCall. Each signature must match
// what its handler reads and replies with, and the JobRemoved one must match the signal sent by
// finish.
const sd_bus_vtable kManagerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("StartUnit", "ss", "o", onJob, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StopUnit", "ss", "o", onJob, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RestartUnit", "ss", "o", onJob, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Subscribe", "", "", onNoArgs, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Unsubscribe", "", "", onNoArgs, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Reload", "", "", onNoArgs, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EnableUnitFiles", "asbb", "ba(sss)", onEnableUnitFiles,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ListUnitsByNames", "as", "a(ssssssouso)", onListUnitsByNames,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ListUnitFilesByPatterns", "asas", "a(ss)", onListUnitFilesByPatterns,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetUnit", "s", "o", onGetUnit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("LoadUnit", "s", "o", onGetUnit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ResetFailedUnit", "s", "", onResetFailedUnit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("JobRemoved", "uoss", 0),
    SD_BUS_VTABLE_END};

}  // namespace

MockSystemd::MockSystemd(const std::string& busAddress) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  // The destructor doesn't run when a constructor throws, so the failure paths release everything
  // by hand. It works at any stage: unreferencing a null slot does nothing, and the bus and
  // descriptor are tested first.
  auto cleanup = [&] {
    sd_bus_slot_unref(s.managerSlot);
    sd_bus_slot_unref(s.unitSlot);
    if (s.bus != nullptr) sd_bus_close_unref(s.bus);
    if (s.wakeFd >= 0) ::close(s.wakeFd);
  };
  int r = sd_bus_new(&s.bus);
  if (r >= 0) r = sd_bus_set_address(s.bus, busAddress.c_str());
  // Marks the peer as a message bus, so sd-bus does the Hello exchange that gives the connection
  // its unique name.
  if (r >= 0) r = sd_bus_set_bus_client(s.bus, 1);
  if (r >= 0) r = sd_bus_start(s.bus);
  if (r >= 0) {
    r = sd_bus_add_object_vtable(s.bus, &s.managerSlot, kManagerPath, kManagerIface, kManagerVtable,
                                 &s);
  }
  if (r >= 0) r = sd_bus_add_fallback(s.bus, &s.unitSlot, kUnitPrefix, onUnitObject, &s);
  // Serving before owning the name: a client that sees the name can call.
  if (r >= 0) r = sd_bus_request_name(s.bus, kName, 0);
  if (r < 0) {
    cleanup();
    fail("connecting and taking the name", r);
  }
  s.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s.wakeFd < 0) {
    // Saved first, because the calls in cleanup may overwrite errno.
    int err = errno;
    cleanup();
    fail("eventfd", err);
  }
  s.thread = std::thread([&s] { s.loop(); });
}

MockSystemd::~MockSystemd() {
  Impl& s = *impl_;
  // Set before the wake, so the loop sees it once poll returns. Join also works if the loop
  // already ended on a bus error. Tasks still queued at this point may not run.
  s.stopping = true;
  s.wake();
  s.thread.join();
  sd_bus_slot_unref(s.managerSlot);
  sd_bus_slot_unref(s.unitSlot);
  sd_bus_close_unref(s.bus);
  ::close(s.wakeFd);
}

void MockSystemd::SetUnit(const std::string& name, MockUnit unit) {
  std::lock_guard g(impl_->mu);
  impl_->units[name] = std::move(unit);
}

void MockSystemd::UpdateUnit(const std::string& name,
                             const std::function<void(MockUnit&)>& change) {
  std::lock_guard g(impl_->mu);
  // Creates a default unit if the name is new. The change runs with mu held, so it must work on
  // its argument and not call the mock.
  change(impl_->units[name]);
}

MockUnit MockSystemd::Unit(const std::string& name) const {
  // An unknown name yields a default MockUnit, not an error.
  return impl_->find(name).value_or(MockUnit{});
}

void MockSystemd::SetJobHandler(JobHandler handler) {
  std::lock_guard g(impl_->mu);
  impl_->handler = std::move(handler);
}

void MockSystemd::SetResetFailedHandler(ResetFailedHandler handler) {
  std::lock_guard g(impl_->mu);
  impl_->resetFailed = std::move(handler);
}

void MockSystemd::SetReloadHandler(ReloadHandler handler) {
  std::lock_guard g(impl_->mu);
  impl_->reload = std::move(handler);
}

void MockSystemd::FinishJobs(const std::string& unit, const std::string& result) {
  Impl* s = impl_.get();
  // Only queues the work, so the signal may go out after this returns. The raw pointer stays valid
  // because the destructor joins the thread before Impl is freed.
  s->post([s, unit, result] {
    std::vector<Impl::Job> done;
    {
      // Matching jobs are moved out under the lock and finished after it is released, since finish
      // locks mu again.
      std::lock_guard g(s->mu);
      for (auto it = s->pending.begin(); it != s->pending.end();) {
        if (it->second.unit == unit) {
          done.push_back(it->second);
          it = s->pending.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const auto& job : done) s->finish(job, result);
  });
}

std::vector<std::string> MockSystemd::PendingJobs() const {
  std::lock_guard g(impl_->mu);
  std::vector<std::string> out;
  // Paths come in string order, not by age: .../job/10 is listed before .../job/2.
  for (const auto& [path, job] : impl_->pending) out.push_back(path);
  return out;
}

void MockSystemd::FailMethod(const std::string& method, const std::string& message) {
  std::lock_guard g(impl_->mu);
  // Stays in force for later calls of the method, and a second message replaces the first. Calls
  // failed this way are still recorded.
  impl_->failures[method] = message;
}

void MockSystemd::SetFailureHook(FailureHook hook) {
  std::lock_guard g(impl_->mu);
  impl_->failureHook = std::move(hook);
}

void MockSystemd::SetSignalBeforeReply(bool on) {
  std::lock_guard g(impl_->mu);
  impl_->signalBeforeReply = on;
}

std::vector<MockCall> MockSystemd::Calls() const {
  std::lock_guard g(impl_->mu);
  return impl_->calls;
}

bool MockSystemd::WaitForCall(const std::string& method, size_t count,
                              std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // Counts from the mock's creation, not from the start of the wait: after two StartUnit calls, a
  // count of 3 waits for one more. A count already reached returns true at once, and a timeout
  // returns false.
  return impl_->called.wait_for(lock, timeout, [&] {
    size_t n = 0;
    for (const auto& c : impl_->calls) n += c.method == method;
    return n >= count;
  });
}

}  // namespace hovrel::testkit
