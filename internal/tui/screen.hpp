#pragma once
// What every screen of the terminal UI is and shares: the key map and its
// bindings, the screen protocol, the navigation messages, the palette and
// its styles, and the environment a screen takes the core from.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/core/event.hpp"
#include "internal/core/operations.hpp"
#include "internal/uikit/msg.hpp"
#include "internal/uikit/style.hpp"

namespace hovrel::tui {

using uikit::Cmd;
using uikit::Msg;

struct Binding {
  std::vector<std::string> Keys;
  std::string Help;  // label, TAB, description

  bool Matches(const std::string& key) const;
  std::string Label() const;
  std::string Description() const;
};

struct KeyMap {
  Binding Up, Down, Enter, Back, Help, Quit, Refresh;
};
KeyMap DefaultKeys();

enum class ScreenID : int {
  Menu = 0,
  Gitea,
  Runner,
  RunnerInstall,
  RunnerRegister,
  RunnerReconfigure,
  Config,
  ConfigApply,
  ConfigBrowse,
  Secrets,
  SecretsGenerate,
  SecretsCheck,
  SecretsRotate,
  Doctor,
  DoctorRun,
  DoctorFix,
  SelfUpdate,
  SelfUpdateCheck,
  SelfUpdateApply,
  SelfUpdateRollback,
};
std::string String(ScreenID id);

// Shows a freshly built screen of this id; screens ask for one through
// Navigate instead, which takes effect before the next message.
struct NavigateMsg {
  ScreenID To;
};

// The events of a started operation that one receive found waiting, in
// order, or its end (none: the queue closed). Id names the launch; a screen
// acts only on its own.
struct OpEventMsg {
  uint64_t Id = 0;
  std::vector<core::Event> Events;
};
// The launch result of operation Id.
struct OpLaunchedMsg {
  uint64_t Id = 0;
  base::Result<core::EventQueue> Result;
};

// The running operations of this UI, so that a quit can cancel each and read
// it to its end wherever it is: on a progress screen, hidden, or launching.
class OpTracker {
 public:
  struct Op {
    uint64_t Id = 0;
    std::string Title;
    base::CancelFunc Cancel;
    std::optional<core::EventQueue> Events;  // once launched
  };
  uint64_t Add(std::string title, base::CancelFunc cancel);
  void Launched(uint64_t id, core::EventQueue q);
  void Remove(uint64_t id);
  Op* Find(uint64_t id);
  const std::vector<Op>& Ops() const { return ops_; }

 private:
  uint64_t next_ = 1;
  std::vector<Op> ops_;
};

// What screens share: the key map, the core they call, the operations they
// started, the context operations run under, and the one the background
// inspections and loaders run under, which ends when the UI quits so that no
// probe's child outlives it.
struct Env {
  KeyMap Keys;
  const core::Operations* Ops = nullptr;
  OpTracker* Tracker = nullptr;
  base::Context Root = base::Context::Background();
  base::Context Probe = base::Context::Background();
};

// A running operation the user moved off its progress screen. Its one
// outstanding receive still belongs to Id; the frame takes it from there.
struct OpHidden {
  uint64_t Id = 0;
  std::string Title;
  core::EventQueue Events;
};

class Screen;

// What an Update leaves: a screen to put in place of this one (none: stay),
// a command, a hide for the frame to take at once, and the id of a screen
// for the frame to build in place of this one. Every change of screen takes
// effect before the next message: a key that arrived together with this one
// must not reach the screen that is leaving.
struct Step {
  std::unique_ptr<Screen> Next;
  Cmd Command;
  std::optional<OpHidden> Hide;
  std::optional<ScreenID> To;
};

// A freshly built screen of this id in place of the current one (Menu: the
// main menu, with the banner of a hidden operation).
inline Step Navigate(ScreenID to) { return Step{.To = to}; }

class Screen {
 public:
  virtual ~Screen() = default;
  virtual std::vector<Binding> Bindings() const = 0;
  virtual bool HandlesBack() const { return false; }
  // A focused text field takes every key but ctrl+c and esc.
  virtual bool CapturesText() const { return false; }
  // Whether this screen reads the messages of operation id (its launch and
  // its events) itself; the frame takes those of every other operation.
  virtual bool Runs(uint64_t /*opId*/) const { return false; }
  virtual Cmd Init() = 0;
  virtual std::string Title() const = 0;
  virtual Step Update(const Msg& msg) = 0;
  virtual std::string View() const = 0;
};

// The key's name when msg is a key press, else empty.
inline std::string KeyOf(const Msg& msg) { return uikit::KeyName(msg); }

// Palette and styles.
uikit::Style TitleStyle();
uikit::Style DimStyle();
uikit::Style AccentStyle();
uikit::Style ErrorLabelStyle();
uikit::Style NoticeLabelStyle();
uikit::Style FailedStyle();
uikit::Style WarningStyle();
uikit::Style DoneStyle();
uikit::Style StageStyle();
uikit::Style ErrorBlockStyle();
uikit::Style LogPanelStyle();

std::string RenderMenuRow(const std::string& label, bool selected);
std::string RenderError(const std::string& msg);
std::string RenderNotice(const std::string& msg);

// The help line and the help overlay over the screen's bindings and the
// frame's Back, Help and Quit; textCapture leaves Help out and shows Quit as
// ctrl+c alone, the keys that still work while a field takes the rest.
std::string RenderShortHelp(const KeyMap& keys, const std::vector<Binding>& own, bool textCapture = false);
std::string RenderHelpOverlay(const KeyMap& keys, const std::vector<Binding>& own, bool textCapture = false);

}  // namespace hovrel::tui
