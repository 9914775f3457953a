#pragma once
// The runner executable's upgrade in place: the live install's own unit and
// executable path, a snapshot of the old executable, a stop and restart only
// when the runner ran, and the old executable back when the new one does not
// come up. Nothing but the executable changes.

#include <string>
#include <utility>

#include "internal/base/error.hpp"
#include "internal/core/runner/options.hpp"
#include "internal/core/stagedbinary.hpp"

namespace hovrel::core {

class Core;
class Op;
class Rollback;

// What the upgrade has done so far, for its rollback.
struct runnerUpgradeRecord {
  std::string snapshotPath;  // the previous executable's saved copy; empty before "snapshot"
  bool swapped = false;      // the download was renamed onto the executable's name
  bool wasActive = false;    // the unit ran at "preflight"
  bool stopped = false;      // the "stop" stage ran: the runner may be down
  std::string unit;
};

// Stage "preflight": the live install and whether its unit is active. A
// container install and a missing executable are refused here, before
// anything is downloaded.
base::Result<std::pair<RunnerInspection, bool>> preflightRunnerUpgrade(Op& op);

// Stage "snapshot": the executable saved into the state store; the copy's path.
base::Result<std::string> snapshotRunnerBinary(Op& op, const std::string& binary);

// Puts the previous executable back once the swap has happened (stopping and
// restarting the unit around it when it ran), into the directory binary was
// downloaded into; warnings only.
void rollbackRunnerUpgrade(const Core& c, Rollback& rb, const runnerUpgradeRecord& rec, const HeldBinary& binary);

}  // namespace hovrel::core
