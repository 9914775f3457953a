#pragma once
// The wait on a child that changes its account, between fork and exec;
// declared here for its tests.

#include <sys/types.h>

#include <optional>

#include "internal/base/fd.hpp"

namespace hovrel::base {

// Which step of the child failed, for a message that names it.
enum class ChildStep : int { Setup, Chdir, Exec };

struct ChildFailure {
  ChildStep step = ChildStep::Setup;
  int err = 0;
};

// How the wait on a forked child's start ended: it started the program
// (neither field set), reported a failure (and is reaped), or cancel became
// readable first (the child, with its group, killed and reaped).
struct StartOutcome {
  std::optional<ChildFailure> failure;
  bool cancelled = false;
};

// Waits until child either reports a failure on report (a ChildFailure) or
// starts the program (report reaches end of file: the child's end closes at
// exec), or cancel becomes readable.
StartOutcome AwaitStart(pid_t child, const Fd& report, const Fd& cancel);

}  // namespace hovrel::base
