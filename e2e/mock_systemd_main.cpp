// hovrel_e2e_systemd: systemd for an end-to-end sandbox. It owns
// org.freedesktop.systemd1 on the sandbox's system bus through
// testkit::MockSystemd and behaves like a small supervisor: a daemon-reload
// reads the unit files (and their ".d/*.conf" drop-ins) from the unit
// directory before it replies, and publishes every ExecStart= (they add up;
// an empty one clears them) and every other [Service] directive it does not
// model, as a string; starting a service runs its ExecStart as the unit's
// User and Group, in its WorkingDirectory, with its Environment (a simple
// service with two ExecStart= does not start); stopping it sends
// SIGTERM (SIGKILL after 10 s) to its process group; a service that exits by
// itself turns inactive or failed, or, as its Restart= asks, is started
// again after RestartSec= ("activating"/"auto-restart" meanwhile). The child's
// output goes to JOURNAL_DIR/<unit>.log.
//
// Every start, by a job or by Restart=, counts against the start limit
// (StartLimitIntervalSec=, StartLimitBurst=; 10 s and 5 by default) as
// systemd counts it: a window opens at the first start, and a start beyond
// the burst within the window is refused. The unit then turns "failed" with
// Result "start-limit-hit", a refused job ends with result "failed", and
// Restart= gives up; ResetFailedUnit clears the count and the failed state.
// Stopping a failed unit leaves it failed, as on systemd.
//
//   hovrel_e2e_systemd serve --unit-dir DIR --control DIR --journal DIR
//       --ready FILE [--bus ADDRESS] [--known UNIT]...
//   hovrel_e2e_systemd get UNIT PROPERTY [--bus ADDRESS]
//   hovrel_e2e_systemd call Reload|StartUnit|StopUnit|RestartUnit|ResetFailedUnit [UNIT]
//       [--bus ADDRESS]
//
// A job fails on purpose while CONTROL_DIR/fail-<Method>-<unit> exists
// (fail-RestartUnit-gitea.service, say), and a daemon-reload fails while
// CONTROL_DIR/fail-Reload exists. The mock answers only for units it
// knows, so the units a scenario will deploy are named up front (--known;
// gitea.service, gitea-runner.service, act_runner.service and docker.service
// always are): until their file is
// loaded they read as "not-found", as on systemd. `get` prints one property
// of a unit (the Unit interface first, then Service) as a test would ask
// systemd for it; `call` sends one manager request, as systemctl would. Jobs
// end before their reply here, so the unit's state is final once `call`
// returns.
//
// Not modelled: timers, dependencies, Type= other than simple, the capability
// bounding set, RestartSteps= and the other Restart*= refinements.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <systemd/sd-bus.h>

#include "internal/testkit/mocksystemd.hpp"

namespace fs = std::filesystem;
using hovrel::testkit::MockProperty;
using hovrel::testkit::MockSystemd;
using hovrel::testkit::MockUnit;

namespace {

constexpr const char* kSystemBus = "unix:path=/run/dbus/system_bus_socket";
constexpr auto kStopTimeout = std::chrono::seconds(10);
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

template <typename... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  std::time_t now = std::time(nullptr);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", std::localtime(&now));
  fmt::print("{} {}\n", stamp, fmt::format(f, std::forward<Args>(args)...));
  std::fflush(stdout);
}

// --- unit files --------------------------------------------------------------

struct UnitConfig {
  std::string description;
  // One argv per ExecStart= line ([0] is the executable); an empty
  // assignment clears the list, as on systemd.
  std::vector<std::vector<std::string>> execStart;
  std::string user, group, workingDirectory, type = "simple", restart = "no";
  // systemd's defaults; an interval or burst of 0 turns the limit off.
  milliseconds restartSec{100};
  milliseconds startLimitInterval{10'000};
  unsigned startLimitBurst = 5;
  std::vector<std::string> environment;  // KEY=VALUE; a later KEY= replaces the earlier one
  // Every other [Service] directive, by name, as last assigned.
  std::map<std::string, std::string> other;
  uint64_t ambientCapabilities = 0;
  bool installable = false;  // has an [Install] section
};

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// Splits at blanks; double or single quotes group words, as systemd reads
// ExecStart= and Environment=.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  bool in = false;
  char quote = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      else if (c == '\\' && i + 1 < s.size()) cur += s[++i];
      else cur += c;
    } else if (c == '"' || c == '\'') {
      quote = c;
      in = true;
    } else if (c == ' ' || c == '\t') {
      if (in) out.push_back(std::move(cur));
      cur.clear();
      in = false;
    } else {
      if (c == '\\' && i + 1 < s.size()) c = s[++i];
      cur += c;
      in = true;
    }
  }
  if (in) out.push_back(std::move(cur));
  return out;
}

