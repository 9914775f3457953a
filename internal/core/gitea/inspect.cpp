#include "internal/core/gitea/inspect.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <variant>

#include "internal/base/dir.hpp"
#include "internal/base/gotext.hpp"
#include "internal/base/regularfile.hpp"
#include "internal/config/document.hpp"
#include "internal/core/capabilities.hpp"
#include "internal/core/core.hpp"
#include "internal/core/gitea/unitview.hpp"
#include "internal/core/runas.hpp"
#include "internal/core/versionpatterns.hpp"
#include "internal/gitea/unit.hpp"

namespace hovrel::core {
namespace {

constexpr std::string_view kGiteaUnit = gitea::kUnitName;
constexpr auto kVersionTimeout = std::chrono::seconds(5);
constexpr uint64_t kCapNetBindService = uint64_t{1} << 10;

bool isSpace(char ch) {
  return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}

// A unit value split into words as systemd splits ExecStart and
// Environment: whitespace separates, single or double quotes group, and a
// backslash escapes (C escapes such as \n and \xHH included). Reading a
// quoted --config as a literal would name a different file than the one
// Gitea reads.
std::vector<std::string> unitWords(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    if (i >= s.size()) break;
    std::string word;
    char quote = 0;
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (quote == 0 && isSpace(c)) break;
      if (c == '\\' && i + 1 < s.size()) {
        char e = s[++i];
        switch (e) {
          case 'n': word += '\n'; break;
          case 't': word += '\t'; break;
          case 'r': word += '\r'; break;
          case 'a': word += '\a'; break;
          case 'b': word += '\b'; break;
          case 'f': word += '\f'; break;
          case 'v': word += '\v'; break;
          case 's': word += ' '; break;
          case 'x':
            if (i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
              word += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
              i += 2;
            } else {
              word += e;
            }
            break;
          default: word += e; break;
        }
        continue;
      }
      if (quote != 0 && c == quote) {
        quote = 0;
        continue;
      }
      if (quote == 0 && (c == '"' || c == '\'')) {
        quote = c;
        continue;
      }
      word += c;
    }
    out.push_back(std::move(word));
  }
  return out;
}

// A decimal integer with an optional sign and nothing else around it.
std::optional<int> parsePort(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// systemd keeps one value per variable: a later assignment replaces it.
void setEnvironment(std::vector<std::string>& env, const std::string& entry) {
  const std::string name = entry.substr(0, entry.find('=') + 1);
  auto same = [&](const std::string& e) { return e.substr(0, e.find('=') + 1) == name; };
  if (auto it = std::ranges::find_if(env, same); it != env.end()) {
    *it = entry;
  } else {
    env.push_back(entry);
  }
}

void applyFact(unitFacts& f, std::string_view key, std::string_view value) {
  if (key == "User") {
    f.User = value;
  } else if (key == "Group") {
    f.Group = value;
  } else if (key == "WorkingDirectory") {
    f.WorkingDirectory = value.starts_with('-') ? value.substr(1) : value;
  } else if (key == "ExecStart") {
    auto words = unitWords(value);
    std::vector<std::string> command;
    if (!words.empty()) {
      // After "@" the second word is only argv[0]; the program gets it in
      // place of its own name.
      std::string exe = execPath(words.front());
      const bool argv0 = words.front().substr(0, words.front().size() - exe.size()).contains('@');
      const size_t args = std::min<size_t>(argv0 ? 2 : 1, words.size());
      command.push_back(std::move(exe));
      command.insert(command.end(), words.begin() + static_cast<std::ptrdiff_t>(args), words.end());
    }
    setCommand(f, std::move(command));
    f.ExecStart = value;
  } else if (key == "Environment") {
    if (value.empty()) f.Environment.clear();
    for (const auto& field : unitWords(value)) {
      if (field.contains('=')) setEnvironment(f.Environment, field);
    }
    setEnvironmentFacts(f);
  }
}

}  // namespace

std::string firstLine(std::string_view output) {
  auto s = base::TrimSpace(output);
  if (auto nl = s.find('\n'); nl != std::string::npos) s.resize(nl);
  return s;
}

