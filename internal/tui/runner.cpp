/*
 * Collects the options for installing, registering and reconfiguring a runner, one screen per
 * operation, and hands them to the core through a progress screen. Install goes from executor to
 * version to a one-field form, reconfigure from executor to form, and register is a form alone.
 * Both larger forms send their messages through updateRunnerForm; on Enter its callback runs
 * CollectOpts, which gives either an error to draw under the rows or options for launch. The
 * operation runs later from a lambda holding its own copy of the options, so it doesn't depend on
 * the screen. The Env is kept by pointer and must outlive the screens.
 */
#include "internal/tui/runner.hpp"

#include "internal/base/gotext.hpp"
#include "internal/tui/progress.hpp"

namespace hovrel::tui {

namespace {

// Names tab alone; the forms also take shift+tab and the arrows, which stay out of the key hints.
Binding tabBinding() { return Binding{{"tab"}, "tab\tnext field"}; }

// Wraps an operation in its progress screen and makes that the next screen. Init must run before p
// is moved into the step, since p is null afterwards, and its command travels in the same step.
Step launch(const Env& env, std::string title, OpLauncher launcher) {
  auto p = std::make_unique<OpProgressScreen>(env, std::move(title), std::move(launcher));
  Cmd init = p->Init();
  return {.Next = std::move(p), .Command = std::move(init)};
}

// The form step's key routing shared by register and reconfigure: focus
// moves, Enter submits, everything else is typed into the focused field.
template <class Submit>
Step updateRunnerForm(RunnerForm& form, const Msg& msg, Submit submit) {
  const std::string key = KeyOf(msg);
  if (key == "up" || key == "shift+tab") {
    form.CycleFocus(-1);
    return {};
  }
  if (key == "tab" || key == "down") {
    form.CycleFocus(+1);
    return {};
  }
  // The callback's step is returned as it is: an empty one after a failed check, or the one that
  // opens the progress screen.
  if (key == "enter") return submit();
  form.Update(msg);
  return {};
}

}  // namespace

VersionLoader RunnerVersionLoader(const core::Operations* ops) {
  // The loader holds the bare pointer, so the Operations must live as long as the loader does.
  return [ops](const base::Context& ctx) -> base::Result<std::vector<std::string>> {
    base::Result<std::vector<runner::Version>> r = ops->ListRunnerVersions(ctx);
    if (!r) return std::unexpected(r.error());
    // Copies the versions in the order they were listed; an empty list is a success with no
    // entries, not an error.
    return std::vector<std::string>(r->begin(), r->end());
  };
}

// Install.

RunnerInstallScreen::RunnerInstallScreen(const Env& env)
    : env_(&env), versionPck_(env.Keys, RunnerVersionLoader(env.Ops), env.Probe) {
  // The placeholder only shows the default. It is never read as a value: an untouched field counts
  // as empty in collectPaths.
  input_.Placeholder = core::DefaultRunnerPaths().WorkDir;
  input_.Width = 40;
  input_.CharLimit = 200;
}

std::vector<Binding> RunnerInstallScreen::Bindings() const {
  const KeyMap& k = env_->Keys;
  switch (step_) {
    case Phase::Executor:
      return {k.Up, k.Down, k.Enter};
    case Phase::Version:
      return versionPck_.Bindings();
    case Phase::Form:
      return {tabBinding(), k.Enter};
  }
  return {};
}

// Follows the phase, because the executor list takes no text, while the version picker can switch
// to a typed version when its list fails to load.
bool RunnerInstallScreen::CapturesText() const {
  switch (step_) {
    case Phase::Executor:
      return false;
    case Phase::Version:
      return versionPck_.CapturesText();
    case Phase::Form:
      return true;
  }
  return false;
}

Step RunnerInstallScreen::Update(const Msg& msg) {
  switch (step_) {
    case Phase::Executor: {
      PickResult r = picker_.HandleKey(env_->Keys, msg);
      // Cursor moves and refused entries both end here, so the phase changes only on a real pick.
      if (!r.Picked) return {};
      executor_ = r.Option.Key;
      step_ = Phase::Version;
      // The picker's Init waits until now, so no version list is requested before an executor is
      // chosen.
      return {.Command = versionPck_.Init()};
    }
    case Phase::Version: {
      std::optional<VersionPickedMsg> picked;
      Cmd cmd = versionPck_.Update(msg, picked);
      if (!picked) return {.Command = std::move(cmd)};
      // An empty value stands for the latest stable version; it is passed on empty and only
      // viewForm puts words to it.
      version_ = picked->Value;
      step_ = Phase::Form;
      // viewForm draws the "> " marker from the input's own focus, so the focus has to be set
      // together with the phase.
      input_.Focus();
      return {};
    }
    case Phase::Form:
      return updateForm(msg);
  }
  return {};
}

Step RunnerInstallScreen::updateForm(const Msg& msg) {
  const std::string key = KeyOf(msg);
  if (key == "up" || key == "shift+tab" || key == "tab" || key == "down") {
    // The one field keeps the focus.
    input_.Blur();
    input_.Focus();
    return {};
  }
  if (key != "enter") {
    input_.Update(msg);
    return {};
  }
  // Two layers: a failed result is a bad path, while a good result holding an empty optional means
  // no override.
  base::Result<std::optional<core::RunnerPaths>> paths = collectPaths();
  if (!paths) {
    // The phase and the typed text stay, so the user can correct the path and press Enter again.
    // The message remains until the next Enter replaces or clears it.
    valErr_ = paths.error().Message();
    return {};
  }
  valErr_.clear();
  // Paths takes the inner optional, so a blank field reaches the operation as no paths rather than
  // as a record of defaults.
  core::RunnerInstallOpts opts{.Version = version_, .Paths = *paths, .Executor = executor_, .RewriteUnit = false};
  // Copied to a local so that the lambda captures the pointer and not this screen.
  const core::Operations* ops = env_->Ops;
  return launch(*env_, "Runner install (" + executor_ + ")",
                [ops, opts](const base::Context& ctx) { return ops->InstallRunner(ctx, opts); });
}

// Turns the field into an optional override. For example "  /srv/runner " is trimmed to
// "/srv/runner" and accepted, "srv/runner" is an error, and blanks alone give an empty optional.
base::Result<std::optional<core::RunnerPaths>> RunnerInstallScreen::collectPaths() const {
  const std::string data = base::TrimSpace(input_.Value());
  if (data.empty()) return std::optional<core::RunnerPaths>();
  if (!data.starts_with("/")) return base::Error("data dir must be an absolute path");
  // Starting from the defaults keeps the other paths, such as Binary and LogDir, filled in when
  // only WorkDir is overridden.
  core::RunnerPaths p = core::DefaultRunnerPaths();
  p.WorkDir = data;
  return std::optional<core::RunnerPaths>(p);
}

std::string RunnerInstallScreen::View() const {
  switch (step_) {
    case Phase::Executor:
      return picker_.View() + "\n↑/↓ to choose; Enter to continue; Esc to back out.\n";
    case Phase::Version:
      return "Install runner — executor: " + executor_ + "\n\n" + versionPck_.View();
    case Phase::Form:
      return viewForm();
  }
  return {};
}

std::string RunnerInstallScreen::viewForm() const {
  std::string out = "Install Runner — executor: " + executor_ +
                    ", version: " + (version_.empty() ? std::string("(latest stable)") : version_);
  out += "\n\nOptional path override, defaults shown:\n\n";
  out += (input_.Focused() ? "> " : "  ") + std::string("Data: ") + input_.View() + "\n";
  // Fixed text with no input behind it, and not taken from DefaultRunnerPaths, so it has to be
  // kept in step by hand.
  out += "\n  Binary:  /usr/local/bin/gitea-runner\n";
  if (!valErr_.empty()) out += "\n" + RenderError(valErr_) + "\n";
  out += "\nSame flow as `hovrel runner install --executor=" + executor_ + " --yes`.\n";
  out += "\nTab/Shift-Tab to switch field; Enter to install; Esc to back out.\n";
  return out;
}

// The shared form.

RunnerForm::RunnerForm(const std::vector<Field>& fields) {
  // labels_ and inputs_ grow together, so a field's place in the table is its index in both and
  // the number that Value expects.
  for (const Field& f : fields) {
    labels_.push_back(f.Label);
    uikit::TextInput in;
    in.Placeholder = f.Placeholder;
    in.Width = f.Width;
    in.CharLimit = 500;
    // Masking changes only what is drawn; Value still returns the real text.
    if (f.Secret) {
      in.EchoMode = uikit::TextInput::Echo::Password;
      in.Mask = "*";
    }
    inputs_.push_back(std::move(in));
  }
}

// The constructor focuses nothing, so a screen must call this before its form is used. It needs at
// least one field.
void RunnerForm::FocusFirst() {
  inputs_[focused_].Blur();
  focused_ = 0;
  inputs_[0].Focus();
}

// Adding n before the remainder keeps the index from going negative: with five fields, -1 from
// field 0 gives (0 - 1 + 5) % 5 = 4, and +1 from field 4 gives 10 % 5 = 0. The form must not be
// empty, as n is the divisor.
void RunnerForm::CycleFocus(int delta) {
  const int n = static_cast<int>(inputs_.size());
  // The old input is blurred while focused_ still points at it; otherwise two inputs would hold
  // the focus.
  inputs_[focused_].Blur();
  focused_ = (focused_ + delta + n) % n;
  inputs_[focused_].Focus();
}

std::string RunnerForm::Rows() const {
  std::string out;
  for (size_t i = 0; i < inputs_.size(); ++i) {
    out += static_cast<int>(i) == focused_ ? "> " : "  ";
    out += labels_[i] + inputs_[i].View() + "\n";
  }
  return out;
}

std::string RunnerForm::ErrorLine() const { return ValErr.empty() ? std::string() : "\n" + RenderError(ValErr) + "\n"; }

// Trims a copy, so the text on screen keeps its blanks, and a field of blanks alone counts as
// empty. The index isn't checked.
std::string RunnerForm::Value(size_t i) const { return base::TrimSpace(inputs_[i].Value()); }

namespace {

// The checks both forms share, in their order; binary is empty on the
// register form, which has no such field.
base::Status checkCommon(const std::string& instance, const std::string& token, const std::string& data) {
  // The first failure wins, so an empty form reports the instance and not the token.
  if (instance.empty()) return base::Fail(base::Error("instance URL is required"));
  if (!instance.starts_with("http://") && !instance.starts_with("https://"))
    return base::Fail(base::Error("instance must start with http:// or https://"));
  if (token.empty()) return base::Fail(base::Error("registration token is required"));
  if (!data.empty() && !data.starts_with("/")) return base::Fail(base::Error("data dir must be an absolute path"));
  return {};
}

}  // namespace

// Register.

RunnerRegisterScreen::RunnerRegisterScreen(const Env& env)
    : env_(&env),
      form_({{"Instance URL:   ", "https://git.example.com", 40, false},
             {"Token:          ", "(registration token from Gitea admin)", 40, true},
             {"Name (opt):     ", "hostname (default)", 40, false},
             {"Labels (opt):   ", "ubuntu-22.04,host (default = gitea-runner's defaults)", 50, false},
             {"Data dir (opt): ", "/var/lib/gitea-runner (default)", 40, false}}) {
  form_.FocusFirst();
}

std::vector<Binding> RunnerRegisterScreen::Bindings() const { return {tabBinding(), env_->Keys.Enter}; }

// The numbers are positions in the constructor's field table, so reordering that table means
// changing them here too. Nothing in the form is altered, so this can be called at any time.
base::Result<RunnerRegisterForm> RunnerRegisterScreen::CollectOpts() const {
  RunnerRegisterForm o{.Instance = form_.Value(0),
                       .Token = form_.Value(1),
                       .Name = form_.Value(2),
                       .Labels = form_.Value(3)};
  const std::string data = form_.Value(4);
  if (auto s = checkCommon(o.Instance, o.Token, data); !s) return std::unexpected(s.error());
  // Paths stays unset without a data directory, which tells the operation that nothing was
  // overridden.
  if (!data.empty()) {
    o.Paths = core::DefaultRunnerPaths();
    o.Paths->WorkDir = data;
  }
  return o;
}

Step RunnerRegisterScreen::Update(const Msg& msg) {
  // Capturing by reference is fine here because updateRunnerForm calls this before it returns. The
  // inner lambda runs later and so takes copies.
  return updateRunnerForm(form_, msg, [&]() -> Step {
    base::Result<RunnerRegisterForm> o = CollectOpts();
    if (!o) {
      form_.ValErr = o.error().Message();
      return {};
    }
    form_.ValErr.clear();
    const core::Operations* ops = env_->Ops;
    return launch(*env_, "Runner register",
                  [ops, opts = *o](const base::Context& ctx) { return ops->RegisterRunner(ctx, opts); });
  });
}

std::string RunnerRegisterScreen::View() const {
  std::string out = "Register the runner with a Gitea instance.\n"
                    "Get a token from: Site Admin → Runners → Create new runner\n"
                    "(or Org / Repo Settings → Runners).\n\n";
  out += form_.Rows() + form_.ErrorLine();
  out += "\nSame flow as `hovrel runner register --instance ... --token ... --yes`.\n";
  out += "\nTab/Shift-Tab to switch field; Enter to register; Esc to back out.\n";
  return out;
}

// Reconfigure.

RunnerReconfigureScreen::RunnerReconfigureScreen(const Env& env)
    : env_(&env),
      form_({{"Instance URL:    ", "https://git.example.com", 40, false},
             {"Token (fresh):   ", "(fresh registration token — old ones are usually single-use)", 40, true},
             {"Name (opt):      ", "hostname (default)", 40, false},
             {"Labels (opt):    ", "ubuntu-22.04,host or ubuntu-22.04:docker://node:18-bullseye", 60, false},
             {"Data dir (opt):  ", "/var/lib/gitea-runner (default — match install)", 40, false},
             {"Binary (opt):    ", "/usr/local/bin/gitea-runner (default)", 40, false},
             {"Admin PAT (opt): ", "(optional: Gitea PAT for orphan cleanup)", 40, true}}) {}

std::vector<Binding> RunnerReconfigureScreen::Bindings() const {
  const KeyMap& k = env_->Keys;
  if (step_ == Phase::Executor) return {k.Up, k.Down, k.Enter};
  return {tabBinding(), k.Enter};
}

// Fields 4 and 5 are the two paths and 6 is the admin token, so the indexes skip from 3 to 6 in
// the record.
base::Result<RunnerReconfigureForm> RunnerReconfigureScreen::CollectOpts() const {
  RunnerReconfigureForm o{.Executor = executor_,
                          .Instance = form_.Value(0),
                          .Token = form_.Value(1),
                          .Name = form_.Value(2),
                          .Labels = form_.Value(3),
                          .AdminToken = form_.Value(6)};
  const std::string data = form_.Value(4);
  const std::string binary = form_.Value(5);
  if (auto s = checkCommon(o.Instance, o.Token, data); !s) return std::unexpected(s.error());
  // Comes after the shared checks, so when both paths are relative the data directory is the one
  // reported.
  if (!binary.empty() && !binary.starts_with("/")) return base::Error("binary must be an absolute path");
  // One override is enough to fill the whole record: "/opt/r" as binary alone gives that Binary
  // with the default WorkDir.
  if (!data.empty() || !binary.empty()) {
    o.Paths = core::DefaultRunnerPaths();
    if (!data.empty()) o.Paths->WorkDir = data;
    if (!binary.empty()) o.Paths->Binary = binary;
  }
  return o;
}

Step RunnerReconfigureScreen::Update(const Msg& msg) {
  if (step_ == Phase::Executor) {
    PickResult r = picker_.HandleKey(env_->Keys, msg);
    // Returning in this phase keeps the Enter that picks an executor from also submitting the
    // still empty form.
    if (!r.Picked) return {};
    executor_ = r.Option.Key;
    step_ = Phase::Form;
    // The form has had no focus until now, as the executor list was on screen.
    form_.FocusFirst();
    return {};
  }
  return updateRunnerForm(form_, msg, [&]() -> Step {
    base::Result<RunnerReconfigureForm> o = CollectOpts();
    if (!o) {
      form_.ValErr = o.error().Message();
      return {};
    }
    form_.ValErr.clear();
    const core::Operations* ops = env_->Ops;
    return launch(*env_, "Runner reconfigure (" + executor_ + ")",
                  [ops, opts = *o](const base::Context& ctx) { return ops->ReconfigureRunner(ctx, opts); });
  });
}

std::string RunnerReconfigureScreen::View() const {
  if (step_ == Phase::Executor) {
    return "Reconfigure: switch executor mode on an existing runner.\n\n" + picker_.View() +
           "\n↑/↓ to choose; Enter to continue; Esc to back out.\n";
  }
  std::string out = "Reconfigure to executor: " + executor_;
  out += "\n\nA fresh registration token is required; old ones are usually single-use.\n\n";
  out += form_.Rows() + form_.ErrorLine();
  out += "\nSame flow as `hovrel runner reconfigure --executor=" + executor_ + " --instance ... --token ... --yes`.\n";
  out += "\nTab/Shift-Tab to switch field; Enter to reconfigure; Esc to back out.\n";
  return out;
}

}  // namespace hovrel::tui
