/*
 * Walks the operator through a Gitea install or upgrade: pick a version, choose how traffic is
 * served, fill in a form, then hand over to a progress screen that runs the operation. Init starts
 * the version picker and an inspection of the host together, so the inspection result can arrive
 * during any step. When it reports an existing install, the serving step is skipped and the form
 * shrinks to the two path fields, filled from the live values. Key handling, drawing and
 * validation all depend on the current step, the chosen profile and one shared set of field
 * indexes. Nothing is launched until the form validates.
 */
#include "internal/tui/gitea.hpp"

#include <atomic>

#include "internal/base/gotext.hpp"
#include "internal/base/terminaltext.hpp"
#include "internal/tui/progress.hpp"

namespace hovrel::tui {

namespace {

// Each screen takes the next number, which lets Update drop an inspection result that was started
// by a different screen.
std::atomic<uint64_t> nextScreenId{1};

// Key is stored in profile_ and compared as text in visibleFields, collectServing and viewForm, so
// its spelling must match in all of them.
struct ServingOption {
  const char* Key;
  const char* Label;
  const char* Summary;
};
constexpr ServingOption kServingOptions[] = {
    {"behind-proxy", "behind-proxy (default)", "plain HTTP on :3000 — put nginx/caddy in front, or internal use"},
    {"https-acme", "https-acme", "Gitea terminates TLS with built-in Let's Encrypt on :443 (:80 redirects)"},
    {"https-manual", "https-manual", "Gitea terminates TLS with your certificate (corporate CA, wildcard)"},
};
// Must equal the number of rows above, as it bounds both the cursor and the drawing loop.
constexpr int kServingCount = 3;

// Indexed like inputs_: the position is the field number. Slot 4 is the consent checkbox, which
// draws its own text. The others are padded to eight characters so the inputs line up.
constexpr const char* kLabels[] = {"Data:   ", "Logs:   ", "Domain: ", "E-mail: ", "",
                                   "Port:   ", "Cert:   ", "Key:    "};

// The placeholder is only a hint. A field left untouched still reads as empty, which the collect
// functions treat as "not given".
uikit::TextInput field(std::string placeholder) {
  uikit::TextInput in;
  in.Placeholder = std::move(placeholder);
  in.Width = 40;
  in.CharLimit = 200;
  return in;
}

}  // namespace

std::string GiteaFieldLabel(int field) { return field >= 0 && field < 8 ? kLabels[field] : ""; }

// The range check sits inside the loop so v never exceeds 65535 before the next multiplication and
// a long digit string cannot overflow. "70000" reaches 7000, then 70000, and is refused. "0443"
// gives 443, while empty text and "0" both end with v at 0 and are refused.
base::Result<int> ParsePort(const std::string& text) {
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return base::Error("https port must be a number");
    v = v * 10 + (c - '0');
    if (v > 65535) return base::Error("https port must be 1-65535");
  }
  if (v == 0) return base::Error("https port must be 1-65535");
  return v;
}

// The loader keeps the bare ops pointer, so the operations object must outlive it.
VersionLoader GiteaVersionLoader(const core::Operations* ops) {
  return [ops](const base::Context& ctx) -> base::Result<std::vector<std::string>> {
    base::Result<std::vector<gitea::Version>> r = ops->ListGiteaVersions(ctx);
    if (!r) return std::unexpected(r.error());
    return std::vector<std::string>(r->begin(), r->end());
  };
}

// Keeps a pointer to env, which must outlive the screen. The order of inputs_ fixes the field
// numbers used everywhere else, so a new field also needs a label and a place in visibleFields.
GiteaConfirmScreen::GiteaConfirmScreen(const Env& env)
    : env_(&env), id_(nextScreenId++), picker_(env.Keys, GiteaVersionLoader(env.Ops), env.Probe) {
  const core::Paths d = core::DefaultPaths();
  inputs_ = {field(d.WorkDir),
             field(d.LogDir),
             field("git.example.com"),
             field("admin@example.com"),
             uikit::TextInput{},  // the consent checkbox has no text input
             field("443"),
             field("/etc/gitea/tls/fullchain.pem"),
             field("/etc/gitea/tls/privkey.pem")};
}

std::string GiteaConfirmScreen::Title() const {
  return installed() ? "hovrel — Gitea upgrade" : "hovrel — Gitea install";
}

