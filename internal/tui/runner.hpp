#pragma once
// The runner screens: install (executor, version, data directory, then
// InstallRunner), and the register and reconfigure forms, which share one
// form mechanism and differ in their field tables.

#include <optional>
#include <string>
#include <vector>

#include "internal/core/operations.hpp"
#include "internal/tui/pickers.hpp"

namespace hovrel::tui {

// The runner version loader over the core's release listing.
VersionLoader RunnerVersionLoader(const core::Operations* ops);

class RunnerInstallScreen final : public Screen {
 public:
  enum class Phase { Executor = 0, Version = 1, Form = 2 };

  explicit RunnerInstallScreen(const Env& env);

  std::vector<Binding> Bindings() const override;
  bool CapturesText() const override;
  Cmd Init() override { return {}; }
  std::string Title() const override { return "hovrel — Runner install"; }
  Step Update(const Msg& msg) override;
  std::string View() const override;

  // For tests.
  Phase CurrentStep() const { return step_; }
  const std::string& ValErr() const { return valErr_; }
  const std::string& Executor() const { return executor_; }
  const VersionPicker& Picker() const { return versionPck_; }
  bool DataFocused() const { return input_.Focused(); }

 private:
  Step updateForm(const Msg& msg);
  base::Result<std::optional<core::RunnerPaths>> collectPaths() const;
  std::string viewForm() const;

  const Env* env_;
  Phase step_ = Phase::Executor;
  ExecutorPicker picker_;
  VersionPicker versionPck_;
  std::string executor_;
  std::string version_;
  uikit::TextInput input_;
  std::string valErr_;
};

// The option records of the registration and of the reconfigure, as the
// forms collect them. Token and AdminToken are secrets: they go to the
// operation and nowhere else.
using RunnerRegisterForm = core::RunnerRegisterOpts;

using RunnerReconfigureForm = core::RunnerReconfigureOpts;  // AdminToken empty: the old registration stays

// Rows of text inputs with a focus that wraps, the one error line, and the
// checks both forms run on Enter.
class RunnerForm {
 public:
  struct Field {
    std::string Label;
    std::string Placeholder;
    int Width = 40;
    bool Secret = false;
  };
  explicit RunnerForm(const std::vector<Field>& fields);

  void CycleFocus(int delta);
  void FocusFirst();
  void Update(const Msg& msg) { inputs_[focused_].Update(msg); }
  std::string Rows() const;
  std::string ErrorLine() const;
  std::string Value(size_t i) const;  // trimmed
  int Focused() const { return focused_; }
  bool AnyFocused() const { return inputs_[focused_].Focused(); }

  std::string ValErr;

 private:
  std::vector<std::string> labels_;
  std::vector<uikit::TextInput> inputs_;
  int focused_ = 0;
};

class RunnerRegisterScreen final : public Screen {
 public:
  explicit RunnerRegisterScreen(const Env& env);

  std::vector<Binding> Bindings() const override;
  bool CapturesText() const override { return true; }
  Cmd Init() override { return {}; }
  std::string Title() const override { return "hovrel — Runner register"; }
  Step Update(const Msg& msg) override;
  std::string View() const override;

  base::Result<RunnerRegisterForm> CollectOpts() const;
  const RunnerForm& Form() const { return form_; }

 private:
  const Env* env_;
  RunnerForm form_;
};

class RunnerReconfigureScreen final : public Screen {
 public:
  enum class Phase { Executor = 0, Form = 1 };

  explicit RunnerReconfigureScreen(const Env& env);

  std::vector<Binding> Bindings() const override;
  bool CapturesText() const override { return step_ == Phase::Form; }
  Cmd Init() override { return {}; }
  std::string Title() const override { return "hovrel — Runner reconfigure"; }
  Step Update(const Msg& msg) override;
  std::string View() const override;

  base::Result<RunnerReconfigureForm> CollectOpts() const;
  Phase CurrentStep() const { return step_; }
  const RunnerForm& Form() const { return form_; }

 private:
  const Env* env_;
  Phase step_ = Phase::Executor;
  ExecutorPicker picker_;
  std::string executor_;
  RunnerForm form_;
};

}  // namespace hovrel::tui