uint64_t capabilityBit(std::string_view name) {
  static const std::map<std::string_view, int> kCaps = {
      {"CAP_CHOWN", 0},         {"CAP_DAC_OVERRIDE", 1}, {"CAP_DAC_READ_SEARCH", 2},
      {"CAP_FOWNER", 3},        {"CAP_KILL", 5},         {"CAP_SETGID", 6},
      {"CAP_SETUID", 7},        {"CAP_NET_BIND_SERVICE", 10}, {"CAP_NET_BROADCAST", 11},
      {"CAP_NET_ADMIN", 12},    {"CAP_NET_RAW", 13},     {"CAP_IPC_LOCK", 14},
      {"CAP_SYS_CHROOT", 18},   {"CAP_SYS_PTRACE", 19},  {"CAP_SYS_ADMIN", 21},
      {"CAP_SYS_RESOURCE", 24},
  };
  auto it = kCaps.find(name);
  return it == kCaps.end() ? 0 : uint64_t{1} << it->second;
}

// A systemd time span: "2s", "100ms", "5min 30s", a bare number of seconds.
// Whatever does not read leaves the setting as it was, as systemd ignores a
// bad assignment.
std::optional<milliseconds> timeSpan(std::string_view s) {
  static const std::map<std::string_view, double> kUnits = {
      {"us", 0.001}, {"ms", 1},        {"", 1000},       {"s", 1000},         {"sec", 1000},
      {"m", 60'000}, {"min", 60'000}, {"h", 3'600'000}, {"hr", 3'600'000}};
  double total = 0;
  size_t i = 0;
  bool any = false;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    if (i == s.size()) break;
    size_t start = i;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) != 0 || s[i] == '.')) ++i;
    double n = 0;
    try {
      n = std::stod(std::string(s.substr(start, i - start)));
    } catch (const std::exception&) {
      return std::nullopt;  // no digits, or "." alone
    }
    size_t u = i;
    while (i < s.size() && std::isalpha(static_cast<unsigned char>(s[i])) != 0) ++i;
    auto it = kUnits.find(s.substr(u, i - u));
    if (it == kUnits.end()) return std::nullopt;
    total += n * it->second;
    any = true;
  }
  if (!any) return std::nullopt;
  return milliseconds(static_cast<int64_t>(total));
}

// Whether key was one of the start-limit settings.
bool applyStartLimit(const std::string& key, const std::string& value, UnitConfig& c) {
  if (key == "StartLimitIntervalSec" || key == "StartLimitInterval") {
    if (auto v = timeSpan(value)) c.startLimitInterval = *v;
    return true;
  }
  if (key == "StartLimitBurst") {
    try {
      c.startLimitBurst = static_cast<unsigned>(std::stoul(value));
    } catch (const std::exception&) {
    }
    return true;
  }
  return false;
}

// systemd keeps one entry per variable: a later assignment replaces it.
void setEnvironment(std::vector<std::string>& env, const std::string& kv) {
  auto name = kv.substr(0, kv.find('=') + 1);
  auto same = [&](const std::string& e) { return e.substr(0, e.find('=') + 1) == name; };
  if (auto it = std::find_if(env.begin(), env.end(), same); it != env.end()) {
    *it = kv;
  } else {
    env.push_back(kv);
  }
}

