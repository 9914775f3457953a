#pragma once
// The two list components the install, upgrade and reconfigure screens embed
// as one step of their flow: a release version picker that loads its list
// in the background, and the executor mode picker. Neither is a screen: the
// host forwards messages while the step is current and shows the view.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/tui/screen.hpp"
#include "internal/uikit/spinner.hpp"
#include "internal/uikit/textinput.hpp"

namespace hovrel::tui {

// Called off the UI loop with the context the picker was given.
using VersionLoader = std::function<base::Result<std::vector<std::string>>(const base::Context& ctx)>;

// Picker names the picker whose load it answers: a slow list must not reach
// a picker of another host opened since.
struct VersionLoadedMsg {
  uint64_t Picker = 0;
  std::vector<std::string> Versions;
  std::optional<base::Error> Err;
};

struct VersionPickedMsg {
  std::string Value;  // empty: the latest stable release
};

class VersionPicker {
 public:
  enum class State { Loading, Ready, Errored };

  // ctx: what the load runs under (the UI's probe context, which ends on
  // quit).
  VersionPicker(KeyMap keys, VersionLoader loader, base::Context ctx = base::Context::Background());

  Cmd Init() const;
  Cmd LoadCmd() const;
  // The changed picker stays in place; picked is set when the user chose.
  Cmd Update(const Msg& msg, std::optional<VersionPickedMsg>& picked);
  std::vector<Binding> Bindings() const;
  std::string View() const;
  // The manual field takes every key but ctrl+c and esc.
  bool CapturesText() const { return state_ == State::Errored; }

  State GetState() const { return state_; }
  int Cursor() const { return cursor_; }
  uint64_t Id() const { return id_; }
  const std::vector<std::string>& Versions() const { return versions_; }

 private:
  Cmd handleReadyKey(const std::string& key, std::optional<VersionPickedMsg>& picked);
  Cmd handleErroredKey(const Msg& msg, std::optional<VersionPickedMsg>& picked);
  std::string viewReady() const;
  std::string viewErrored() const;

  KeyMap keys_;
  VersionLoader loader_;
  base::Context ctx_;
  uint64_t id_;
  State state_ = State::Loading;
  uikit::Spinner spin_;
  std::vector<std::string> versions_;
  int cursor_ = 0;
  std::optional<base::Error> loadErr_;
  uikit::TextInput fallback_;
};

struct ExecutorOption {
  std::string Key;
  std::string Label;
  std::string Summary;
  bool Implemented = false;
};
const std::vector<ExecutorOption>& ExecutorOptions();

struct PickResult {
  bool Picked = false;
  ExecutorOption Option;  // only when Picked
};

struct ExecutorPicker {
  std::vector<ExecutorOption> Options = ExecutorOptions();
  int Cursor = 0;
  std::string ValErr;

  PickResult HandleKey(const KeyMap& keys, const Msg& msg);
  std::string View() const;
};

// The host of Gitea's release downloads, named in the hint of a failed load.
std::string ReleaseHostName();

}  // namespace hovrel::tui
