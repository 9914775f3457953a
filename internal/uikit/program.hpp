#pragma once
// The update loop: one inbox, one model, one redraw per batch of messages.
// Keys, window sizes, signals, timer ticks and finished tasks all arrive as
// messages in the one inbox; the model is touched only on the loop's thread.

#include <optional>
#include <stop_token>
#include <string>

#include "internal/base/error.hpp"
#include "internal/uikit/msg.hpp"

namespace hovrel::uikit {

class Model {
 public:
  virtual ~Model() = default;
  virtual Cmd Init() = 0;
  virtual Cmd Update(const Msg& msg) = 0;
  virtual std::string View() const = 0;
};

struct ProgramOptions {
  int OutFd = 1;
  // When this stop is requested the model gets a QuitRequestMsg.
  std::optional<std::stop_token> QuitOn;
};

// Runs model on the terminal until it returns Quit. The terminal is given
// back on every way out: a quit, a failure, an exception from the model or a
// task ("internal error: <what>"), and the crash signals (restored, then
// raised again). The first SIGTERM or SIGHUP becomes a QuitRequestMsg; later
// ones are ignored while the loop runs. Tasks still running when the loop
// ends are waited for, up to 1.5 s in all: a model that cancels its tasks'
// work on the way out leaves nothing of it running; a task that does not
// stop is left behind.
base::Status RunProgram(Model& model, const ProgramOptions& opts = {});

}  // namespace hovrel::uikit