void applyUnitText(const std::string& text, UnitConfig& c) {
  std::istringstream in(text);
  std::string raw, section, pending;
  while (std::getline(in, raw)) {
    std::string line = trim(raw);
    if (pending.empty() && (line.empty() || line[0] == '#' || line[0] == ';')) continue;
    if (!line.empty() && line.back() == '\\') {
      pending += trim(line.substr(0, line.size() - 1)) + " ";
      continue;
    }
    line = pending + line;
    pending.clear();
    if (line.starts_with('[')) {
      section = line;
      if (section == "[Install]") c.installable = true;
      continue;
    }
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    if (section == "[Unit]" && key == "Description") {
      c.description = value;
    } else if (section == "[Unit]") {
      applyStartLimit(key, value, c);
    } else if (section == "[Service]") {
      // The names systemd still accepts here from before they moved to [Unit].
      if (applyStartLimit(key, value, c)) continue;
      if (key == "ExecStart") {
        auto argv = words(value);
        // Prefixes such as "-" (ignore failure) and "+" (privileged) do not
        // change which program runs.
        if (!argv.empty()) argv[0].erase(0, argv[0].find_first_not_of("-@+!:"));
        if (argv.empty()) {
          c.execStart.clear();
        } else {
          c.execStart.push_back(argv);
        }
      } else if (key == "User") {
        c.user = value;
      } else if (key == "Group") {
        c.group = value;
      } else if (key == "WorkingDirectory") {
        c.workingDirectory = value.starts_with('-') ? value.substr(1) : value;
      } else if (key == "Type") {
        c.type = value;
      } else if (key == "Restart") {
        c.restart = value;
      } else if (key == "RestartSec") {
        if (auto v = timeSpan(value)) c.restartSec = *v;
      } else if (key == "Environment") {
        if (value.empty()) c.environment.clear();
        for (auto& w : words(value)) setEnvironment(c.environment, w);
      } else if (key == "AmbientCapabilities") {
        if (value.empty()) c.ambientCapabilities = 0;
        for (auto& w : words(value)) c.ambientCapabilities |= capabilityBit(w);
      } else {
        c.other[key] = value;
      }
    }
  }
}

std::optional<std::string> readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The unit file, then its drop-ins in name order, as systemd merges them.
std::optional<UnitConfig> loadUnit(const fs::path& dir, const std::string& name) {
  auto main = readText(dir / name);
  if (!main) return std::nullopt;
  UnitConfig c;
  applyUnitText(*main, c);
  std::error_code ec;
  std::vector<fs::path> dropIns;
  for (const auto& e : fs::directory_iterator(dir / (name + ".d"), ec)) {
    if (e.path().extension() == ".conf") dropIns.push_back(e.path());
  }
  std::sort(dropIns.begin(), dropIns.end());
  for (const auto& d : dropIns) {
    if (auto text = readText(d)) applyUnitText(*text, c);
  }
  return c;
}

// --- the supervisor ------------------------------------------------------------

struct Settings {
  std::string bus = kSystemBus;
  fs::path unitDir, controlDir, journalDir, readyFile;
  std::set<std::string> known = {"gitea.service", "gitea-runner.service", "docker.service",
                                 // the runner's legacy unit name, still found on older hosts
                                 "act_runner.service"};
};

// Everything a child needs, built before fork: after it only
// async-signal-safe calls are allowed.
struct Launch {
  std::vector<std::string> argv, envp;
  std::optional<uid_t> uid;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::string workingDirectory;
  uint64_t ambient = 0;
  int out = -1;
};

std::vector<char*> cstrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

[[noreturn]] void childExec(Launch& l, int errPipe, char** argv, char** envp) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  setsid();
  int devnull = open("/dev/null", O_RDONLY);
  if (devnull >= 0) dup2(devnull, 0);
  dup2(l.out, 1);
  dup2(l.out, 2);
  int err = 0;
  if (l.uid) {
    if (l.ambient != 0) prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0);
    if (setgroups(l.groups.size(), l.groups.data()) != 0 || setgid(l.gid) != 0 || setuid(*l.uid) != 0) {
      err = errno;
    }
    if (err == 0 && l.ambient != 0) {
      __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct data[2]{};
      syscall(SYS_capget, &head, data);
      for (int cap = 0; cap < 64; ++cap) {
        if ((l.ambient >> cap & 1) != 0) data[cap / 32].inheritable |= 1u << (cap % 32);
      }
      syscall(SYS_capset, &head, data);
      for (int cap = 0; cap < 64; ++cap) {
        if ((l.ambient >> cap & 1) != 0) prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0);
      }
    }
  }
  if (err == 0 && !l.workingDirectory.empty() && chdir(l.workingDirectory.c_str()) != 0) err = errno;
  if (err == 0) {
    execve(argv[0], argv, envp);
    err = errno;
  }
  [[maybe_unused]] ssize_t n = write(errPipe, &err, sizeof err);
  _exit(127);
}