base::Result<std::string> renderUnitFromFacts(const Core& c, const unitFacts& facts, const std::string& configPath) {
  return gitea::RenderUnit({
      .User = facts.User,
      .Group = facts.Group.empty() ? facts.User : facts.Group,
      .Home = facts.Home,
      .WorkingDirectory = facts.WorkingDirectory,
      .BinaryPath = facts.Binary.empty() ? c.paths().Binary : facts.Binary,
      .ConfigPath = configPath,
      .LogDir = "",
  });
}

unitFacts parseUnitFacts(std::string_view unit) {
  unitFacts f;
  std::string pending;
  bool continuing = false;
  size_t pos = 0;
  while (pos <= unit.size()) {
    size_t nl = unit.find('\n', pos);
    if (nl == std::string_view::npos) nl = unit.size();
    std::string line = base::TrimSpace(unit.substr(pos, nl - pos));
    pos = nl + 1;
    if (!continuing &&
        (line.empty() || line.front() == '#' || line.front() == ';' || line.front() == '[')) {
      continue;
    }
    if (!line.empty() && line.back() == '\\') {
      line.pop_back();
      pending += base::TrimSpace(line);
      pending += ' ';
      continuing = true;
      continue;
    }
    std::string logical = pending + line;
    pending.clear();
    continuing = false;
    auto eq = logical.find('=');
    if (eq == std::string::npos) continue;
    applyFact(f, base::TrimSpace(std::string_view(logical).substr(0, eq)),
              base::TrimSpace(std::string_view(logical).substr(eq + 1)));
  }
  return f;
}

std::string giteaAccountName(const Core& c) {
  auto text = readUnit(c, std::string(kGiteaUnit), service::Scope::System);
  if (!text) return "git";
  // The account systemd runs Gitea as, a drop-in's User= included: the
  // file's own line may name another account than the one that owns the
  // executable.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  const unitView view = readUnitView(c, ctx, std::string(kGiteaUnit), *text);
  cancel();
  if (!view.Runs.User.empty()) return view.Runs.User;
  return "git";
}

base::Result<std::optional<base::Credential>> giteaRunAs(const Core& c) {
  return executableRunAs(c, c.paths().Binary, giteaAccountName(c), RootAccount::Refused);
}

void inspectBinary(const Core& c, const base::Context& ctx, GiteaInspection& insp) {
  const std::string& path = c.paths().Binary;
  // Looked at through the held-directory layer: the path may be a link into
  // Gitea's account's own directories.
  auto st = base::StatEntry(path);
  if (!st) {
    if (st.error().IsNotFound()) return;
    insp.Notes.push_back(fmt::format("binary: {}", st.error()));
    return;
  }
  if (S_ISDIR(st->st_mode) || (st->st_mode & 0111) == 0) {
    insp.Notes.push_back(fmt::format("binary: {} exists but is not executable", path));
    return;
  }
  insp.BinaryPresent = true;

  auto runAs = giteaRunAs(c);
  if (!runAs) {
    insp.Notes.push_back(fmt::format("binary version: {}", runAs.error()));
    return;
  }
  auto [runCtx, cancel] = base::WithTimeout(ctx, kVersionTimeout);
  auto r = c.host().runBinary(runCtx, path, {"--version"}, *runAs);
  cancel();
  if (!r.status) {
    insp.Notes.push_back(fmt::format("binary version: {}", r.status.error()));
    return;
  }
  if (auto v = firstMatch(giteaVersionRe(), r.out)) {
    insp.BinaryVersion = *v;
  } else {
    insp.Notes.push_back(
        fmt::format("binary version: unrecognised --version output {}", base::Quote(firstLine(r.out))));
  }
}

