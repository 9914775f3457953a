#pragma once
// Shared by the UI tests: a headless run of the frame over the recording
// core, and a form whose Enter starts an operation on a progress screen.

#include <memory>
#include <string>
#include <vector>

#include "internal/testkit/ops/recording.hpp"
#include "internal/tui/app.hpp"
#include "internal/tui/progress.hpp"
#include "internal/uikit/driver.hpp"
#include "internal/uikit/textinput.hpp"

namespace hovrel::tui {

// A queue whose sending end the test holds.
struct ManualOp {
  base::Sender<core::Event> tx;
  core::EventQueue rx;
  int launches = 0;
  base::Context ctx = base::Context::Background();

  explicit ManualOp(std::size_t capacity = 64) {
    auto [t, r] = base::MakeQueue<core::Event>(capacity);
    tx = std::move(t);
    rx = std::move(r);
  }
  OpLauncher Launcher() {
    return [this](const base::Context& c) -> base::Result<core::EventQueue> {
      ++launches;
      ctx = c;
      return rx;
    };
  }
};

class FormScreen final : public Screen {
 public:
  FormScreen(const Env& env, std::string title, OpLauncher launch)
      : env_(&env), title_(std::move(title)), launch_(std::move(launch)) {
    input_.Focus();
  }
  std::vector<Binding> Bindings() const override { return {env_->Keys.Enter}; }
  bool CapturesText() const override { return true; }
  Cmd Init() override { return {}; }
  std::string Title() const override { return "hovrel — Form"; }
  Step Update(const Msg& msg) override {
    if (KeyOf(msg) == "enter") {
      auto p = std::make_unique<OpProgressScreen>(*env_, title_, launch_);
      Cmd init = p->Init();
      return {.Next = std::move(p), .Command = std::move(init)};
    }
    input_.Update(msg);
    return {};
  }
  std::string View() const override { return input_.View() + "\n"; }
  std::string Value() const { return input_.Value(); }

 private:
  const Env* env_;
  std::string title_;
  OpLauncher launch_;
  uikit::TextInput input_;
};

// Runs every task of c, batches included, and returns their messages in
// order; ticks are left out.
inline std::vector<Msg> RunTasks(const Cmd& c) {
  std::vector<Msg> out;
  if (c.kind == Cmd::Kind::Task) out.push_back(c.fn());
  if (c.kind == Cmd::Kind::Batch) {
    for (const Cmd& inner : c.cmds) {
      std::vector<Msg> m = RunTasks(inner);
      out.insert(out.end(), m.begin(), m.end());
    }
  }
  return out;
}

inline uikit::KeyMsg KeyPress(const std::string& name) {
  return uikit::KeyMsg{.Name = name, .Text = name == "space" ? " " : (name.size() == 1 ? name : "")};
}

struct Harness {
  testkit::RecordingOperations ops;
  std::string printed;
  AppModel app{ops, base::Context::Background(), [this](std::string_view s) { printed += s; }};
  uikit::Driver drv{app};

  template <class S>
  S* Current() const {
    return dynamic_cast<S*>(app.Current());
  }
};

}  // namespace hovrel::tui