Cmd GiteaConfirmScreen::Init() {
  const core::Operations* ops = env_->Ops;
  // The task captures copies and not the screen itself, so it touches no screen state while it
  // runs. Its result comes back as a message carrying the id.
  Cmd inspect = uikit::Task(
      [ops, id = id_, ctx = env_->Probe]() -> Msg { return GiteaInspectedMsg{id, ops->InspectGiteaInstall(ctx)}; });
  return uikit::Batch({picker_.Init(), std::move(inspect)});
}

std::vector<Binding> GiteaConfirmScreen::Bindings() const {
  const KeyMap& k = env_->Keys;
  switch (step_) {
    case Phase::Version:
      return picker_.Bindings();
    case Phase::Serving:
      return {k.Up, k.Down, k.Enter};
    case Phase::Form: {
      std::vector<Binding> b{Binding{{"tab"}, "tab\tnext field"}};
      if (profile_ == "https-acme") b.push_back(Binding{{"space"}, "space\ttoggle consent"});
      b.push_back(k.Enter);
      return b;
    }
  }
  return {};
}

bool GiteaConfirmScreen::CapturesText() const {
  switch (step_) {
    case Phase::Version:
      return picker_.CapturesText();
    case Phase::Serving:
      return false;
    case Phase::Form:
      return focused_ != kConsent;
  }
  return false;
}

// Returns field numbers in both tab order and drawing order. Every profile starts with 0 and 1, so
// focusing field 0 is valid whichever one is chosen.
std::vector<int> GiteaConfirmScreen::visibleFields() const {
  if (profile_ == "https-acme") return {0, 1, 2, 3, 4};
  if (profile_ == "https-manual") return {0, 1, 2, 5, 6, 7};
  return {0, 1};
}

Step GiteaConfirmScreen::Update(const Msg& msg) {
  // Handled before the step switch because the inspection may finish during any step.
  if (const auto* m = uikit::As<GiteaInspectedMsg>(msg)) {
    if (m->Screen != id_) return {};
    return onInspected(m->Insp);
  }
  switch (step_) {
    case Phase::Version:
      return updatePicker(msg);
    case Phase::Serving:
      return updateServing(msg);
    case Phase::Form:
      return updateForm(msg);
  }
  return {};
}

// During the version step it only records the findings, and updatePicker acts on them once a
// version is chosen. During the serving step it moves straight to the form, since that choice is
// for fresh installs. Live paths replace whatever was typed in the first two fields.
Step GiteaConfirmScreen::onInspected(const core::GiteaInspection& insp) {
  insp_ = insp;
  if (!insp.Installed()) return {};
  inputs_[0].SetValue(insp.WorkDir);
  inputs_[1].SetValue(insp.LogDir);
  // Hides the HTTPS fields and makes collectServing ignore anything already entered in them.
  profile_ = "behind-proxy";
  if (step_ == Phase::Serving) return enterForm();
  if (step_ == Phase::Form && focused_ > 1) {
    // The upgrade form hides the HTTPS fields: keys must not go on into one
    // the operator can no longer see.
    if (focused_ != kConsent) inputs_[focused_].Blur();
    focused_ = 0;
    inputs_[0].Focus();
  }
  return {};
}

Step GiteaConfirmScreen::updatePicker(const Msg& msg) {
  std::optional<VersionPickedMsg> picked;
  Cmd cmd = picker_.Update(msg, picked);
  if (!picked) return {.Command = std::move(cmd)};
  version_ = picked->Value;
  // If the inspection has not reported an install by now, the serving step opens and onInspected
  // can still leave it later.
  if (installed()) return enterForm();
  step_ = Phase::Serving;
  return {};
}

Step GiteaConfirmScreen::updateServing(const Msg& msg) {
  const std::string key = KeyOf(msg);
  const KeyMap& k = env_->Keys;
  if (k.Up.Matches(key)) {
    // The cursor stops at either end and does not wrap.
    if (servingCursor_ > 0) --servingCursor_;
  } else if (k.Down.Matches(key)) {
    if (servingCursor_ < kServingCount - 1) ++servingCursor_;
  } else if (k.Enter.Matches(key)) {
    profile_ = kServingOptions[servingCursor_].Key;
    return enterForm();
  }
  return {};
}

Step GiteaConfirmScreen::enterForm() {
  step_ = Phase::Form;
  focused_ = 0;
  inputs_[0].Focus();
  return {};
}