void inspectUnit(const Core& c, const base::Context& ctx, GiteaInspection& insp) {
  const std::string unit(kGiteaUnit);
  auto text = readUnit(c, unit, service::Scope::System);
  if (!text) {
    if (text.error().IsNotFound()) return;
    insp.Notes.push_back(fmt::format("unit: {}", text.error()));
    return;
  }
  insp.UnitPresent = true;
  const unitView view = readUnitView(c, ctx, unit, *text);
  const unitFacts& facts = view.Runs;
  insp.UnitDropInChanges = view.DropInChanges;
  if (!facts.ConfigPath.empty()) insp.ConfigPath = facts.ConfigPath;
  if (!facts.WorkingDirectory.empty()) insp.WorkDir = facts.WorkingDirectory;
  if (!facts.User.empty()) insp.RunUser = insp.UnitRunUser = facts.User;

  // Compared with the systemd rendering whatever the init system: only
  // systemd units can be read back, and that is what this system writes there.
  // The file is what this system wrote, so it is rendered from what the file
  // alone says.
  const std::string fileConfig = view.File.ConfigPath.empty() ? c.paths().Config : view.File.ConfigPath;
  auto rendered = renderUnitFromFacts(c, view.File, fileConfig);
  insp.UnitOurs = rendered && base::TrimSpace(*rendered) == base::TrimSpace(*text);

  if (auto active = c.deps().Units->IsActive(ctx, unit)) {
    insp.Active = *active;
  } else {
    insp.Notes.push_back(fmt::format("unit active: {}", active.error()));
  }

  auto caps = serviceProperty(c, ctx, unit, "AmbientCapabilities");
  if (!caps) {
    insp.Notes.push_back(fmt::format("unit capabilities: {}", caps.error()));
  } else if (const auto* mask = std::get_if<uint64_t>(&caps->v)) {
    insp.UnitBindCap = (*mask & kCapNetBindService) != 0;
  }
}

bool relativeConfig(const GiteaInspection& insp) {
  return !insp.ConfigPath.empty() && insp.ConfigPath.front() != '/';
}

base::Status refuseUnreadableConfig(const GiteaInspection& insp) {
  if (insp.ConfigPresent) return base::Ok();
  if (auto data = base::ReadRegularFile(insp.ConfigPath); !data && !data.error().IsNotFound()) {
    return base::Failf("core: reading {}: {}", insp.ConfigPath, data.error());
  }
  return base::Ok();
}

base::Status refuseRootRunUser(const Core& c, const GiteaInspection& insp) {
  const std::string& user = insp.ConfigRunUser;
  if (user.empty()) return base::Ok();
  // An account the host cannot look up is created later as a system account,
  // which is never uid 0.
  auto acct = c.host().lookupUser(user);
  if (user != "root" && (!acct || acct->Uid != "0")) return base::Ok();
  return base::Failf(
      "core: app.ini sets RUN_USER = {}, which is root — hovrel never runs Gitea as root; set "
      "RUN_USER to Gitea's own account",
      user);
}

namespace {

// Whether app.ini belongs to user; an account the host cannot look up owns
// no file.
bool ownedBy(const Core& c, const GiteaInspection& insp, const std::string& user) {
  if (!insp.ConfigOwner) return false;
  auto acct = c.host().lookupUser(user);
  return acct && base::ParseDecimal<uid_t>(acct->Uid) == *insp.ConfigOwner;
}

// Who app.ini belongs to, in words: the unit's account by name, as on a
// stock install; root by name; anyone else by number, since the host is
// asked for accounts by name only.
std::string configOwnerName(const Core& c, const GiteaInspection& insp) {
  if (!insp.ConfigOwner) return "an unknown account";
  if (*insp.ConfigOwner == 0) return "root";
  if (ownedBy(c, insp, insp.UnitRunUser)) return insp.UnitRunUser;
  return fmt::format("uid {}", *insp.ConfigOwner);
}

}  // namespace

base::Status refuseForeignRunUser(const Core& c, const GiteaInspection& insp) {
  if (insp.RunUser == insp.UnitRunUser) return base::Ok();
  const std::string& user = insp.RunUser;
  // Root's app.ini is the operator's word; one of the named account's own is
  // the operator's "gitea" account set up by hand. Only root or that account
  // could have made either.
  if (insp.ConfigOwner == uid_t{0} || ownedBy(c, insp, user)) return base::Ok();
  return base::Failf(
      "core: app.ini sets RUN_USER = {}, but app.ini belongs to {} — hovrel takes a new service "
      "account only from an app.ini owned by root or by that account; set RUN_USER back to {}, or "
      "give app.ini to {}, then re-run",
      user, configOwnerName(c, insp), insp.UnitRunUser, user);
}

