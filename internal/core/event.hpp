#pragma once
// The events an operation's worker sends to whichever front end reads its
// queue. A queue carries stages, narration and exactly one final Done or
// Failed, in the order the worker sent them.

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

#include "internal/base/error.hpp"
#include "internal/base/queue.hpp"

namespace hovrel::core {

// Log severities on the usual scale; the system sends Info and Warn only.
enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

struct StageStarted {
  std::string Name;
};
struct StageDone {
  std::string Name;
  std::chrono::nanoseconds Duration{0};
};
// Bytes of a download so far; Total <= 0 when the size is unknown.
struct Progress {
  std::string Stage;
  int64_t Current = 0;
  int64_t Total = 0;
};
struct LogLine {
  Level Lvl = Level::Info;
  std::string Msg;
};
struct Warning {
  std::string Msg;
};
struct Done {
  std::string Summary;
};
struct Failed {
  base::Error Err;
};

using Event = std::variant<StageStarted, StageDone, Progress, LogLine, Warning, Done, Failed>;

// The receiving end of an operation's events; read it to its end.
using EventQueue = base::Receiver<Event>;

inline bool IsTerminal(const Event& e) {
  return std::holds_alternative<Done>(e) || std::holds_alternative<Failed>(e);
}

}  // namespace hovrel::core