class Supervisor {
 public:
  Supervisor(MockSystemd& mock, Settings settings) : mock_(mock), s_(std::move(settings)) {
    for (const auto& name : s_.known) {
      mock_.SetUnit(name, MockUnit{.loadState = "not-found", .activeState = "inactive", .subState = "dead"});
    }
  }

  // Reads the unit files again: at the start and for every daemon-reload,
  // before its reply, so whatever the client reads next sees the new units.
  void Reload() {
    std::lock_guard g(mu_);
    scanLocked();
  }

  std::string Job(const std::string& method, const std::string& unit) {
    std::unique_lock lock(mu_);
    Service& svc = services_[unit];
    std::string result;
    if (fs::exists(s_.controlDir / fmt::format("fail-{}-{}", method, unit))) {
      if (method != "StopUnit") {
        stopLocked(lock, unit, svc);
        setState(unit, svc, "failed", "failed");
      }
      result = "failed";
    } else if (!svc.config) {
      result = "failed";  // no unit file behind the name
    } else if (method == "StopUnit") {
      svc.restartAt.reset();
      const bool failed = svc.pid == 0 && svc.active == "failed";
      stopLocked(lock, unit, svc);
      if (!failed) setState(unit, svc, "inactive", "dead");
      result = "done";
    } else if (method == "StartUnit" && svc.pid != 0) {
      result = "done";
    } else {
      svc.restartAt.reset();
      stopLocked(lock, unit, svc);
      result = startCountedLocked(unit, svc) ? "done" : "failed";
    }
    logf("{} {}: {}", method, unit, result);
    return result;
  }

  void ResetFailed(const std::string& unit) {
    std::lock_guard g(mu_);
    Service& svc = services_[unit];
    svc.windowBegin.reset();
    svc.starts = 0;
    svc.restarts = 0;
    svc.result = "success";
    if (svc.active == "failed") {
      setState(unit, svc, "inactive", "dead");
    } else {
      publish(unit, svc);
    }
    logf("ResetFailedUnit {}", unit);
  }

  void ChildExited(pid_t pid, int status) {
    std::lock_guard g(mu_);
    for (auto& [unit, svc] : services_) {
      if (svc.pid != pid) continue;
      svc.pid = 0;
      logf("{}: process {} ended ({})", unit, pid, describe(status));
      if (!svc.stopping) {
        bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        bool signalled = WIFSIGNALED(status);
        svc.result = clean ? "success" : signalled ? "signal" : "exit-code";
        if (svc.config && restartWanted(svc.config->restart, clean, signalled) && !shuttingDown_) {
          svc.restartAt = Clock::now() + svc.config->restartSec;
          setState(unit, svc, "activating", "auto-restart");
          restartDue_.notify_all();
        } else {
          setState(unit, svc, clean ? "inactive" : "failed", clean ? "dead" : "failed");
        }
      }
    }
    exited_.notify_all();
  }

  // Runs Restart= on its own thread until StopAll.
  void RestartLoop() {
    std::unique_lock lock(mu_);
    while (!shuttingDown_) {
      std::optional<Clock::time_point> next;
      for (auto& [unit, svc] : services_) {
        if (svc.restartAt && (!next || *svc.restartAt < *next)) next = svc.restartAt;
      }
      if (!next) {
        restartDue_.wait(lock);
        continue;
      }
      if (Clock::now() < *next) {
        restartDue_.wait_until(lock, *next);
        continue;
      }
      for (auto& [unit, svc] : services_) {
        if (!svc.restartAt || *svc.restartAt > Clock::now() || shuttingDown_) continue;
        svc.restartAt.reset();
        ++svc.restarts;
        logf("{}: scheduled restart (Restart={})", unit, svc.config ? svc.config->restart : "");
        startCountedLocked(unit, svc);
      }
    }
  }

