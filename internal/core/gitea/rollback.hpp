#pragma once
// The undo of a failed Gitea install or upgrade: exactly what the run changed
// on the host, read from the record the pipeline fills as it goes. A run
// that replaced an executable gets the previous one back and its service
// restarted; a fresh install loses the unit, executable and app.ini it
// created. The account and the directories always stay.

#include <optional>
#include <string>

#include "internal/core/paths.hpp"
#include "internal/core/stagedbinary.hpp"

namespace hovrel::core {

class Core;
class Rollback;

// What the run has changed so far.
struct installState {
  bool binaryDeployed = false;   // the new executable is in place
  bool unitDeployed = false;     // gitea.service was (re)written
  bool configWritten = false;    // this run created app.ini
  std::string configBytes;       // what it wrote there, before Gitea could start on it
  std::string snapshotPath;      // the saved previous executable; empty when there was none
  std::string prevVersion;       // the live X.Y.Z before the run; empty when unknown
  bool wasActive = false;        // gitea.service was active before the run
  bool started = false;          // this run (re)started gitea.service
  bool stoppedForGate = false;   // this run stopped a running gitea.service to read its database
  bool unitPreexisted = false;   // a gitea.service existed before it was rewritten
  // The text of a hand-written gitea.service that this run replaced; it is
  // put back, since the operator wrote it and nothing else holds it.
  std::optional<std::string> prevUnit;
};

// Sends the opening warning and one "rollback: " warning per failed step;
// never fails and never stops early. Says nothing when nothing was changed.
// binary is the executable the run placed: it is put back or removed only
// through its held directory, and removed only while it is still the file
// placed.
void rollbackInstall(const Core& c, Rollback& rb, const Paths& paths, const installState& st, HeldBinary& binary);

}  // namespace hovrel::core
