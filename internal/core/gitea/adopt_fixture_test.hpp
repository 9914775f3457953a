/*
 * Gives the adopt tests one host object whose state lives in real files. The constructor writes
 * the files and publishes the unit; a test may then rewrite them, call Adopt for the event list,
 * and look at the outcome with ReadUnitFile, Snapshot or From. A run reaches the mock through the
 * unit manager's bus connection, and each reload goes to Publish, which works out the unit's
 * properties afresh from disk. Unit manager, store and paths are shared by every Core built here,
 * so a second run sees what the first one left.
 */
#pragma once
// A hand-made Gitea for the adopt tests: app.ini, executable and secrets file
// under a temporary root, gitea.service in a temporary unit directory behind
// the real systemd back end, and a mock systemd on a private bus that, like
// systemd, merges the unit with its drop-ins at every reload (before its
// reply) and publishes the [Service] settings it finds.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/gotext.hpp"
#include "internal/core/core.hpp"
#include "internal/core/operation.hpp"
#include "internal/state/store.hpp"
#include "internal/systemd/bus.hpp"
#include "internal/systemd/manager.hpp"
#include "internal/testkit/dbus.hpp"
#include "internal/testkit/mocksystemd.hpp"
#include "internal/testkit/ops/corefakes.hpp"
#include "internal/testkit/ops/events.hpp"
#include "internal/testkit/tempdir.hpp"

namespace hovrel::core::adopttest {

namespace fs = std::filesystem;
using testkit::EventLines;
using testkit::MockProperty;
using testkit::MockUnit;

// AdoptFixture::Secrets repeats these four secret values as literals, so a value changed here has
// to change there too.
inline const std::string kAllSecretsIni =
    "APP_NAME = Gitea\nRUN_USER = git\n\n"
    "[server]\nDOMAIN = gitea.test\nHTTP_PORT = 3001\nLFS_JWT_SECRET = lfs-jwt-value\n\n"
    "[database]\nDB_TYPE = sqlite3\n\n"
    "[security]\nINSTALL_LOCK = true\nSECRET_KEY = secret-key-value\n"
    "INTERNAL_TOKEN = internal-token-value\n\n"
    "[oauth2]\nJWT_SECRET = jwt-secret-value\n";

// Ids the service account gets in these tests (they run as root, so files can
// be given to them).
inline constexpr uid_t kGitUID = 4242;
inline constexpr gid_t kGitGID = 4343;
// Reached through the group name gitea-readers in NewCore, and the primary group of none of the
// accounts there.
inline constexpr gid_t kOtherGID = 4444;
// An account of the operator's own making for Gitea, beside git.
inline constexpr uid_t kGiteaUID = 4545;
inline constexpr gid_t kGiteaGID = 4646;

// Quotes group and are dropped: A="x y" B gives the two words A=x y and B. A quote also sets in,
// so "" still yields an empty word, while a run of spaces yields none.
inline std::vector<std::string> splitWords(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  bool in = false, quoted = false;
  for (char c : s) {
    if (c == '"') {
      quoted = !quoted;
      in = true;
    } else if (c == ' ' && !quoted) {
      if (in) out.push_back(cur);
      cur.clear();
      in = false;
    } else {
      cur += c;
      in = true;
    }
  }
  if (in) out.push_back(cur);
  return out;
}

// The reload handler captures this, so the object has to stay at the address where it was built.
class AdoptHost {
 public:
  // Declaration order matters: bus must exist before mock takes its address, and root before
  // unitDir is derived from it. Destruction runs the other way, so this object's hold on units
  // goes before the mock and the bus do.
  testkit::TempDir root;
  testkit::PrivateBus bus;
  testkit::MockSystemd mock{bus.Address()};
  fs::path unitDir = root.Path("etc/systemd/system");
  std::shared_ptr<systemd::DbusManager> units;
  std::shared_ptr<state::Store> store;
  Paths paths;
  uint64_t starts = 0;  // bumps a run-time property at every reload