// Moves through the visible fields only, wrapping at both ends. With five fields, forward from the
// last is (4+1+5)%5 = 0 and back from the first is (0-1+5)%5 = 4. Adding n matters because % on a
// negative number gives a negative result in C++. The consent index is skipped for Blur and Focus
// because its input is only a filler.
void GiteaConfirmScreen::cycleFocus(int delta) {
  const std::vector<int> vis = visibleFields();
  const int n = static_cast<int>(vis.size());
  int i = 0;
  for (int j = 0; j < n; ++j) {
    if (vis[j] == focused_) i = j;
  }
  if (focused_ != kConsent) inputs_[focused_].Blur();
  focused_ = vis[(i + delta + n) % n];
  if (focused_ != kConsent) inputs_[focused_].Focus();
}

Step GiteaConfirmScreen::updateForm(const Msg& msg) {
  const std::string key = KeyOf(msg);
  if (key == "up" || key == "shift+tab") {
    cycleFocus(-1);
    return {};
  }
  if (key == "tab" || key == "down") {
    cycleFocus(+1);
    return {};
  }
  // Space toggles only on the checkbox. In a text field it falls through to the input as ordinary
  // typing.
  if (key == "space" && focused_ == kConsent) {
    acmeTOS_ = !acmeTOS_;
    return {};
  }
  if (key == "enter") return submit();
  if (focused_ != kConsent) inputs_[focused_].Update(msg);
  return {};
}

// Returns no paths at all when both fields are blank. If just one is filled, the other takes its
// default: data "/srv/gitea" with blank logs gives that WorkDir and the default LogDir.
base::Result<std::optional<core::Paths>> GiteaConfirmScreen::collectPaths() const {
  const std::string data = base::TrimSpace(inputs_[0].Value());
  const std::string logs = base::TrimSpace(inputs_[1].Value());
  if (data.empty() && logs.empty()) return std::optional<core::Paths>();
  if (!data.empty() && !data.starts_with("/")) return base::Error("data dir must be an absolute path");
  if (!logs.empty() && !logs.starts_with("/")) return base::Error("log dir must be an absolute path");
  core::Paths p = core::DefaultPaths();
  if (!data.empty()) p.WorkDir = data;
  if (!logs.empty()) p.LogDir = logs;
  return std::optional<core::Paths>(p);
}

// Reads only the fields that belong to the chosen profile, so text left in hidden fields never
// reaches the options.
base::Result<core::ServingOpts> GiteaConfirmScreen::collectServing() const {
  core::ServingOpts s{.Profile = profile_};
  if (profile_ == "behind-proxy") return s;
  s.Domain = base::TrimSpace(inputs_[2].Value());
  if (profile_ == "https-acme") {
    s.ACMEEmail = base::TrimSpace(inputs_[3].Value());
    s.AcceptTOS = acmeTOS_;
    if (s.Domain.empty()) return base::Error("https-acme needs the public domain the certificate is issued for");
    if (s.ACMEEmail.empty()) return base::Error("https-acme needs a Let's Encrypt account email");
    if (!s.AcceptTOS)
      return base::Error("agree to the certificate authority's Terms of Service (space toggles the checkbox)");
    return s;
  }
  if (profile_ == "https-manual") {
    s.CertFile = base::TrimSpace(inputs_[6].Value());
    s.KeyFile = base::TrimSpace(inputs_[7].Value());
    const std::string port = base::TrimSpace(inputs_[5].Value());
    // A blank port leaves HTTPSPort at the value ServingOpts starts with.
    if (!port.empty()) {
      base::Result<int> p = ParsePort(port);
      if (!p) return std::unexpected(p.error());
      s.HTTPSPort = *p;
    }
    if (!s.CertFile.starts_with("/")) return base::Error("https-manual needs an absolute certificate path");
    if (!s.KeyFile.starts_with("/")) return base::Error("https-manual needs an absolute key path");
  }
  return s;
}

