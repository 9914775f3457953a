#pragma once
// The entry of the command line: the root context, the real standard output,
// and the one way a failure ends the process.

#include <memory>
#include <string>
#include <vector>

#include "internal/app/container.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/cli/output.hpp"

namespace hovrel::cli {

// Runs the command that args (the words after the program name) select on the
// container's Core, under a root context cancelled by SIGINT, SIGTERM or
// SIGHUP, writing to standard output. Returns the command's error unprinted.
base::Status Execute(const app::Container& c, const std::vector<std::string>& args);

// The exit status for how a run ended: 0, or 1 after writing "error: " and
// the message on errOut.
int ExitStatus(const base::Status& s, Output& errOut);

// The root context of one command-line run. The first SIGINT, SIGTERM or
// SIGHUP cancels it, so an operation rolls back instead of leaving the host
// half-changed (a dropped ssh session sends SIGHUP). Later ones change
// nothing until destruction: a second Ctrl-C, a common reflex, must not kill
// the process in the middle of the rollback the first one started.
// Destruction puts back the dispositions found at construction. One at a
// time per process.
class SignalContext {
 public:
  SignalContext();
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const base::Context& Ctx() const { return ctx_; }

 private:
  struct Impl;
  base::Context ctx_;
  std::unique_ptr<Impl> impl_;
};

// A write to a closed pipe fails with EPIPE instead of killing the process
// silently. A do-nothing handler rather than SIG_IGN, because an ignored
// SIGPIPE would be inherited by every program the operations run.
void IgnoreSIGPIPE();

}  // namespace hovrel::cli
