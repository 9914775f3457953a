/*
 * Drives two keyboard lists that a host screen embeds, one for a release version and one for an
 * executor mode. The version list begins in Loading: Init batches a spinner tick with a background
 * load, and the answer comes back through Update as a message that moves the picker to Ready or
 * Errored. Ready chooses by cursor, while Errored takes typed text or goes back to Loading on a
 * retry. The executor list has its options from the start and reports a refusal in its own view.
 * Neither list navigates: the choice goes back to the host, which decides what follows.
 */
#include "internal/tui/pickers.hpp"

#include <atomic>

#include "internal/base/gotext.hpp"
#include "internal/base/terminaltext.hpp"
#include "internal/gitea/settings.hpp"

namespace hovrel::tui {

namespace {

// Starts at 1, so the default 0 of VersionLoadedMsg::Picker is not the id of the first picker.
std::atomic<uint64_t> nextPickerId{1};

}  // namespace

std::string ReleaseHostName() {
  std::string_view u = gitea::kDownloadBaseURL;
  if (size_t p = u.find("://"); p != std::string_view::npos) u.remove_prefix(p + 3);
  if (size_t p = u.find_first_of("/:"); p != std::string_view::npos) u = u.substr(0, p);
  return std::string(u);
}

VersionPicker::VersionPicker(KeyMap keys, VersionLoader loader, base::Context ctx)
    : keys_(std::move(keys)), loader_(std::move(loader)), ctx_(std::move(ctx)), id_(nextPickerId++) {
  fallback_.Placeholder = "latest (e.g. v1.26.2)";
  fallback_.Width = 30;
  fallback_.CharLimit = 100;
}

Cmd VersionPicker::Init() const { return uikit::Batch({spin_.Tick(), LoadCmd()}); }

Cmd VersionPicker::LoadCmd() const {
  // Captures copies instead of this: the load runs off the UI loop and must not touch members that
  // Update changes meanwhile.
  return uikit::Task([loader = loader_, ctx = ctx_, id = id_]() -> Msg {
    VersionLoadedMsg m{.Picker = id};
    base::Result<std::vector<std::string>> r = loader(ctx);
    if (r) m.Versions = std::move(*r);
    else m.Err = r.error();
    return m;
  });
}

// picked is set on a choice and never cleared here, so the caller must pass an empty one to
// recognise a new choice.
Cmd VersionPicker::Update(const Msg& msg, std::optional<VersionPickedMsg>& picked) {
  if (uikit::As<uikit::SpinnerTickMsg>(msg)) {
    // A tick dropped without a successor ends the animation; a retry starts a new chain.
    if (state_ != State::Loading || !spin_.Advance(msg)) return {};
    return spin_.Tick();
  }
  if (const auto* l = uikit::As<VersionLoadedMsg>(msg)) {
    // The id rejects another picker's list, and the state check keeps a late answer from replacing
    // what the user already sees.
    if (l->Picker != id_ || state_ != State::Loading) return {};
    if (l->Err) {
      state_ = State::Errored;
      loadErr_ = *l->Err;
      fallback_.Focus();
      return {};
    }
    versions_.clear();
    // Row 0 stands for the latest stable release, so a ready list has at least one row and
    // versions_[cursor_] is valid even when the loader found nothing.
    versions_.push_back("");
    versions_.insert(versions_.end(), l->Versions.begin(), l->Versions.end());
    state_ = State::Ready;
    return {};
  }
  if (!uikit::As<uikit::KeyMsg>(msg)) return {};
  switch (state_) {
    case State::Ready:
      return handleReadyKey(KeyOf(msg), picked);
    case State::Errored:
      return handleErroredKey(msg, picked);
    case State::Loading:
      return {};
  }
  return {};
}

Cmd VersionPicker::handleReadyKey(const std::string& key, std::optional<VersionPickedMsg>& picked) {
  if (keys_.Up.Matches(key)) {
    if (cursor_ > 0) --cursor_;
  } else if (keys_.Down.Matches(key)) {
    // With two loaded versions there are three rows, and the cursor stops at 2. The cast comes
    // before the subtraction to keep it signed.
    if (cursor_ < static_cast<int>(versions_.size()) - 1) ++cursor_;
  } else if (keys_.Enter.Matches(key)) {
    picked = VersionPickedMsg{versions_[cursor_]};
  }
  return {};
}

Cmd VersionPicker::handleErroredKey(const Msg& msg, std::optional<VersionPickedMsg>& picked) {
  const std::string key = KeyOf(msg);
  // "r" is both the retry key and a letter, and it retries only while the field is empty. Blanks
  // count as text here, because the value is not trimmed yet.
  if (key == "r" && fallback_.Value().empty()) {
    // The state must be Loading again before the answer comes, or Update would drop it.
    state_ = State::Loading;
    loadErr_.reset();
    return uikit::Batch({spin_.Tick(), LoadCmd()});
  }
  if (key == "enter") {
    // Trimming is the only change made: " q?1.2 " is picked as "q?1.2", and a blank field as "",
    // the latest stable release.
    picked = VersionPickedMsg{base::TrimSpace(fallback_.Value())};
    return {};
  }
  fallback_.Update(msg);
  return {};
}

std::vector<Binding> VersionPicker::Bindings() const {
  switch (state_) {
    case State::Loading:
      return {};
    case State::Ready:
      return {keys_.Up, keys_.Down, keys_.Enter};
    case State::Errored:
      return {keys_.Enter, Binding{{"r"}, "r\tretry"}};
  }
  return {};
}

std::string VersionPicker::View() const {
  switch (state_) {
    case State::Loading:
      return spin_.Frame() + " Loading available versions…\n";
    case State::Ready:
      return viewReady();
    case State::Errored:
      return viewErrored();
  }
  return {};
}

std::string VersionPicker::viewReady() const {
  std::string out = "Pick a version:\n\n";
  for (size_t i = 0; i < versions_.size(); ++i) {
    const std::string& v = versions_[i];
    out += RenderMenuRow(v.empty() ? "(latest stable)" : v, static_cast<int>(i) == cursor_) + "\n";
  }
  return out + "\n↑/↓ to choose; Enter to continue; Esc to back out.\n";
}

std::string VersionPicker::viewErrored() const {
  std::string out = "Couldn't load the version list:\n\n";
  // The message can carry text from outside, so control characters are made visible before they
  // reach the terminal.
  out += "  " + ErrorBlockStyle().Render(loadErr_ ? base::TerminalText(loadErr_->Message()) : std::string()) + "\n\n";
  out += DimStyle().Render("Common causes: missing ca-certificates (apt-get install\n"
                           "ca-certificates), DNS failure, firewall blocking outbound\n"
                           "HTTPS, or " +
                           ReleaseHostName() + " being unreachable.");
  out += "\n\nPress r to retry. Type a version manually (empty = latest stable):\n\n";
  out += "  Version: " + fallback_.View();
  return out + "\n\nEnter to continue; Esc to back out.\n";
}

const std::vector<ExecutorOption>& ExecutorOptions() {
  // Built on the first call and kept until exit, so the returned reference stays valid. The order
  // is the order of the rows.
  static const std::vector<ExecutorOption> kOptions = {
      {"host", "host", "jobs run directly on the host — fastest, NO isolation between jobs", true},
      {"docker", "docker", "Gitea-recommended (Tier 1): jobs run in Docker containers, root daemon", true},
      {"docker-rootless", "docker-rootless", "Tier 2: Docker without root — safer at a small performance cost",
       true},
      {"podman", "podman", "Tier 3 (experimental): Podman via docker-compat socket, rootless", true},
      {"dind-rootless", "dind-rootless", "runner-in-container with rootless DIND (not implemented yet)", false},
  };
  return kOptions;
}

PickResult ExecutorPicker::HandleKey(const KeyMap& keys, const Msg& msg) {
  const std::string key = KeyOf(msg);
  if (keys.Up.Matches(key)) {
    if (Cursor > 0) --Cursor;
    // Cleared even when the cursor cannot move, so pressing up on the first row also removes an
    // old refusal.
    ValErr.clear();
  } else if (keys.Down.Matches(key)) {
    if (Cursor < static_cast<int>(Options.size()) - 1) ++Cursor;
    ValErr.clear();
  } else if (keys.Enter.Matches(key)) {
    // Cursor must be an index into Options. Both are public, so a host that replaces the options
    // has to keep the two in step.
    const ExecutorOption& o = Options[Cursor];
    if (!o.Implemented) {
      // The refusal stays through unrelated keys until a move or an accepted Enter clears it.
      ValErr = o.Key + ": not implemented yet — pick another mode";
      return {};
    }
    ValErr.clear();
    return {.Picked = true, .Option = o};
  }
  return {};
}

std::string ExecutorPicker::View() const {
  std::string out = "Pick an executor mode:\n\n";
  for (size_t i = 0; i < Options.size(); ++i) {
    const ExecutorOption& o = Options[i];
    out += static_cast<int>(i) == Cursor ? "> " : "  ";
    out += o.Label;
    if (!o.Implemented) out += " (not implemented)";
    out += "\n      " + o.Summary + "\n";
  }
  if (!ValErr.empty()) out += "\nERROR: " + ValErr + "\n";
  return out;
}

}  // namespace hovrel::tui