// Stops at the first problem, stores its text for viewForm and stays on the form.
Step GiteaConfirmScreen::submit() {
  base::Result<std::optional<core::Paths>> paths = collectPaths();
  if (!paths) {
    valErr_ = paths.error().Message();
    return {};
  }
  base::Result<core::ServingOpts> serving = collectServing();
  if (!serving) {
    valErr_ = serving.error().Message();
    return {};
  }
  // On an upgrade, paths must equal the live ones. Clearing one field substitutes its default,
  // which is refused if the live install uses another path. Clearing both yields no paths, so
  // nothing is compared.
  if (installed() && *paths) {
    if ((*paths)->WorkDir != insp_->WorkDir) {
      valErr_ = "the live install keeps data at " + insp_->WorkDir +
                " — an upgrade never moves data; restore the field to that path";
      return {};
    }
    if ((*paths)->LogDir != insp_->LogDir) {
      valErr_ = "the live install logs to " + insp_->LogDir + " — restore the field to that path";
      return {};
    }
  }
  valErr_.clear();
  core::InstallOpts opts{.Version = version_, .Paths = *paths, .RewriteUnit = false, .Serving = *serving};
  const core::Operations* ops = env_->Ops;
  // Holds its own copy of the options, so the launch does not depend on this screen still
  // existing.
  OpLauncher launch = [ops, opts](const base::Context& ctx) { return ops->InstallGitea(ctx, opts); };
  auto p = std::make_unique<OpProgressScreen>(*env_, "Gitea install", std::move(launch));
  // Must run before p is moved into the returned step, which leaves p null.
  Cmd init = p->Init();
  return {.Next = std::move(p), .Command = std::move(init)};
}

std::string GiteaConfirmScreen::View() const {
  switch (step_) {
    case Phase::Version:
      return picker_.View();
    case Phase::Serving:
      return viewServing();
    case Phase::Form:
      return viewForm();
  }
  return {};
}

std::string GiteaConfirmScreen::viewServing() const {
  std::string out = "How should Gitea serve traffic?\n\n";
  for (int i = 0; i < kServingCount; ++i) {
    out += i == servingCursor_ ? "> " : "  ";
    out += std::string(kServingOptions[i].Label) + "\n      " + kServingOptions[i].Summary + "\n";
  }
  out += "\nA live install is switched later with `hovrel gitea enable-https`\n";
  out += "(this choice is for fresh installs).\n";
  out += "\nUp/Down to move; Enter to choose; Esc to back out.\n";
  return out;
}

std::string GiteaConfirmScreen::viewForm() const {
  std::string out;
  // insp_ is read only when installed() holds; without an inspection result there is nothing to
  // dereference.
  if (installed()) {
    std::string notice = "Detected an existing Gitea install (" +
                         (insp_->BinaryVersion.empty() ? std::string("unknown version")
                                                       : "v" + base::TerminalLine(insp_->BinaryVersion)) +
                         ") —\nthis will be an IN-PLACE UPGRADE. Paths below come from the\n"
                         "live install; an upgrade never moves data.";
    if (insp_->UnitPresent && !insp_->UnitOurs) notice += "\nThe hand-written gitea.service unit will be preserved.";
    out += RenderNotice(notice) + "\n\n" + "Upgrade Gitea — version: ";
  } else {
    out += "Install Gitea — version: ";
  }
  out += version_.empty() ? "(latest stable)" : version_;
  if (!installed() && profile_ != "behind-proxy") out += "\nServing: " + profile_;
  out += installed() ? "\n\nPaths from the live install:\n\n" : "\n\nOptional path overrides, defaults shown:\n\n";
  // Uses the same list as cycleFocus, so the marker always follows the tab order.
  for (int f : visibleFields()) {
    out += f == focused_ ? "> " : "  ";
    if (f == kConsent) {
      out += acmeTOS_ ? "[x]" : "[ ]";
      out += " I agree to the certificate authority's Terms of Service (space toggles)\n";
    } else {
      out += GiteaFieldLabel(f) + inputs_[f].View() + "\n";
    }
  }
  out += "\n  Binary:  /usr/local/bin/gitea\n";
  out += "  Config:  " + (installed() ? base::TerminalLine(insp_->ConfigPath) : std::string("/etc/gitea/app.ini")) +
         "\n";
  // The message stays through further typing until the next Enter replaces or clears it.
  if (!valErr_.empty()) out += "\n" + RenderError(valErr_) + "\n";
  out += "\nSame flow as `hovrel gitea install --yes` — download +\n"
         "checksum + GPG verify, create the `git` user, write\n"
         "app.ini, install the systemd unit, start and health-\n"
         "check. A failed install is rolled back automatically.\n"
         "\nTab/Shift-Tab to switch field; Enter to start; Esc to back out.\n";
  return out;
}

}  // namespace hovrel::tui
