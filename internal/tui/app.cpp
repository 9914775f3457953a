#include "internal/tui/app.hpp"

#include <algorithm>
#include <cerrno>
#include <tuple>

#include <unistd.h>

#include <fmt/format.h>

#include "internal/base/terminaltext.hpp"
#include "internal/tui/config.hpp"
#include "internal/tui/gitea.hpp"
#include "internal/tui/launch.hpp"
#include "internal/tui/menu.hpp"
#include "internal/tui/progress.hpp"
#include "internal/tui/runner.hpp"
#include "internal/uikit/terminal.hpp"

namespace hovrel::tui {

namespace {

struct DrainStartMsg {};

std::unique_ptr<Screen> subMenu(const Env& env, ScreenID id) {
  switch (id) {
    case ScreenID::Runner:
      return std::make_unique<SubMenuScreen>(
          env, "hovrel — Runner", "Pick a runner action:",
          std::vector<MenuEntry>{
              {"Install — fresh deploy with executor mode pick", ScreenID::RunnerInstall},
              {"Register — connect an installed runner to Gitea", ScreenID::RunnerRegister},
              {"Reconfigure — switch executor mode on an existing runner", ScreenID::RunnerReconfigure}});
    case ScreenID::Config:
      return std::make_unique<SubMenuScreen>(
          env, "hovrel — Config", "Pick a config action:",
          std::vector<MenuEntry>{{"Apply — write a templated app.ini in bulk", ScreenID::ConfigApply},
                                 {"Browse — inspect and edit individual keys", ScreenID::ConfigBrowse}});
    case ScreenID::Secrets:
      return std::make_unique<SubMenuScreen>(
          env, "hovrel — Secrets", "Pick a secrets action:",
          std::vector<MenuEntry>{
              {"Generate — write fresh values to /etc/gitea/secrets.ini", ScreenID::SecretsGenerate},
              {"Check — verify all four managed secrets are present", ScreenID::SecretsCheck},
              {"Rotate — generate a fresh value for one secret + re-apply app.ini", ScreenID::SecretsRotate}});
    case ScreenID::Doctor:
      return std::make_unique<SubMenuScreen>(
          env, "hovrel — Doctor", "Pick a doctor action:",
          std::vector<MenuEntry>{
              {"Run — host prereqs + installed Gitea/runner (read-only)", ScreenID::DoctorRun},
              {"Fix — same probe, then auto-remediate fixable FAILs", ScreenID::DoctorFix}});
    case ScreenID::SelfUpdate:
      return std::make_unique<SubMenuScreen>(
          env, "hovrel — Self-update", "Pick a self-update action:",
          std::vector<MenuEntry>{
              {"Check — is a newer release available? (read-only)", ScreenID::SelfUpdateCheck},
              {"Apply — download + swap in the latest release", ScreenID::SelfUpdateApply},
              {"Rollback — restore the binary the last update replaced", ScreenID::SelfUpdateRollback}});
    default:
      return nullptr;
  }
}

}  // namespace

std::unique_ptr<Screen> BuildScreen(const Env& env, ScreenID id, const std::string& bgLabel) {
  if (auto s = subMenu(env, id)) return s;
  // Gitea and runner screens.
  switch (id) {
    case ScreenID::Gitea:
      return std::make_unique<GiteaConfirmScreen>(env);
    case ScreenID::RunnerInstall:
      return std::make_unique<RunnerInstallScreen>(env);
    case ScreenID::RunnerRegister:
      return std::make_unique<RunnerRegisterScreen>(env);
    case ScreenID::RunnerReconfigure:
      return std::make_unique<RunnerReconfigureScreen>(env);
    default:
      break;
  }
  // Configuration, secrets, doctor and self-update screens.
  switch (id) {
    case ScreenID::ConfigApply:
      return std::make_unique<ConfigApplyScreen>(env);
    case ScreenID::ConfigBrowse:
      return std::make_unique<ConfigBrowseScreen>(env, DefaultBrowseSource(env));
    case ScreenID::SecretsGenerate:
      return NewSecretsGenerateScreen(env);
    case ScreenID::SecretsCheck:
      return NewSecretsCheckScreen(env);
    case ScreenID::SecretsRotate:
      return std::make_unique<SecretsRotateScreen>(env);
    case ScreenID::DoctorRun:
      return NewDoctorRunScreen(env);
    case ScreenID::DoctorFix:
      return NewDoctorFixScreen(env);
    case ScreenID::SelfUpdateCheck:
      return NewSelfUpdateCheckScreen(env);
    case ScreenID::SelfUpdateApply:
      return NewSelfUpdateApplyScreen(env);
    case ScreenID::SelfUpdateRollback:
      return NewSelfUpdateRollbackScreen(env);
    default:
      break;
  }
  auto menu = std::make_unique<MenuScreen>(env);
  // The main menu keeps the banner of a hidden operation; an unknown id
  // gives a plain menu.
  if (id == ScreenID::Menu) menu->WithBackgroundOp(bgLabel);
  return menu;
}

AppModel::AppModel(const core::Operations& ops, base::Context root, std::function<void(std::string_view)> print)
    : env_{DefaultKeys(), &ops, &tracker_, std::move(root)}, print_(std::move(print)) {
  std::tie(env_.Probe, probeCancel_) = base::WithCancel(env_.Root);
  current_ = std::make_unique<MenuScreen>(env_);
}

AppModel::~AppModel() { probeCancel_(); }

Cmd AppModel::Init() { return current_->Init(); }

std::string AppModel::bgOpLabel() const { return bg_.empty() ? std::string() : bg_.back().Title; }

bool AppModel::isMenuActive() const { return dynamic_cast<MenuScreen*>(current_.get()) != nullptr; }

Cmd AppModel::show(std::unique_ptr<Screen> s, bool runInit) {
  current_ = std::move(s);
  Cmd init = runInit ? current_->Init() : Cmd();
  // A screen learns the size only from a message; one made current after
  // the last resize would otherwise never get its log panel.
  Cmd sized;
  if (size_) sized = apply(current_->Update(*size_));
  return uikit::Batch({std::move(init), std::move(sized)});
}

Cmd AppModel::navigate(ScreenID to) { return show(BuildScreen(env_, to, bgOpLabel()), true); }

Cmd AppModel::mainMenu() { return navigate(ScreenID::Menu); }

Cmd AppModel::apply(Step st) {
  Cmd cmd = std::move(st.Command);
  if (st.Hide) return uikit::Batch({std::move(cmd), hide(std::move(*st.Hide))});
  if (st.Next) return uikit::Batch({show(std::move(st.Next), false), std::move(cmd)});
  if (st.To) return uikit::Batch({std::move(cmd), navigate(*st.To)});
  return cmd;
}

Cmd AppModel::hide(OpHidden h) {
  // No receive is started here: the progress screen's outstanding one comes
  // back under this id and the frame carries on from it.
  bg_.push_back(std::move(h));
  return mainMenu();
}

void AppModel::showBanner() {
  if (auto* m = dynamic_cast<MenuScreen*>(current_.get())) m->WithBackgroundOp(bgOpLabel());
}

// The launch of an operation whose screen has already gone. Its worker fills
// the queue whether anyone reads it or not, and would block on it full while
// holding the lock; the frame reads it as it reads a hidden one.
Cmd AppModel::adoptLaunch(const OpLaunchedMsg& l) {
  if (!l.Result) {
    tracker_.Remove(l.Id);  // it never started: nothing to read
    return {};
  }
  tracker_.Launched(l.Id, *l.Result);
  const OpTracker::Op* op = tracker_.Find(l.Id);
  bg_.push_back(OpHidden{l.Id, op ? op->Title : std::string(), *l.Result});
  showBanner();
  return ReceiveCmd(l.Id, *l.Result);
}

// An event of an operation no screen reads: a hidden one, or one whose
// screen went while its receive was out, which the frame then takes as
// hidden. One that has already ended has nothing left to read.
Cmd AppModel::hiddenEvent(const OpEventMsg& e) {
  auto it = std::find_if(bg_.begin(), bg_.end(), [&](const OpHidden& h) { return h.Id == e.Id; });
  if (it == bg_.end()) {
    const OpTracker::Op* op = tracker_.Find(e.Id);
    if (!op || !op->Events) return {};
    bg_.push_back(OpHidden{e.Id, op->Title, *op->Events});
    it = std::prev(bg_.end());
    showBanner();
  }
  if (!e.Events.empty()) return ReceiveCmd(it->Id, it->Events);
  tracker_.Remove(it->Id);
  bg_.erase(it);
  showBanner();
  return {};
}

Cmd AppModel::quit() {
  // What the probes would tell is no longer shown; their children must not
  // outlive the UI.
  probeCancel_();
  if (draining_) return {};
  if (tracker_.Ops().empty()) return uikit::Quit();
  draining_ = true;
  for (const OpTracker::Op& op : tracker_.Ops()) {
    drainOrder_.push_back(op.Id);
    if (op.Cancel) op.Cancel();
  }
  return uikit::Batch({uikit::Release(), uikit::Send(DrainStartMsg{})});
}

Cmd AppModel::drainNext() {
  while (!drainOrder_.empty()) {
    uint64_t id = drainOrder_.front();
    OpTracker::Op* op = tracker_.Find(id);
    if (!op) {
      drainOrder_.erase(drainOrder_.begin());
      continue;
    }
    print_(fmt::format("cancelling \"{}\" and waiting for it to finish…\n", op->Title));
    for (auto it = parked_.begin(); it != parked_.end(); ++it) {
      if (it->first == id) {
        Msg m = std::move(it->second);
        parked_.erase(it);
        return drain(m);
      }
    }
    return {};
  }
  return uikit::Quit();
}

Cmd AppModel::drain(const Msg& msg) {
  if (uikit::As<DrainStartMsg>(msg)) return drainNext();
  uint64_t id = 0;
  if (const auto* l = uikit::As<OpLaunchedMsg>(msg)) id = l->Id;
  else if (const auto* e = uikit::As<OpEventMsg>(msg)) id = e->Id;
  else return {};
  if (drainOrder_.empty() || drainOrder_.front() != id) {
    if (tracker_.Find(id)) parked_.emplace_back(id, msg);
    return {};
  }
  if (const auto* l = uikit::As<OpLaunchedMsg>(msg)) {
    if (!l->Result) {
      print_("launch error: " + base::TerminalText(l->Result.error().Message()) + "\n");
      tracker_.Remove(id);
      drainOrder_.erase(drainOrder_.begin());
      return drainNext();
    }
    tracker_.Launched(id, *l->Result);
    return ReceiveCmd(id, *l->Result);
  }
  const auto* e = uikit::As<OpEventMsg>(msg);
  if (e->Events.empty()) {
    flushProgress();
    tracker_.Remove(id);
    drainOrder_.erase(drainOrder_.begin());
    return drainNext();
  }
  for (const core::Event& ev : e->Events) printEvent(ev);
  return ReceiveCmd(id, *tracker_.Find(id)->Events);
}

// A download's progress comes many times a second; on the shell, where
// nothing is rewritten in place, each would be a line of its own and scroll
// away what matters. So a stage shows only its last, where the stage ends;
// its narration goes out as it comes.
void AppModel::printEvent(const core::Event& e) {
  if (const auto* p = std::get_if<core::Progress>(&e)) {
    if (heldProgress_ && heldStage_ != p->Stage) flushProgress();
    heldStage_ = p->Stage;
    heldProgress_ = FormatTUIEvent(e);
    return;
  }
  if (!std::holds_alternative<core::LogLine>(e) && !std::holds_alternative<core::Warning>(e)) flushProgress();
  print_(FormatTUIEvent(e) + "\n");
}

void AppModel::flushProgress() {
  if (heldProgress_) print_(*heldProgress_ + "\n");
  heldProgress_.reset();
}

void AppModel::Abandon() {
  probeCancel_();
  std::vector<OpTracker::Op> ops = tracker_.Ops();
  for (const OpTracker::Op& op : ops) {
    if (op.Cancel) op.Cancel();
  }
  for (OpTracker::Op& op : ops) {
    if (!op.Events) continue;
    print_(fmt::format("cancelling \"{}\" and waiting for it to finish…\n", op.Title));
    // A receive the loop left outstanding may take one event first; the
    // queue is still read to its end.
    while (std::optional<core::Event> e = op.Events->Recv()) printEvent(*e);
    flushProgress();
    tracker_.Remove(op.Id);
  }
}

Cmd AppModel::Update(const Msg& msg) {
  if (draining_) return drain(msg);
  if (const auto* ws = uikit::As<uikit::WindowSizeMsg>(msg)) {
    size_ = *ws;
    return apply(current_->Update(msg));
  }
  if (uikit::As<uikit::QuitRequestMsg>(msg)) return quit();
  if (const auto* l = uikit::As<OpLaunchedMsg>(msg); l && !current_->Runs(l->Id)) return adoptLaunch(*l);
  if (const auto* e = uikit::As<OpEventMsg>(msg); e && !current_->Runs(e->Id)) return hiddenEvent(*e);
  if (const auto* n = uikit::As<NavigateMsg>(msg)) return navigate(n->To);
  if (const auto* k = uikit::As<uikit::KeyMsg>(msg); k && !k->Paste) {
    const std::string& key = k->Name;
    const bool capture = current_->CapturesText();
    if (key == "ctrl+c" || (!capture && env_.Keys.Quit.Matches(key))) return quit();
    if (!capture && env_.Keys.Help.Matches(key)) {
      helpVisible_ = !helpVisible_;
      return {};
    }
    if (env_.Keys.Back.Matches(key) && !isMenuActive() && !current_->HandlesBack()) return mainMenu();
  }
  return apply(current_->Update(msg));
}

std::string AppModel::View() const {
  if (!current_) return "(no active screen)\n";
  const bool capture = current_->CapturesText();
  std::string help = helpVisible_ ? RenderHelpOverlay(env_.Keys, current_->Bindings(), capture)
                                  : RenderShortHelp(env_.Keys, current_->Bindings(), capture);
  // A title may carry a name from another account's file (an app.ini key):
  // it is plain text, so no control character of it reaches the terminal.
  return TitleStyle().Render(base::TerminalLine(current_->Title())) + "\n\n" + current_->View() + "\n" + DimStyle().Render(help);
}

base::Status RunWith(const core::Operations& ops, const base::Context& rootCtx, const RunOptions& opts) {
  int out = opts.OutFd;
  AppModel m(ops, rootCtx, [out](std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::write(out, s.data(), s.size());
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return;  // nowhere left to report to
      }
      s.remove_prefix(static_cast<size_t>(n));
    }
  });
  if (opts.First) m.SetCurrent(opts.First(m.Environment()));
  uikit::ProgramOptions po{.OutFd = opts.OutFd, .QuitOn = rootCtx.Token()};
  if (auto s = uikit::RunProgram(m, po); !s) {
    m.Abandon();
    return base::Failf("tui: {}", s.error());
  }
  return {};
}

base::Status Run(const app::Container& c, const base::Context& rootCtx) {
  return RunWith(*c.Core(), rootCtx);
}

}  // namespace hovrel::tui