base::Status refuseRelativeAppPaths(const GiteaInspection& insp) {
  struct named {
    std::string_view key;
    const std::string& value;
  };
  for (const named& p : {named{"WORK_PATH", insp.ConfigWorkPath}, named{"[log] ROOT_PATH", insp.ConfigLogPath}}) {
    if (p.value.empty() || p.value.front() == '/') continue;
    return base::Failf(
        "core: app.ini sets {} = {}, which is not an absolute path — make it absolute in app.ini, "
        "then re-run",
        p.key, p.value);
  }
  return base::Ok();
}

base::Status refuseRelativeConfig(const GiteaInspection& insp) {
  if (!relativeConfig(insp)) return base::Ok();
  return base::Failf(
      "core: gitea.service passes a relative app.ini path {} to --config — make it absolute in the "
      "unit, daemon-reload, then re-run",
      base::Quote(insp.ConfigPath));
}

namespace {

// app.ini and the status of the descriptor it was read through: whose
// file said what is then one answer, not two looks that a swap could split.
base::Result<base::FileContent> readConfig(const std::string& path) {
  auto e = base::Dir::OpenParent(path);
  if (!e) return e.error();
  return e->Parent.ReadFileAndStat(e->Name);
}

}  // namespace

void inspectConfig(GiteaInspection& insp) {
  if (relativeConfig(insp)) {
    insp.Notes.push_back(fmt::format("config: relative --config path {} not read", base::Quote(insp.ConfigPath)));
    return;
  }
  auto data = readConfig(insp.ConfigPath);
  if (!data) {
    if (data.error().IsNotFound()) return;
    insp.Notes.push_back(fmt::format("config: {}", data.error()));
    return;
  }
  insp.ConfigPresent = true;
  insp.ConfigOwner = data->Stat.st_uid;
  auto doc = config::ParseBytes(data->Data);
  if (!doc) {
    insp.Notes.push_back(fmt::format("config: {}", doc.error()));
    return;
  }
  auto value = [&](std::string_view section, std::string_view key) {
    return doc->Value(section, key).value_or("");
  };
  insp.ConfigRunUser = value("", "RUN_USER");
  insp.ConfigWorkPath = value("", "WORK_PATH");
  insp.ConfigLogPath = value("log", "ROOT_PATH");
  if (!insp.ConfigWorkPath.empty()) insp.WorkDir = insp.ConfigWorkPath;
  // The unit's User= is what systemd actually runs Gitea as; app.ini may only
  // fill in when the unit left the stock account.
  if (!insp.ConfigRunUser.empty() && insp.RunUser == "git") insp.RunUser = insp.ConfigRunUser;
  if (!insp.ConfigLogPath.empty()) insp.LogDir = insp.ConfigLogPath;
  if (auto v = value("server", "HTTP_PORT"); !v.empty()) insp.HTTPPort = v;
}

GiteaInspection Core::InspectGiteaInstall(const base::Context& ctx) const {
  GiteaInspection insp;
  insp.ConfigPath = paths().Config;
  insp.WorkDir = paths().WorkDir;
  insp.LogDir = paths().LogDir;
  insp.RunUser = insp.UnitRunUser = "git";

  inspectBinary(*this, ctx, insp);
  inspectUnit(*this, ctx, insp);
  inspectConfig(insp);

  if (insp.UnitPresent && !insp.UnitOurs) {
    insp.PreserveReasons.push_back(
        "the gitea.service unit was not written by this hovrel (hand-written or modified) — it "
        "will be preserved, not rewritten");
  }
  if (insp.UnitBindCap) {
    insp.PreserveReasons.push_back(
        "the unit grants CAP_NET_BIND_SERVICE (AmbientCapabilities) — required for binding ports "
        "below 1024");
  }
  if (auto port = parsePort(insp.HTTPPort); port && *port >= 1 && *port <= 1023) {
    insp.PreserveReasons.push_back(fmt::format(
        "Gitea listens on privileged port {} — losing the unit's capability grant would take the "
        "service down",
        *port));
  }
  return insp;
}

}  // namespace hovrel::core