  AdoptHost() {
    const std::string address = bus.Address();
    units = systemd::NewManager({.systemUnitDir = unitDir.string(),
                                 .userUnitDir = "",
                                 .openBus = [address](service::Scope) {
                                   // The scope is ignored, so whichever one is asked for gets the
                                   // private bus and not the machine's own. The address is
                                   // captured by value because the callback outlives the
                                   // constructor.
                                   return systemd::OpenBusAt(address);
                                 }});
    // Made up front: every run takes its lock there.
    fs::create_directories(root.Under("/var/lib/hovrel"));
    store = std::make_shared<state::Store>(root.Under("/var/lib/hovrel"));
    paths = DefaultPaths();
    paths.Binary = root.Under("/usr/local/bin/gitea");
    paths.Config = root.Under("/etc/gitea/app.ini");
    paths.Secrets = root.Under("/etc/gitea/secrets.ini");
    paths.WorkDir = root.Under("/var/lib/gitea");
    root.Write("usr/local/bin/gitea", "#!/bin/sh\n", 0755);
    // Has to follow the path assignments: WriteConfig chowns paths.Config, and HandUnit builds the
    // unit text from paths.
    WriteConfig(kAllSecretsIni, 0644);
    WriteUnit(HandUnit());
    // WriteUnit has already published once by calling Publish directly, so starts is 1 here and
    // the first reload makes it 2.
    mock.SetReloadHandler([this] { Publish(); });
  }

  std::string Config() const { return paths.Config; }
  // The trailing slash makes the unit spell the directory differently from paths.WorkDir.
  std::string WorkDir() const { return paths.WorkDir + "/"; }

  // The unit Gitea's documentation shows, with this root's paths.
  std::string HandUnit(std::string_view serviceExtra =
                           "Restart=on-failure\nRestartSec=5s\nLimitNOFILE=65535\n") const {
    // The extra text lands directly before the Environment line, so it must be empty or end in a
    // newline. HOME stays a literal path outside the root, the same one lookupUser gives for git.
    return fmt::format(
        "[Unit]\nDescription=Gitea (Git with a cup of tea)\nAfter=network.target\n\n"
        "[Service]\nType=simple\nUser=git\nGroup=git\nWorkingDirectory={wd}\n"
        "ExecStart={bin} web --config {cfg}\n{extra}"
        "Environment=USER=git HOME=/var/lib/gitea GITEA_WORK_DIR={wd}\n\n"
        "[Install]\nWantedBy=multi-user.target\n",
        fmt::arg("wd", WorkDir()), fmt::arg("bin", paths.Binary), fmt::arg("cfg", paths.Config),
        fmt::arg("extra", serviceExtra));
  }

  void WriteConfig(std::string_view text, mode_t mode) {
    root.Write("etc/gitea/app.ini", text, mode);
    if (::chown(paths.Config.c_str(), 0, 0) != 0) ADD_FAILURE() << "chown app.ini";
  }

  // A unit file as the operator left it, already loaded by systemd.
  void WriteUnit(std::string_view text) {
    fs::create_directories(unitDir);
    // The stream is a temporary, closed at the end of this statement, so Publish reads the
    // complete file. Drop-ins already on disk stay and are merged again.
    std::ofstream(unitDir / "gitea.service", std::ios::binary | std::ios::trunc) << text;
    Publish();
  }

