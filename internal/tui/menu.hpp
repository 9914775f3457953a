/*
 * Declares the screens that lead to the rest of the program and the messages that carry inspection
 * results to the dashboard. MenuScreen starts its inspections from Init and again on refresh, and
 * keeps each result beside a loaded flag that decides whether the value or a spinner is drawn.
 * SubMenuScreen moves and selects in the same way, but takes its title, prompt and entries from
 * the caller and does no background work.
 */
#pragma once
// The home screen: a live status dashboard of the host above the six
// top-level entries, and the banner of an operation running hidden.

#include <string>
#include <vector>

#include "internal/core/gitea/inspect.hpp"
#include "internal/core/secrets/options.hpp"
#include "internal/tui/screen.hpp"
#include "internal/uikit/spinner.hpp"

namespace hovrel::tui {

struct MenuEntry {
  std::string Label;
  ScreenID Target;
};

struct DashboardGiteaMsg {
  core::GiteaInspection Insp;
};
struct DashboardRunnerMsg {
  core::RunnerInspection Insp;
  // When set, the inspection failed and Insp holds only defaults; the menu then draws the error in
  // place of the status.
  std::optional<base::Error> Err;
};
struct DashboardSecretsMsg {
  core::SecretsInspection Insp;
};

class MenuScreen final : public Screen {
 public:
  explicit MenuScreen(const Env& env);

  MenuScreen& WithBackgroundOp(std::string label);
  const std::string& BackgroundOpLabel() const { return bgOpLabel_; }
  bool DashboardLoading() const;
  int Cursor() const { return cursor_; }

  std::vector<Binding> Bindings() const override;
  Cmd Init() override;
  std::string Title() const override { return "hovrel — Main menu"; }
  Step Update(const Msg& msg) override;
  std::string View() const override;

 private:
  Cmd inspectCmds() const;
  std::string renderServicesBlock() const;
  std::string renderConfigBlock() const;
  std::string checking() const { return spin_.Frame() + " checking…"; }

  const Env* env_;
  std::vector<MenuEntry> entries_;
  // Index into entries_, kept from 0 to the last row by the key handling.
  int cursor_ = 0;
  // False before the first answer and again during a refresh. While it is false, the value stored
  // next to it is a default or out of date and must not be shown. The runner and secrets flags
  // follow the same rule.
  bool giteaLoaded_ = false;
  core::GiteaInspection gitea_;
  bool runnerLoaded_ = false;
  core::RunnerInspection runner_;
  std::optional<base::Error> runnerErr_;
  bool secretsLoaded_ = false;
  core::SecretsInspection secretsInsp_;
  uikit::Spinner spin_;
  std::string bgOpLabel_;
};

std::string ServiceLine(const std::string& frame, const std::string& name, bool loaded, bool installed,
                        std::optional<bool> active, const std::string& version);
std::string ActiveStatusWord(std::optional<bool> active);

// The five sub-menus: a title, a prompt and entries that each navigate.
class SubMenuScreen final : public Screen {
 public:
  SubMenuScreen(const Env& env, std::string title, std::string prompt, std::vector<MenuEntry> entries);

  std::vector<Binding> Bindings() const override;
  Cmd Init() override { return {}; }
  std::string Title() const override { return title_; }
  Step Update(const Msg& msg) override;
  std::string View() const override;
  int Cursor() const { return cursor_; }

 private:
  const Env* env_;
  std::string title_;
  std::string prompt_;
  std::vector<MenuEntry> entries_;
  int cursor_ = 0;
};

}  // namespace hovrel::tui
