#pragma once
// The Gitea install and upgrade screen: version, serving profile and a short
// form, then InstallGitea on the progress screen. An install found on the
// host turns it into an in-place upgrade whose paths must stay the live ones.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/gitea/inspect.hpp"
#include "internal/tui/pickers.hpp"

namespace hovrel::tui {

// Screen names the screen whose inspection it answers.
struct GiteaInspectedMsg {
  uint64_t Screen = 0;
  core::GiteaInspection Insp;
};

// The Gitea version loader over the core's release listing.
VersionLoader GiteaVersionLoader(const core::Operations* ops);

class GiteaConfirmScreen final : public Screen {
 public:
  enum class Phase { Version = 0, Serving = 1, Form = 2 };
  static constexpr int kConsent = 4;

  explicit GiteaConfirmScreen(const Env& env);

  std::vector<Binding> Bindings() const override;
  bool CapturesText() const override;
  Cmd Init() override;
  std::string Title() const override;
  Step Update(const Msg& msg) override;
  std::string View() const override;

  // For tests.
  Phase CurrentStep() const { return step_; }
  int Focused() const { return focused_; }
  const std::string& Profile() const { return profile_; }
  const std::string& ValErr() const { return valErr_; }
  std::string Value(int field) const { return inputs_[field].Value(); }
  bool AcceptTOS() const { return acmeTOS_; }
  const VersionPicker& Picker() const { return picker_; }

 private:
  bool installed() const { return insp_ && insp_->Installed(); }
  std::vector<int> visibleFields() const;
  Step onInspected(const core::GiteaInspection& insp);
  Step updatePicker(const Msg& msg);
  Step updateServing(const Msg& msg);
  Step enterForm();
  Step updateForm(const Msg& msg);
  Step submit();
  void cycleFocus(int delta);
  base::Result<std::optional<core::Paths>> collectPaths() const;
  base::Result<core::ServingOpts> collectServing() const;
  std::string viewServing() const;
  std::string viewForm() const;

  const Env* env_;
  uint64_t id_;
  Phase step_ = Phase::Version;
  VersionPicker picker_;
  std::string version_;
  std::array<uikit::TextInput, 8> inputs_;
  int focused_ = 0;
  std::string valErr_;
  std::string profile_;
  int servingCursor_ = 0;
  bool acmeTOS_ = false;
  std::optional<core::GiteaInspection> insp_;
};

// A decimal port 1-65535; leading zeros are fine.
base::Result<int> ParsePort(const std::string& text);
std::string GiteaFieldLabel(int field);

}  // namespace hovrel::tui