  // The name may include a subdirectory, such as gitea.service.d/50-operator.conf. A missing file
  // reads as an empty string, just like an empty one.
  std::string ReadUnitFile(std::string_view name = "gitea.service") const {
    std::ifstream in(unitDir / name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The unit with its drop-ins merged as systemd merges them.
  void Publish() {
    std::vector<fs::path> files = {unitDir / "gitea.service"};
    std::vector<fs::path> dropIns;
    std::error_code ec;
    // With the error code overload a missing drop-in directory gives an empty loop instead of an
    // exception.
    for (const auto& e : fs::directory_iterator(unitDir / "gitea.service.d", ec)) {
      if (e.path().extension() == ".conf") dropIns.push_back(e.path());
    }
    // Directory order is unspecified, and later files override earlier ones, so 10-a.conf has to
    // be read before 50-b.conf.
    std::sort(dropIns.begin(), dropIns.end());
    files.insert(files.end(), dropIns.begin(), dropIns.end());

    std::vector<MockProperty::ExecCommand> exec;
    std::vector<std::string> env;
    std::map<std::string, std::string> other;
    for (const auto& f : files) {
      std::ifstream in(f);
      // The section starts empty for each file, so a drop-in needs its own [Service] header before
      // its settings count.
      std::string raw, section;
      while (std::getline(in, raw)) {
        std::string line = base::TrimSpace(raw);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
          section = line;
          continue;
        }
        // Splitting at the first equals sign keeps later ones in the value: Environment=USER=git
        // gives the key Environment and the value USER=git.
        auto eq = line.find('=');
        if (section != "[Service]" || eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "ExecStart") {
          auto argv = splitWords(value);
          // An empty ExecStart= drops the commands gathered so far. A drop-in replaces the command
          // by giving that line first and then its own; without it, the new command is added to
          // the list.
          if (argv.empty()) exec.clear();
          else exec.push_back({.path = argv[0], .argv = argv});
        } else if (key == "Environment") {
          if (value.empty()) env.clear();
          for (const auto& kv : splitWords(value)) {
            // The name keeps its equals sign, so USER=gitea replaces USER=git in place but leaves
            // USERNAME=x alone.
            auto name = kv.substr(0, kv.find('=') + 1);
            auto it = std::find_if(env.begin(), env.end(),
                                   [&](const std::string& e) { return e.starts_with(name); });
            if (it != env.end()) *it = kv;
            else env.push_back(kv);
          }
        } else {
          other[key] = value;
        }
      }
    }
    // Two reads on either side of a reload differ in ExecMainStartTimestamp even when the unit
    // files did not change.
    ++starts;
    std::map<std::string, MockProperty> props = {
        {"ExecStart", MockProperty::Exec(exec)},
        {"Environment", MockProperty::Strings(env)},
        {"MainPID", MockProperty::U32(4100)},
        {"ExecMainStartTimestamp", MockProperty::U64(starts)},
    };
    // try_emplace keeps the four entries above if a unit file happens to set a key of the same
    // name.
    for (const auto& [k, v] : other) props.try_emplace(k, MockProperty::String(v));
    // The unit is reported active and enabled whatever the files say.
    mock.UpdateUnit("gitea.service", [&](MockUnit& u) {
      u.activeState = "active";
      u.subState = "running";
      u.unitFileState = "enabled";
      u.serviceProperties = props;
    });
  }

  std::shared_ptr<Core> NewCore(std::shared_ptr<StageHook> hook = nullptr) {
    Deps d;
    d.Units = units;
    d.InitKind = service::Kind::Systemd;
    d.Store = store;
    d.Paths = paths;
    HostFuncs h;
    h.runBinary = [](const base::Context&, const std::string&, const std::vector<std::string>&,
                     const std::optional<base::Credential>&) {
      return CmdOutput{"Gitea version 1.24.0 built with GNU Make 4.3\n", base::Ok()};
    };
    // toor is a second name for uid 0, which lets a test tell a check on the id from a check on
    // the name root. gitea exists as a user but not in lookupGroup, so its group is known by
    // number alone.
    h.lookupUser = [](const std::string& name) -> base::Result<Account> {
      if (name == "git") return Account{std::to_string(kGitUID), std::to_string(kGitGID), "/var/lib/gitea"};
      if (name == "gitea") return Account{std::to_string(kGiteaUID), std::to_string(kGiteaGID), "/srv/gitea"};
      if (name == "toor") return Account{"0", "0", "/root"};
      return base::Failf("user: unknown user {}", name);
    };
    h.lookupGroup = [](const std::string& name) -> base::Result<std::string> {
      if (name == "git") return std::to_string(kGitGID);
      if (name == "gitea-readers") return std::to_string(kOtherGID);
      return base::Failf("group: unknown group {}", name);
    };
    return Core::New(std::move(d), std::move(h), std::move(hook));
  }

  std::vector<Event> Adopt(AdoptOpts opts, const base::Context& ctx = base::Context::Background(),
                           std::shared_ptr<StageHook> hook = nullptr) {
    // The Core pointer is a temporary, released before Drain runs, so nothing here keeps the Core
    // alive while the queue is read.
    auto q = NewCore(std::move(hook))->AdoptGitea(ctx, std::move(opts));
    return Drain(q);
  }

  // Every file under the root with its bytes, mode and owner: what a refused
  // run must leave as it was.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root.path())) {
      // The state directory is left out because every run takes its lock there, even one that is
      // refused.
      if (e.path().string().find("/var/lib/hovrel") != std::string::npos) continue;
      struct stat st {};
      ::lstat(e.path().c_str(), &st);
      std::string content;
      if (S_ISREG(st.st_mode)) {
        std::ifstream in(e.path(), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        content = s.str();
      }
      // The mode includes the file type bits: a 0644 file owned by root reads 100644 0:0 followed
      // by its bytes. Directories and symlinks are listed too, with empty content; lstat describes
      // the link itself, not its target.
      out[e.path().string()] = fmt::format("{:o} {}:{} {}", st.st_mode, st.st_uid, st.st_gid, content);
    }
    return out;
  }
};

// The event lines from the named stage on.
inline std::vector<std::string> From(const std::vector<std::string>& lines, std::string_view stage) {
  // Takes the first matching header and keeps it in the result. A stage that never ran gives an
  // empty list.
  auto it = std::find(lines.begin(), lines.end(), "==> " + std::string(stage));
  return {it, lines.end()};
}

}  // namespace hovrel::core::adopttest
