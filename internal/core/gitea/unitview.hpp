#pragma once
// A unit as the service manager will run it. The unit file alone can be
// contradicted by its drop-ins (what `systemctl edit` writes), so the facts an
// operation acts on (the account, the executable, the paths) come from
// systemd's own merged properties; the file's text stays what this system
// renders from and compares with.

#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/core/gitea/inspect.hpp"

namespace hovrel::core {

class Core;

struct unitView {
  unitFacts File;  // what the unit file says
  unitFacts Runs;  // what the service manager will run: the file with its drop-ins
  // One line per fact a drop-in changed, naming the fact, the file's value
  // and the one that runs.
  std::vector<std::string> DropInChanges;
};

// The view of unit, whose file text was just read. Where the service manager
// reports no merged properties (a back end without them, a unit it has not
// loaded), what the file says is all there is to go by.
unitView readUnitView(const Core& c, const base::Context& ctx, const std::string& unit, const std::string& text);

// The executable the unit runs, as an absolute path with the unit's own
// variables put in. Anything else (a bare name, a relative path, a variable
// only an EnvironmentFile= or the manager could set) depends on who resolves
// it, so the operation refuses, naming the unit and what to change.
base::Result<std::string> unitExecutable(const std::string& unit, const unitFacts& runs);

// Facts that follow from others: Binary, ConfigPath and ExecStart from the
// command; Home and DockerHost from the environment.
void setCommand(unitFacts& f, std::vector<std::string> command);
void setEnvironmentFacts(unitFacts& f);

// ExecStart's first word without the prefixes systemd reads there ("-",
// "@", ":", "+", "!", "!!").
std::string execPath(std::string_view first);

}  // namespace hovrel::core