  void StopAll() {
    std::unique_lock lock(mu_);
    shuttingDown_ = true;
    restartDue_.notify_all();
    for (auto& [unit, svc] : services_) {
      svc.restartAt.reset();
      stopLocked(lock, unit, svc);
    }
  }

 private:
  struct Service {
    std::optional<UnitConfig> config;
    pid_t pid = 0;
    bool stopping = false;
    std::string active = "inactive";  // as last published
    std::string result = "success";
    // The start limit's window, as systemd's rate limit keeps it.
    std::optional<Clock::time_point> windowBegin;
    unsigned starts = 0;
    unsigned restarts = 0;  // by Restart=, for NRestarts
    std::optional<Clock::time_point> restartAt;  // a Restart= start is due then
  };

  static bool restartWanted(const std::string& restart, bool clean, bool signalled) {
    if (restart == "always") return true;
    if (restart == "on-success") return clean;
    if (restart == "on-failure") return !clean;
    if (restart == "on-abnormal" || restart == "on-abort") return signalled;
    return false;
  }

  // systemd's rate limit: the first start opens a window of the interval; a
  // start after the burst within it is refused.
  static bool belowStartLimit(Service& svc) {
    const UnitConfig& c = *svc.config;
    if (c.startLimitInterval.count() == 0 || c.startLimitBurst == 0) return true;
    const auto now = Clock::now();
    if (!svc.windowBegin || now - *svc.windowBegin > c.startLimitInterval) {
      svc.windowBegin = now;
      svc.starts = 1;
      return true;
    }
    return ++svc.starts <= c.startLimitBurst;
  }

  bool startCountedLocked(const std::string& unit, Service& svc) {
    if (!svc.config) {
      // Its file went away (and a reload noticed) while a restart was due.
      setState(unit, svc, "failed", "failed");
      return false;
    }
    if (!belowStartLimit(svc)) {
      logf("{}: start request repeated too quickly; start-limit-hit", unit);
      svc.result = "start-limit-hit";
      setState(unit, svc, "failed", "failed");
      return false;
    }
    return startLocked(unit, svc);
  }

  static std::string describe(int status) {
    if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return fmt::format("signal {}", WTERMSIG(status));
    return "unknown";
  }

