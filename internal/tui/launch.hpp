#pragma once
// The screens that explain one operation in a fixed text and start it on
// Enter with fixed options: secrets generate and check, doctor run and fix,
// self-update check, apply and rollback. Enter is the whole confirmation.

#include <memory>
#include <string>
#include <vector>

#include "internal/tui/progress.hpp"
#include "internal/tui/screen.hpp"
#include "internal/uikit/textinput.hpp"

namespace hovrel::tui {

class LaunchScreen final : public Screen {
 public:
  LaunchScreen(const Env& env, std::string title, std::vector<std::string> lines, std::string progressTitle,
               OpLauncher launch);

  std::vector<Binding> Bindings() const override { return {env_->Keys.Enter}; }
  Cmd Init() override { return {}; }
  std::string Title() const override { return title_; }
  Step Update(const Msg& msg) override;
  std::string View() const override;

 private:
  const Env* env_;
  std::string title_;
  std::vector<std::string> lines_;
  std::string progressTitle_;
  OpLauncher launch_;
};

std::unique_ptr<LaunchScreen> NewSecretsGenerateScreen(const Env& env);
std::unique_ptr<LaunchScreen> NewSecretsCheckScreen(const Env& env);
std::unique_ptr<LaunchScreen> NewDoctorRunScreen(const Env& env);
std::unique_ptr<LaunchScreen> NewDoctorFixScreen(const Env& env);
std::unique_ptr<LaunchScreen> NewSelfUpdateCheckScreen(const Env& env);
std::unique_ptr<LaunchScreen> NewSelfUpdateApplyScreen(const Env& env);
std::unique_ptr<LaunchScreen> NewSelfUpdateRollbackScreen(const Env& env);

// The host name of a URL: no scheme, port or path.
std::string HostOf(std::string_view url);
// The host self-update downloads from, $HOVREL_DLHOST included.
std::string SelfUpdateHostName();

// Pick one of the four managed secrets, then give the template that
// references them; Enter there starts the rotation.
class SecretsRotateScreen final : public Screen {
 public:
  explicit SecretsRotateScreen(const Env& env);

  std::vector<Binding> Bindings() const override;
  bool CapturesText() const override { return step_ == 1; }
  Cmd Init() override { return {}; }
  std::string Title() const override;
  Step Update(const Msg& msg) override;
  std::string View() const override;

  int CurrentStep() const { return step_; }
  int Cursor() const { return cursor_; }
  const std::string& Picked() const { return picked_; }
  const std::string& ValErr() const { return valErr_; }

 private:
  Step updatePicker(const Msg& msg);
  Step updateForm(const Msg& msg);
  std::string viewPicker() const;
  std::string viewForm() const;

  const Env* env_;
  int step_ = 0;
  std::vector<std::string> options_;
  int cursor_ = 0;
  std::string picked_;
  uikit::TextInput template_;
  std::string valErr_;
};

}  // namespace hovrel::tui
