#pragma once
// The command line's view of an operation: one line per event while it runs,
// and the operation's outcome as the command's result.

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/base/error.hpp"
#include "internal/cli/output.hpp"
#include "internal/core/event.hpp"

namespace hovrel::cli {

// Prints the events as they arrive and returns the error of the first Failed
// at once, without reading further; dropping the queue then lets the worker
// finish on its own. An operation that could not start returns its error.
// A queue that closes without Failed is a success, unless
// a write failed: then that write's error. After a failed write nothing more
// is written, but the events are still read.
base::Status RenderEvents(Output& out, base::Result<core::EventQueue> events);

// "<stage>: <pct>%" when total > 0 (not capped), else "<stage>: <n> bytes".
std::string FormatProgress(const std::string& stage, int64_t current, int64_t total);

// The duration rounded to the millisecond in Go's notation: "0s", "250ms",
// "1.234s", "1m1.5s", "1h0m0s".
std::string FormatStageDuration(std::chrono::nanoseconds d);

}  // namespace hovrel::cli