  void scanLocked() {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(s_.unitDir, ec)) {
      auto name = e.path().filename().string();
      if (name.ends_with(".service") && !e.is_directory()) names.insert(name);
    }
    for (const auto& [name, svc] : services_) names.insert(name);
    for (const auto& name : names) {
      Service& svc = services_[name];
      svc.config = loadUnit(s_.unitDir, name);
      publish(name, svc);
    }
    logf("daemon-reload: {} unit(s) in {}", names.size(), s_.unitDir.string());
  }

  void publish(const std::string& unit, const Service& svc) {
    const std::string path = (s_.unitDir / unit).string();
    mock_.UpdateUnit(unit, [&](MockUnit& u) {
      if (!svc.config) {
        u.loadState = "not-found";
        u.description.clear();
        u.unitFileState.clear();
        u.serviceProperties.clear();
        return;
      }
      const UnitConfig& c = *svc.config;
      u.loadState = "loaded";
      u.description = c.description;
      u.unitFilePath = path;
      // Enablement is the mock's own (EnableUnitFiles) and survives reloads.
      if (u.unitFileState != "enabled") u.unitFileState = c.installable ? "disabled" : "static";
      std::vector<MockProperty::ExecCommand> exec;
      for (const auto& argv : c.execStart) exec.push_back({.path = argv[0], .argv = argv});
      u.serviceProperties = {
          {"ExecStart", MockProperty::Exec(exec)},
          {"User", MockProperty::String(c.user)},
          {"Group", MockProperty::String(c.group)},
          {"WorkingDirectory", MockProperty::String(c.workingDirectory)},
          {"Environment", MockProperty::Strings(c.environment)},
          {"AmbientCapabilities", MockProperty::U64(c.ambientCapabilities)},
          {"Type", MockProperty::String(c.type)},
          {"Restart", MockProperty::String(c.restart)},
          {"RestartUSec", MockProperty::U64(static_cast<uint64_t>(c.restartSec.count()) * 1000)},
          {"StartLimitIntervalUSec",
           MockProperty::U64(static_cast<uint64_t>(c.startLimitInterval.count()) * 1000)},
          {"StartLimitBurst", MockProperty::U32(c.startLimitBurst)},
          {"Result", MockProperty::String(svc.result)},
          {"NRestarts", MockProperty::U32(svc.restarts)},
          {"MainPID", MockProperty::U32(static_cast<uint32_t>(svc.pid))},
      };
      // What the mock does not model is still shown as written, so a
      // comparison of two readings sees it.
      for (const auto& [key, value] : c.other) u.serviceProperties.try_emplace(key, MockProperty::String(value));
    });
  }

  void setState(const std::string& unit, Service& svc, const char* active, const char* sub) {
    svc.active = active;
    publish(unit, svc);
    mock_.UpdateUnit(unit, [&](MockUnit& u) {
      u.activeState = active;
      u.subState = sub;
    });
  }

  void stopLocked(std::unique_lock<std::mutex>& lock, const std::string& unit, Service& svc) {
    if (svc.pid == 0) return;
    const pid_t pid = svc.pid;
    svc.stopping = true;
    ::kill(-pid, SIGTERM);
    if (!exited_.wait_for(lock, kStopTimeout, [&] { return svc.pid == 0; })) {
      logf("{}: process {} ignored SIGTERM; killing it", unit, pid);
      ::kill(-pid, SIGKILL);
      exited_.wait(lock, [&] { return svc.pid == 0; });
    }
    svc.stopping = false;
  }

  bool startLocked(const std::string& unit, Service& svc) {
    auto launch = prepare(unit, *svc.config);
    if (!launch) {
      setState(unit, svc, "failed", "failed");
      return false;
    }
    int errPipe[2];
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
      logf("{}: pipe: {}", unit, std::strerror(errno));
      ::close(launch->out);
      setState(unit, svc, "failed", "failed");
      return false;
    }
    auto argv = cstrings(launch->argv);
    auto envp = cstrings(launch->envp);
    pid_t pid = fork();
    if (pid == 0) childExec(*launch, errPipe[1], argv.data(), envp.data());
    ::close(errPipe[1]);
    ::close(launch->out);
    if (pid < 0) {
      logf("{}: fork: {}", unit, std::strerror(errno));
      ::close(errPipe[0]);
      setState(unit, svc, "failed", "failed");
      return false;
    }
    int err = 0;
    ssize_t n;
    while ((n = ::read(errPipe[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    ::close(errPipe[0]);
    if (n > 0) {
      // The reaper collects the child; it is nobody's main process.
      logf("{}: starting {}: {}", unit, launch->argv[0], std::strerror(err));
      setState(unit, svc, "failed", "failed");
      return false;
    }
    svc.pid = pid;
    logf("{}: started {} as process {}", unit, launch->argv[0], pid);
    setState(unit, svc, "active", "running");
    return true;
  }

  std::optional<Launch> prepare(const std::string& unit, const UnitConfig& c) {
    if (c.execStart.empty()) {
      logf("{}: no ExecStart", unit);
      return std::nullopt;
    }
    if (c.execStart.size() > 1 && c.type != "oneshot") {
      logf("{}: more than one ExecStart= setting, which is only allowed for Type=oneshot services", unit);
      return std::nullopt;
    }
    Launch l;
    l.argv = c.execStart.front();
    l.workingDirectory = c.workingDirectory;
    l.ambient = c.ambientCapabilities;
    std::map<std::string, std::string> env = {
        {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}};
    if (!c.user.empty()) {
      passwd* pw = getpwnam(c.user.c_str());
      if (pw == nullptr) {
        logf("{}: no user {}", unit, c.user);
        return std::nullopt;
      }
      l.uid = pw->pw_uid;
      l.gid = pw->pw_gid;
      env["USER"] = env["LOGNAME"] = pw->pw_name;
      env["HOME"] = pw->pw_dir;
      env["SHELL"] = pw->pw_shell;
      if (!c.group.empty()) {
        group* gr = getgrnam(c.group.c_str());
        if (gr == nullptr) {
          logf("{}: no group {}", unit, c.group);
          return std::nullopt;
        }
        l.gid = gr->gr_gid;
      }
      int count = 64;
      l.groups.resize(count);
      if (getgrouplist(pw->pw_name, l.gid, l.groups.data(), &count) < 0) {
        l.groups.resize(count);
        getgrouplist(pw->pw_name, l.gid, l.groups.data(), &count);
      }
      l.groups.resize(count);
    }
    for (const auto& kv : c.environment) {
      auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) l.envp.push_back(k + "=" + v);
    const auto log = s_.journalDir / (unit + ".log");
    l.out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (l.out < 0) {
      logf("{}: opening {}: {}", unit, log.string(), std::strerror(errno));
      return std::nullopt;
    }
    return l;
  }

  MockSystemd& mock_;
  Settings s_;
  std::mutex mu_;
  std::condition_variable exited_;
  std::condition_variable restartDue_;
  bool shuttingDown_ = false;
  std::map<std::string, Service> services_;
};

// --- commands --------------------------------------------------------------------

int serve(const Settings& settings) {
  // Blocked before any thread starts: only the loop below takes them.
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGCHLD);
  sigaddset(&wanted, SIGTERM);
  sigaddset(&wanted, SIGINT);
  pthread_sigmask(SIG_BLOCK, &wanted, nullptr);

  fs::create_directories(settings.journalDir);
  MockSystemd mock(settings.bus);
  const fs::path failReload = settings.controlDir / "fail-Reload";
  mock.SetFailureHook([failReload](const std::string& method) -> std::optional<std::string> {
    if (method == "Reload" && fs::exists(failReload)) return "reload failed on purpose";
    return std::nullopt;
  });
  Supervisor sup(mock, settings);
  sup.Reload();
  mock.SetReloadHandler([&sup] { sup.Reload(); });
  mock.SetJobHandler([&sup](const std::string& method, const std::string& unit) { return sup.Job(method, unit); });
  mock.SetResetFailedHandler([&sup](const std::string& unit) { sup.ResetFailed(unit); });
  std::thread restarts([&sup] { sup.RestartLoop(); });

  std::ofstream(settings.readyFile).close();
  logf("serving org.freedesktop.systemd1 on {}", settings.bus);

  for (;;) {
    siginfo_t info{};
    if (sigwaitinfo(&wanted, &info) < 0) continue;
    if (info.si_signo != SIGCHLD) break;
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) sup.ChildExited(pid, status);
  }
  logf("stopping");
  // Stopping waits for the reaper, so it runs on a thread of its own while
  // this one goes on reaping.
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    sup.StopAll();
    stopped = true;
  });
  while (!stopped) {
    timespec tick{0, 50'000'000};
    siginfo_t info{};
    if (sigtimedwait(&wanted, &info, &tick) == SIGCHLD) {
      int status = 0;
      pid_t pid;
      while ((pid = waitpid(-1, &status, WNOHANG)) > 0) sup.ChildExited(pid, status);
    }
  }
  stopper.join();
  restarts.join();
  return 0;
}

