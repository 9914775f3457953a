/*
 * Builds two sets of facts about a unit, one parsed from its file text and one overlaid with the
 * properties the service manager reports, and lists where they differ. readUnitView copies the
 * file's facts, lets merged overwrite those that were reported, then compares the two field by
 * field. Facts derived from others are recomputed through setCommand and setEnvironmentFacts, so a
 * new command or environment has to go through them. unitExecutable works on such facts, filling
 * in variables from their environment list before it judges the path.
 */
#include "internal/core/gitea/unitview.hpp"

#include <cctype>
#include <optional>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/gotext.hpp"
#include "internal/core/capabilities.hpp"

namespace hovrel::core {
namespace {

const service::PropertyValue* property(const service::Properties& props, const char* name) {
  auto it = props.find(name);
  return it == props.end() ? nullptr : &it->second;
}

// Null covers both an absent property and one of another type, so merged keeps the file's value in
// either case. The pointer refers into props.
const std::string* stringProperty(const service::Properties& props, const char* name) {
  const auto* v = property(props, name);
  return v == nullptr ? nullptr : std::get_if<std::string>(&v->v);
}

// Elements that are not strings are skipped, and a value that is not an array gives an empty list.
std::vector<std::string> strings(const service::PropertyValue& v) {
  std::vector<std::string> out;
  if (const auto* items = std::get_if<service::PropertyArray>(&v.v)) {
    for (const auto& item : *items) {
      if (const auto* s = std::get_if<std::string>(&item.v)) out.push_back(*s);
    }
  }
  return out;
}

// ExecStart's entries, each (path, argv, ignore-failure, timestamps...):
// systemd has already taken the prefixes off and put the program's path
// apart from argv[0]. A simple service runs the first.
std::optional<std::vector<std::string>> execCommand(const service::PropertyValue& v) {
  const auto* entries = std::get_if<service::PropertyArray>(&v.v);
  if (entries == nullptr) return std::nullopt;
  // An empty array is an answer, an empty command that replaces the file's; nullopt means an
  // unexpected shape, and merged then leaves the file's command alone.
  if (entries->empty()) return std::vector<std::string>{};
  const auto* entry = std::get_if<service::PropertyStruct>(&entries->front().v);
  if (entry == nullptr || entry->fields.size() < 2) return std::nullopt;
  const auto* path = std::get_if<std::string>(&entry->fields[0].v);
  if (path == nullptr) return std::nullopt;
  std::vector<std::string> command{*path};
  auto argv = strings(entry->fields[1]);
  // argv[0] is dropped because path already stands in its place. The check for an empty argv keeps
  // begin() + 1 within range.
  if (!argv.empty()) command.insert(command.end(), argv.begin() + 1, argv.end());
  return command;
}

// f arrives holding the file's facts. A property that is present but empty still replaces its
// fact.
unitFacts merged(unitFacts f, const service::Properties& props) {
  if (const auto* v = stringProperty(props, "User")) f.User = *v;
  if (const auto* v = stringProperty(props, "Group")) f.Group = *v;
  // "!" marks a directory that may be missing, as "-" does in the file.
  if (const auto* v = stringProperty(props, "WorkingDirectory")) f.WorkingDirectory = v->starts_with('!') ? v->substr(1) : *v;
  if (const auto* v = property(props, "Environment")) {
    f.Environment = strings(*v);
    // Home and DockerHost are read out of Environment; without this call they would still describe
    // the file's list.
    setEnvironmentFacts(f);
  }
  if (const auto* v = property(props, "ExecStart")) {
    if (auto command = execCommand(*v)) setCommand(f, std::move(*command));
  }
  return f;
}

std::string joined(const std::vector<std::string>& words) { return fmt::format("{}", fmt::join(words, " ")); }

void noteChange(unitView& view, std::string_view fact, const std::string& file, const std::string& runs) {
  if (file == runs) return;
  view.DropInChanges.push_back(fmt::format("{}: the unit file says {}, systemd runs {}", fact, base::Quote(file), base::Quote(runs)));
}

// The value of name in env; none when the unit does not set it.
std::optional<std::string> lookupEnv(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env) {
    // The size check comes first so that e[name.size()] is in range, and the '=' check keeps HOME
    // from matching HOMEDIR=/x. An entry "HOME=" yields an empty string, not nullopt.
    if (e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=') return e.substr(name.size() + 1);
  }
  return std::nullopt;
}

// The cast is needed because isalnum is undefined for negative values other than EOF, which a
// plain char can hold.
bool nameChar(char ch) { return std::isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '_'; }

std::string redo(std::string_view unit) {
  return fmt::format("write the executable's absolute path in {}'s ExecStart=, run `systemctl daemon-reload`, then re-run", unit);
}

}  // namespace

void setCommand(unitFacts& f, std::vector<std::string> command) {
  f.Command = std::move(command);
  f.Binary = f.Command.empty() ? "" : f.Command.front();
  f.ExecStart = joined(f.Command);
  // Cleared first, so that a command without --config does not keep the path of the one before it.
  f.ConfigPath.clear();
  // Starts past the executable. A later --config overrides an earlier one, and one with no word
  // after it is ignored.
  for (size_t i = 1; i < f.Command.size(); ++i) {
    if (f.Command[i] == "--config" && i + 1 < f.Command.size()) {
      f.ConfigPath = f.Command[i + 1];
    } else if (f.Command[i].starts_with("--config=")) {
      f.ConfigPath = f.Command[i].substr(std::string_view("--config=").size());
    }
  }
}

void setEnvironmentFacts(unitFacts& f) {
  f.Home = lookupEnv(f.Environment, "HOME").value_or("");
  f.DockerHost = lookupEnv(f.Environment, "DOCKER_HOST").value_or("");
}

std::string execPath(std::string_view first) {
  // Strips a run of these characters in any order and number: "-@/bin/x" gives "/bin/x". A word
  // made only of them gives an empty string.
  const size_t at = first.find_first_not_of("-@:+!");
  return at == std::string_view::npos ? "" : std::string(first.substr(at));
}

unitView readUnitView(const Core& c, const base::Context& ctx, const std::string& unit, const std::string& text) {
  unitView view;
  view.File = parseUnitFacts(text);
  view.Runs = view.File;
  auto props = serviceProperties(c, ctx, unit);
  // Without systemd's answer the file is the best word there is; an OpenRC
  // host has no unit to read at all.
  if (!props) return view;
  view.Runs = merged(view.File, *props);
  noteChange(view, "User", view.File.User, view.Runs.User);
  noteChange(view, "Group", view.File.Group, view.Runs.Group);
  // Joins Command instead of using ExecStart, since the file's ExecStart can still carry prefixes
  // that systemd's answer lacks and would look like a change.
  noteChange(view, "ExecStart", joined(view.File.Command), joined(view.Runs.Command));
  noteChange(view, "WorkingDirectory", view.File.WorkingDirectory, view.Runs.WorkingDirectory);
  noteChange(view, "Environment", joined(view.File.Environment), joined(view.Runs.Environment));
  return view;
}

base::Result<std::string> unitExecutable(const std::string& unit, const unitFacts& runs) {
  if (runs.Binary.empty()) {
    return base::Failf("core: {} names no executable in ExecStart= — {}", unit, redo(unit));
  }
  std::string exe;
  const std::string& s = runs.Binary;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '$' || i + 1 == s.size()) {
      exe += s[i];
      continue;
    }
    std::string name;
    if (s[i + 1] == '{') {
      const size_t end = s.find('}', i + 2);
      // For "${ACT}/bin" i is 0 and end is 5, so the name is the 3 characters from index 2.
      // Without a closing brace the rest of the word is the name.
      name = s.substr(i + 2, end == std::string::npos ? std::string::npos : end - i - 2);
      i = end == std::string::npos ? s.size() : end;
    } else {
      size_t end = i + 1;
      while (end < s.size() && nameChar(s[end])) ++end;
      name = s.substr(i + 1, end - i - 1);
      // Left on the name's last character because the loop adds one: for "$BIN" end is 4 and i
      // becomes 3.
      i = end - 1;
    }
    auto value = lookupEnv(runs.Environment, name);
    if (!value) {
      return base::Failf("core: {} runs {}, whose variable ${} the unit does not set — {}", unit, base::Quote(s),
                         name, redo(unit));
    }
    exe += *value;
  }
  // Checked after expansion, since the values decide it: ACT=act turns "${ACT}/bin/x" into
  // "act/bin/x", which is refused.
  if (!exe.starts_with('/')) {
    return base::Failf("core: {} runs {}, which is not an absolute path — {}", unit, base::Quote(exe), redo(unit));
  }
  return exe;
}

}  // namespace hovrel::core
