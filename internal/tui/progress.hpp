#pragma once
// The screen every operation of the UI runs on: it starts the operation
// under a context of its own, shows one log line per event, lets the user
// cancel ("c") or hide it (esc twice), and waits for a key once it ends.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/tui/screen.hpp"
#include "internal/uikit/spinner.hpp"
#include "internal/uikit/viewport.hpp"

namespace hovrel::tui {

// Starts one core operation under ctx and returns its queue at once, or the
// error that kept it from starting.
using OpLauncher = std::function<base::Result<core::EventQueue>(const base::Context& ctx)>;

// The screen (and command) to show next.
using NextFunc = std::function<Step()>;

std::string FormatTUIEvent(const core::Event& e);
std::string FormatBytes(int64_t n);
// A duration as Go prints it once rounded to the millisecond: 0s, 250ms,
// 1.234s, 1m2.5s, 1h0m0s.
std::string FormatDuration(std::chrono::nanoseconds d);
std::string ColorLogLine(const std::string& line);

// One receive from q, answered as an OpEventMsg of id: the first event to
// come and every other already waiting, or the queue's end.
Cmd ReceiveCmd(uint64_t id, core::EventQueue q);

class OpProgressScreen final : public Screen {
 public:
  OpProgressScreen(const Env& env, std::string title, OpLauncher launch);
  ~OpProgressScreen() override;

  OpProgressScreen& WithReturn(NextFunc fn);
  OpProgressScreen& WithConfirmContinue(NextFunc fn);

  std::vector<Binding> Bindings() const override;
  bool HandlesBack() const override { return true; }
  bool Runs(uint64_t opId) const override { return opId == id_; }
  Cmd Init() override;
  std::string Title() const override;
  Step Update(const Msg& msg) override;
  std::string View() const override;

  // For tests.
  const std::vector<std::string>& Log() const { return log_; }
  bool Finished() const { return finished_; }
  std::optional<int> ViewportHeight() const;
  uint64_t Id() const { return id_; }

 private:
  Step updateRunning(const std::string& key, const Msg& msg);
  Step dismiss(const std::string& key);
  Step leave();
  void appendOrCollapse(const core::Event& e);
  void refreshViewport();
  std::string renderLog() const;
  std::string activeStageLine() const;
  void finish();

  const Env* env_;
  std::string title_;
  OpLauncher launch_;
  uint64_t id_ = 0;
  std::optional<core::EventQueue> events_;
  std::vector<std::string> log_;
  std::string lastProgressStage_;
  bool started_ = false;
  bool finished_ = false;
  std::optional<base::Error> failure_;
  NextFunc returnFn_;
  NextFunc confirmContinueFn_;
  uikit::Spinner spin_;
  std::optional<uikit::Viewport> vp_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  bool escHintShown_ = false;
  bool cancelRequested_ = false;
};

}  // namespace hovrel::tui