sd_bus* connect(const std::string& bus) {
  sd_bus* b = nullptr;
  int r = sd_bus_new(&b);
  if (r >= 0) r = sd_bus_set_address(b, bus.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(b, 1);
  if (r >= 0) r = sd_bus_start(b);
  if (r < 0) {
    sd_bus_unref(b);
    throw std::runtime_error(fmt::format("connecting to {}: {}", bus, std::strerror(-r)));
  }
  return b;
}

// Prints one property of a unit, as `systemctl show -p` would.
int get(const std::string& bus, const std::string& unit, const std::string& property) {
  sd_bus* b = connect(bus);
  int r = 0;
  char* path = nullptr;
  sd_bus_path_encode("/org/freedesktop/systemd1/unit", unit.c_str(), &path);
  int status = 1;
  for (const char* iface : {"org.freedesktop.systemd1.Unit", "org.freedesktop.systemd1.Service"}) {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    r = sd_bus_call_method(b, "org.freedesktop.systemd1", path, "org.freedesktop.DBus.Properties", "Get", &err,
                           &reply, "ss", iface, property.c_str());
    if (r < 0) {
      if (std::string_view(iface).ends_with("Service")) fmt::print(stderr, "{}: {}\n", property, err.message);
      sd_bus_error_free(&err);
      continue;
    }
    char type = 0;
    const char* contents = nullptr;
    sd_bus_message_peek_type(reply, &type, &contents);
    sd_bus_message_enter_container(reply, 'v', contents);
    std::string sig = contents != nullptr ? contents : "";
    if (sig == "s" || sig == "o") {
      const char* v = nullptr;
      sd_bus_message_read_basic(reply, sig[0], &v);
      fmt::print("{}\n", v != nullptr ? v : "");
      status = 0;
    } else if (sig == "u") {
      uint32_t v = 0;
      sd_bus_message_read_basic(reply, 'u', &v);
      fmt::print("{}\n", v);
      status = 0;
    } else if (sig == "t") {
      uint64_t v = 0;
      sd_bus_message_read_basic(reply, 't', &v);
      fmt::print("{}\n", v);
      status = 0;
    } else {
      fmt::print(stderr, "{}: unsupported type {}\n", property, sig);
    }
    sd_bus_message_unref(reply);
    break;
  }
  std::free(path);
  sd_bus_close_unref(b);
  return status;
}

int call(const std::string& bus, const std::string& method, const std::string& unit) {
  sd_bus* b = connect(bus);
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const bool job = method != "Reload" && method != "ResetFailedUnit";
  int r = method == "Reload"
              ? sd_bus_call_method(b, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                   "org.freedesktop.systemd1.Manager", "Reload", &err, &reply, "")
          : !job ? sd_bus_call_method(b, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                      "org.freedesktop.systemd1.Manager", method.c_str(), &err, &reply, "s",
                                      unit.c_str())
                 : sd_bus_call_method(b, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                      "org.freedesktop.systemd1.Manager", method.c_str(), &err, &reply, "ss",
                                      unit.c_str(), "replace");
  int status = 0;
  if (r < 0) {
    fmt::print(stderr, "{}: {}\n", method, err.message != nullptr ? err.message : std::strerror(-r));
    status = 1;
  } else if (job) {
    const char* job = nullptr;
    sd_bus_message_read(reply, "o", &job);
    fmt::print("{}\n", job != nullptr ? job : "");
  }
  sd_bus_error_free(&err);
  sd_bus_message_unref(reply);
  sd_bus_close_unref(b);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    Settings s;
    std::vector<std::string> positional;
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      auto value = [&]() -> std::string {
        if (i + 1 >= args.size()) throw std::runtime_error(a + " wants a value");
        return args[++i];
      };
      if (a == "--bus") s.bus = value();
      else if (a == "--unit-dir") s.unitDir = value();
      else if (a == "--control") s.controlDir = value();
      else if (a == "--journal") s.journalDir = value();
      else if (a == "--ready") s.readyFile = value();
      else if (a == "--known") s.known.insert(value());
      else if (a.starts_with("--")) throw std::runtime_error("unknown flag " + a);
      else positional.push_back(a);
    }
    if (positional.size() == 3 && positional[0] == "get") return get(s.bus, positional[1], positional[2]);
    if (positional.size() >= 2 && positional.size() <= 3 && positional[0] == "call") {
      return call(s.bus, positional[1], positional.size() == 3 ? positional[2] : "");
    }
    if (positional.size() == 1 && positional[0] == "serve") {
      if (s.unitDir.empty() || s.controlDir.empty() || s.journalDir.empty() || s.readyFile.empty()) {
        throw std::runtime_error("serve wants --unit-dir, --control, --journal and --ready");
      }
      return serve(s);
    }
    throw std::runtime_error("usage: hovrel_e2e_systemd serve ... | get UNIT PROPERTY | call METHOD [UNIT]");
  } catch (const std::exception& e) {
    fmt::print(stderr, "hovrel_e2e_systemd: {}\n", e.what());
    return 1;
  }
}
