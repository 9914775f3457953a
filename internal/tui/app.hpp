#pragma once
// The frame of the terminal UI: the current screen, the global keys, the
// help line, the operations hidden into the background, and the way out.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/container.hpp"
#include "internal/tui/screen.hpp"
#include "internal/uikit/program.hpp"

namespace hovrel::tui {

// Opens the UI on the container's core until the user quits. Operations still
// running then are cancelled and read to their end, their events printed as
// plain lines once the terminal is back, a stage's progress as its last
// line only. Errors come as "tui: ...".
base::Status Run(const app::Container& c, const base::Context& rootCtx);

struct RunOptions {
  // The first screen; empty: the main menu.
  std::function<std::unique_ptr<Screen>(const Env&)> First;
  int OutFd = 1;
};
base::Status RunWith(const core::Operations& ops, const base::Context& rootCtx, const RunOptions& opts = {});

std::unique_ptr<Screen> BuildScreen(const Env& env, ScreenID id, const std::string& bgLabel);

class AppModel final : public uikit::Model {
 public:
  // print receives plain lines once the terminal has been given back.
  AppModel(const core::Operations& ops, base::Context root, std::function<void(std::string_view)> print);
  ~AppModel() override;

  void SetCurrent(std::unique_ptr<Screen> s) { current_ = std::move(s); }
  const Env& Environment() const { return env_; }

  Cmd Init() override;
  Cmd Update(const Msg& msg) override;
  std::string View() const override;

  // After the loop has failed: ends the probes, cancels every operation
  // still running and reads each that has a queue to its end, printing its
  // events, so that no worker is left holding the lock. One still launching
  // can only be cancelled.
  void Abandon();

  // For tests.
  Screen* Current() const { return current_.get(); }
  size_t HiddenOps() const { return bg_.size(); }
  bool HelpVisible() const { return helpVisible_; }

 private:
  Cmd show(std::unique_ptr<Screen> s, bool runInit);
  Cmd navigate(ScreenID to);
  Cmd mainMenu();
  Cmd apply(Step st);
  Cmd hide(OpHidden h);
  Cmd adoptLaunch(const OpLaunchedMsg& l);
  Cmd hiddenEvent(const OpEventMsg& e);
  void showBanner();
  Cmd quit();
  Cmd drain(const Msg& msg);
  Cmd drainNext();
  // An event of an operation read after the quit, as a line on the shell.
  void printEvent(const core::Event& e);
  void flushProgress();
  std::string bgOpLabel() const;
  bool isMenuActive() const;

  OpTracker tracker_;
  Env env_;
  base::CancelFunc probeCancel_;  // ends env_.Probe
  std::function<void(std::string_view)> print_;
  std::unique_ptr<Screen> current_;
  bool helpVisible_ = false;
  std::vector<OpHidden> bg_;
  std::optional<uikit::WindowSizeMsg> size_;

  // Quitting with operations running: each is cancelled and read to its end
  // in turn; what arrives for the others waits here meanwhile.
  bool draining_ = false;
  std::vector<uint64_t> drainOrder_;
  std::vector<std::pair<uint64_t, Msg>> parked_;
  // The last progress line of the stage being read, printed where it ends.
  std::optional<std::string> heldProgress_;
  std::string heldStage_;
};

}  // namespace hovrel::tui
