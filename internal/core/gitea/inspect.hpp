#pragma once
// The read-only look at the live Gitea install: executable and its version,
// gitea.service and whether this system wrote it, whether it is running, and
// what app.ini says about paths, the service user and the HTTP port. It never
// fails; whatever it cannot find out becomes a note, so the dashboard can
// show it while an operation runs elsewhere.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/process.hpp"

namespace hovrel::core {

class Core;

struct GiteaInspection {
  bool BinaryPresent = false;     // exists, not a directory, some execute bit set
  std::string BinaryVersion;      // X.Y.Z from "--version", no "v"; empty when unknown
  bool UnitPresent = false;       // gitea.service could be read
  bool UnitOurs = false;          // byte for byte what our template renders from its values
  bool UnitBindCap = false;       // AmbientCapabilities grants CAP_NET_BIND_SERVICE
  std::optional<bool> Active;     // absent when undetermined
  bool ConfigPresent = false;     // app.ini could be read
  std::string ConfigPath;
  std::string WorkDir;
  std::string LogDir;
  std::string RunUser;            // the account Gitea runs as
  // The account before app.ini had its say: the unit's User=, else "git".
  // RunUser differs from it only where app.ini's RUN_USER took its place.
  std::string UnitRunUser;
  std::string HTTPPort;           // [server] HTTP_PORT as written; empty when absent
  // What app.ini itself names, as written; empty when absent. app.ini is
  // Gitea's account's to write, so the operations check these before acting
  // on them.
  std::string ConfigRunUser;      // RUN_USER
  std::string ConfigWorkPath;     // WORK_PATH
  std::string ConfigLogPath;      // [log] ROOT_PATH
  // app.ini's owner, from the very descriptor it was read through; absent
  // when app.ini was not read.
  std::optional<uid_t> ConfigOwner;
  std::vector<std::string> PreserveReasons;  // why rewriting the unit would do harm
  std::vector<std::string> Notes;            // what could not be found out
  // The facts of gitea.service its drop-ins change (unitView::DropInChanges).
  std::vector<std::string> UnitDropInChanges;

  bool Installed() const { return BinaryPresent || UnitPresent || ConfigPresent; }
};

// What a unit file says; every field empty when not found.
struct unitFacts {
  std::string ExecStart;         // the whole value
  std::string Binary;            // ExecStart's executable, without systemd's prefixes
  std::string ConfigPath;        // ExecStart's --config argument
  // The executable and its arguments as systemd passes them (after "@" the
  // word that becomes argv[0] is not among them).
  std::vector<std::string> Command;
  std::string WorkingDirectory;  // without the "-" that lets it be missing
  std::string User;
  std::string Group;
  std::string Home;              // Environment HOME=
  std::string DockerHost;        // Environment DOCKER_HOST=
  // Every Environment= entry, KEY=VALUE, a later KEY replacing an earlier one.
  std::vector<std::string> Environment;
};

// The account Gitea's service runs as: its unit's User=, else "git".
std::string giteaAccountName(const Core& c);
// Who runs Gitea's executable for root ("--version", "generate secret"):
// root only when no other account can change it, otherwise Gitea's account
// (executableRunAs).
base::Result<std::optional<base::Credential>> giteaRunAs(const Core& c);

// Fills BinaryPresent, BinaryVersion and the executable's notes of insp from
// the Core's executable path; nothing else is touched. Pass an empty record to
// learn only the installed version.
void inspectBinary(const Core& c, const base::Context& ctx, GiteaInspection& insp);
// gitea.service (system scope): presence, ownership, active state, bind capability.
void inspectUnit(const Core& c, const base::Context& ctx, GiteaInspection& insp);
// app.ini at insp.ConfigPath as inspectUnit left it.
void inspectConfig(GiteaInspection& insp);

// A unit whose --config is relative names a file that depends on whoever
// reads it; no operation reads or writes it.
base::Status refuseRelativeConfig(const GiteaInspection& insp);
// An app.ini that is there but cannot be read is not a missing install: the
// operation names the read error instead of going on as if there were none.
// A FIFO, a device, a link the layer does not follow or a file with several
// hard links counts as unreadable.
base::Status refuseUnreadableConfig(const GiteaInspection& insp);
// app.ini can name root as the account Gitea runs as; an operation that
// would then hand files or the unit to root refuses instead.
base::Status refuseRootRunUser(const Core& c, const GiteaInspection& insp);
// app.ini can also hand Gitea's service to another account (one in the
// docker or disk group, say): a RUN_USER that takes the unit's account's
// place is taken only from an app.ini of root's or of that very account.
base::Status refuseForeignRunUser(const Core& c, const GiteaInspection& insp);
// A path from app.ini that is not absolute names a place that depends on
// whoever resolves it; no operation creates or hands over such a directory.
base::Status refuseRelativeAppPaths(const GiteaInspection& insp);

// Key=value facts of a unit file, continuation lines joined by one blank.
unitFacts parseUnitFacts(std::string_view unit);
// The systemd unit this system would write for what a live unit says, to
// compare with it or put in its place.
base::Result<std::string> renderUnitFromFacts(const Core& c, const unitFacts& facts, const std::string& configPath);

// The output trimmed of white space and cut before its first line feed.
std::string firstLine(std::string_view output);

}  // namespace hovrel::core
