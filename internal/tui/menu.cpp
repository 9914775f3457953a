/*
 * Runs the home screen and the sub-menus. Init sends out three inspections together with the first
 * spinner tick; each answer returns to Update as its own message, fills its part of the dashboard
 * and sets its loaded flag. View draws a spinner frame wherever a flag is still false, so parts
 * appear independently as they answer. Versions, the config path and the runner's error pass
 * through the terminal text helpers before they are drawn. Enter asks for the screen behind the
 * row under the cursor.
 */
#include "internal/tui/menu.hpp"

#include <fmt/format.h>

#include "internal/base/terminaltext.hpp"

namespace hovrel::tui {

namespace {

// Indents by two and pads to 14 columns, so gitea gets nine spaces after it and gitea-runner two.
// A longer name is not cut and would push its status to the right.
std::string nameColumn(const std::string& name) { return fmt::format("  {:<14}", name); }

}  // namespace

// No value means the state could not be told, which is kept apart from a known inactive.
std::string ActiveStatusWord(std::optional<bool> active) {
  if (!active) return DimStyle().Render("unknown");
  return *active ? DoneStyle().Render("active") : WarningStyle().Render("inactive");
}

// The order of the checks matters: until the inspection has answered, the other arguments hold
// defaults or the values from before a refresh, so loaded is tested first. An empty version is
// shown as "unknown version".
std::string ServiceLine(const std::string& frame, const std::string& name, bool loaded, bool installed,
                        std::optional<bool> active, const std::string& version) {
  std::string out = nameColumn(name);
  if (!loaded) return out + frame + " checking…";
  if (!installed) return out + DimStyle().Render("not installed");
  return out + ActiveStatusWord(active) + DimStyle().Render(" · ") + (version.empty() ? "unknown version" : version);
}

MenuScreen::MenuScreen(const Env& env)
    : env_(&env),
      entries_{
          {"Gitea — install / upgrade", ScreenID::Gitea},
          {"Runner — install / register / upgrade", ScreenID::Runner},
          {"Config — apply / get / set / toggle", ScreenID::Config},
          {"Secrets — generate / check / rotate", ScreenID::Secrets},
          {"Doctor — host prereqs / installed-Gitea / installed-runner", ScreenID::Doctor},
          {"Self-update — check / apply / rollback", ScreenID::SelfUpdate},
      } {}

// An empty label means no banner. Set before Init, a label also keeps the spinner ticking after
// the dashboard has loaded.
MenuScreen& MenuScreen::WithBackgroundOp(std::string label) {
  bgOpLabel_ = std::move(label);
  return *this;
}

// True until all three have answered. A failed runner inspection counts as an answer too, so an
// error does not keep the spinner running.
bool MenuScreen::DashboardLoading() const { return !giteaLoaded_ || !runnerLoaded_ || !secretsLoaded_; }

std::vector<Binding> MenuScreen::Bindings() const {
  const KeyMap& k = env_->Keys;
  return {k.Up, k.Down, k.Enter, k.Refresh};
}

Cmd MenuScreen::inspectCmds() const {
  // The tasks capture the operations pointer and a copy of the context, never this, so they do not
  // depend on the screen still existing when they run. The operations object must outlive them.
  const core::Operations* ops = env_->Ops;
  const base::Context& ctx = env_->Probe;
  return uikit::Batch({uikit::Task([ops, ctx]() -> Msg { return DashboardGiteaMsg{ops->InspectGiteaInstall(ctx)}; }),
                       uikit::Task([ops, ctx]() -> Msg {
                         base::Result<core::RunnerInspection> r = ops->InspectRunnerInstall(ctx);
                         if (!r) return DashboardRunnerMsg{{}, r.error()};
                         return DashboardRunnerMsg{*r, std::nullopt};
                       }),
                       uikit::Task([ops]() -> Msg { return DashboardSecretsMsg{ops->InspectSecrets()}; })});
}

Cmd MenuScreen::Init() { return uikit::Batch({inspectCmds(), spin_.Tick()}); }

Step MenuScreen::Update(const Msg& msg) {
  if (uikit::As<uikit::SpinnerTickMsg>(msg)) {
    // A tick the spinner does not accept is dropped without asking for another. Answering it would
    // start a second chain of ticks beside the current one.
    if (!spin_.Advance(msg)) return {};
    // With everything loaded and no banner there is nothing left to animate, so the chain of ticks
    // ends here. Refresh starts a new one.
    if (!DashboardLoading() && bgOpLabel_.empty()) return {};
    return {.Command = spin_.Tick()};
  }
  if (const auto* g = uikit::As<DashboardGiteaMsg>(msg)) {
    gitea_ = g->Insp;
    giteaLoaded_ = true;
    return {};
  }
  if (const auto* r = uikit::As<DashboardRunnerMsg>(msg)) {
    // Value and error are both overwritten by each answer, so a success clears the error of an
    // earlier attempt.
    runner_ = r->Insp;
    runnerErr_ = r->Err;
    runnerLoaded_ = true;
    return {};
  }
  if (const auto* sm = uikit::As<DashboardSecretsMsg>(msg)) {
    secretsInsp_ = sm->Insp;
    secretsLoaded_ = true;
    return {};
  }
  const std::string key = KeyOf(msg);
  const KeyMap& k = env_->Keys;
  // Only the flags are reset. The old values stay stored but are not drawn as long as their flag
  // is false.
  if (k.Refresh.Matches(key)) {
    giteaLoaded_ = false;
    runnerLoaded_ = false;
    secretsLoaded_ = false;
    runnerErr_.reset();
    return {.Command = uikit::Batch({inspectCmds(), spin_.Tick()})};
  }
  if (k.Up.Matches(key)) {
    if (cursor_ >= 1) --cursor_;
  } else if (k.Down.Matches(key)) {
    // The size is cast before subtracting, so the arithmetic is signed. With six entries the last
    // row is 5 and a further down does nothing.
    if (cursor_ < static_cast<int>(entries_.size()) - 1) ++cursor_;
  } else if (k.Enter.Matches(key)) {
    return Navigate(entries_[cursor_].Target);
  }
  return {};
}

std::string MenuScreen::renderServicesBlock() const {
  std::string out = "SERVICES\n";
  // Versions are what the executables printed; paths come from units.
  out += ServiceLine(spin_.Frame(), "gitea", giteaLoaded_, giteaLoaded_ && gitea_.Installed(), gitea_.Active,
                     base::TerminalLine(gitea_.BinaryVersion)) +
         "\n";
  // The flag is tested as well as the error, so during a refresh the line falls through to the
  // spinner.
  if (runnerLoaded_ && runnerErr_) {
    out += nameColumn("gitea-runner") + FailedStyle().Render("error: " + base::TerminalText(runnerErr_->Message())) +
           "\n";
  } else {
    // A runner in a container has no executable to ask for its version.
    std::string version = base::TerminalLine(runner_.BinaryVersion);
    // The label stands in only for an installed Dind runner without a version. A host runner
    // without one falls through to "unknown version", and a version that is known wins.
    if (runner_.Installed() && runner_.Dind && version.empty()) version = "dind-rootless container";
    out += ServiceLine(spin_.Frame(), "gitea-runner", runnerLoaded_, runnerLoaded_ && runner_.Installed(),
                       runner_.Active, version) +
           "\n";
  }
  return out;
}

std::string MenuScreen::renderConfigBlock() const {
  std::string out = "CONFIG\n";
  out += "  app.ini        ";
  // The config path and its presence come from the Gitea inspection, so this line waits on the
  // same flag as the gitea service line.
  if (!giteaLoaded_) out += checking();
  else if (gitea_.ConfigPresent) out += base::TerminalLine(gitea_.ConfigPath) + " " + DimStyle().Render("(present)");
  else out += DimStyle().Render(base::TerminalLine(gitea_.ConfigPath) + " (not present)");
  out += "\n";
  out += "  secrets        ";
  if (!secretsLoaded_) out += checking();
  else if (secretsInsp_.Present) out += fmt::format("{}/{} managed", secretsInsp_.Managed, secretsInsp_.Total);
  else out += DimStyle().Render("not generated");
  out += "\n";
  return out;
}

std::string MenuScreen::View() const {
  std::string out;
  if (!bgOpLabel_.empty()) {
    out += spin_.Frame() + " " + WarningStyle().Render(bgOpLabel_ + " — operation in progress…") + "\n\n";
  }
  out += renderServicesBlock() + "\n";
  out += renderConfigBlock();
  out += "\nACTIONS\n";
  for (size_t i = 0; i < entries_.size(); ++i) {
    out += RenderMenuRow(entries_[i].Label, static_cast<int>(i) == cursor_) + "\n";
  }
  return out;
}

// The list needs at least one entry, because Enter indexes it with a cursor that starts at 0.
SubMenuScreen::SubMenuScreen(const Env& env, std::string title, std::string prompt, std::vector<MenuEntry> entries)
    : env_(&env), title_(std::move(title)), prompt_(std::move(prompt)), entries_(std::move(entries)) {}

std::vector<Binding> SubMenuScreen::Bindings() const {
  const KeyMap& k = env_->Keys;
  return {k.Up, k.Down, k.Enter};
}

Step SubMenuScreen::Update(const Msg& msg) {
  const std::string key = KeyOf(msg);
  const KeyMap& k = env_->Keys;
  if (k.Up.Matches(key)) {
    if (cursor_ > 0) --cursor_;
  } else if (k.Down.Matches(key)) {
    // Stops at the last row without wrapping, as on the main menu.
    if (cursor_ < static_cast<int>(entries_.size()) - 1) ++cursor_;
  } else if (k.Enter.Matches(key)) {
    return Navigate(entries_[cursor_].Target);
  }
  return {};
}

std::string SubMenuScreen::View() const {
  std::string out = prompt_ + "\n\n";
  for (size_t i = 0; i < entries_.size(); ++i) {
    out += RenderMenuRow(entries_[i].Label, static_cast<int>(i) == cursor_) + "\n";
  }
  return out;
}

}  // namespace hovrel::tui
