/*
 * Runs one operation on a screen of its own and turns its events into log lines. Init starts the
 * launcher as a task; its answer brings a queue, and from then on each receive delivers a batch of
 * events to Update, which logs them and asks for the next batch. An empty batch means the queue
 * has ended, and that, not a Done or Failed event, finishes the screen. Messages carry the
 * operation's id so that those of another operation are ignored. Once finished, key presses leave
 * the screen or confirm a follow-up step.
 */
#include "internal/tui/progress.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/gotext.hpp"
#include "internal/base/terminaltext.hpp"

namespace hovrel::tui {

namespace {

// Joins several lambdas into one overload set for std::visit. With no catch-all among them, an
// event type that no lambda accepts fails to compile.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};

constexpr std::string_view kEscHint = "operation still running (holds the hovrel lock): c cancel · esc hide";

}  // namespace

// Rounds to the nearest millisecond, halves away from zero. For 1.234567s the remainder r is
// 567000ns, and twice that exceeds m, so n grows by m - r to 1.235s.
std::string FormatDuration(std::chrono::nanoseconds d) {
  constexpr int64_t m = 1'000'000;
  int64_t n = d.count();
  int64_t r = n % m;
  if (n < 0) {
    // The remainder has the sign of n, so it is made positive first: -1.5ms gives r = 500000 and
    // ends at -2ms.
    r = -r;
    n = r + r < m ? n + r : n - m + r;
  } else {
    n = r + r < m ? n - r : n + m - r;
  }
  return base::GoDuration(std::chrono::nanoseconds(n));
}

std::string FormatBytes(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  int64_t div = 1024, m = n / 1024;
  int unit = 0;
  // m only chooses the unit, while the printed number is n / div: 5000 leaves m at 4 and prints
  // "4.9 KiB". The limit of 3 keeps unit inside kUnits, so 2^50 prints as "1024.0 TiB". Negative
  // counts were already printed in plain bytes.
  while (m >= 1024 && unit < 3) {
    div *= 1024;
    ++unit;
    m /= 1024;
  }
  return fmt::format("{:.1f} {}", static_cast<double>(n) / static_cast<double>(div), kUnits[unit]);
}

std::string FormatTUIEvent(const core::Event& e) {
  // Messages quote what git wrote and what Gitea and the runner printed.
  return base::TerminalText(std::visit(
      overloaded{
          [](const core::StageStarted& s) { return "==> " + s.Name; },
          [](const core::StageDone& s) { return "    done in " + FormatDuration(s.Duration); },
          [](const core::Progress& p) {
            // A total of zero means no percentage can be computed, so the raw count is shown. The
            // percentage is cut to a whole number and not capped: 5000 of 4000 gives 125%.
            if (p.Total > 0) {
              return fmt::format("    {}: {}% ({} / {})", p.Stage, p.Current * 100 / p.Total,
                                 FormatBytes(p.Current), FormatBytes(p.Total));
            }
            return fmt::format("    {}: {} bytes", p.Stage, p.Current);
          },
          [](const core::LogLine& l) {
            return (static_cast<int>(l.Lvl) >= static_cast<int>(core::Level::Warn) ? "    warning: " : "    ") + l.Msg;
          },
          [](const core::Warning& w) { return "    warning: " + w.Msg; },
          [](const core::Done& d) { return d.Summary; },
          [](const core::Failed& f) { return "FAILED: " + f.Err.Message(); },
      },
      e));
}

// The log holds plain strings, so the style is found by prefix. The prefixes must stay the same as
// those FormatTUIEvent writes, including the four spaces before "warning:".
std::string ColorLogLine(const std::string& line) {
  if (line.starts_with("FAILED:")) return FailedStyle().Render(line);
  if (line.starts_with("    warning:")) return WarningStyle().Render(line);
  if (line.starts_with("==> ")) return StageStyle().Render(line);
  return line;
}

Cmd ReceiveCmd(uint64_t id, core::EventQueue q) {
  // The headless driver asks whether a receive would block; what that look
  // takes off the queue waits here for the receive itself.
  auto held = std::make_shared<std::optional<std::optional<core::Event>>>();
  // held has three states: unset while nothing is known, set but empty for the queue's end, and
  // set with an event inside.
  auto ready = [q, held]() mutable {
    if (!held->has_value()) {
      if (auto e = q.TryRecv()) *held = std::move(e);
      else if (q.Closed()) *held = std::optional<core::Event>();
    }
    return held->has_value();
  };
  auto fn = [id, q, held]() mutable -> Msg {
    std::optional<core::Event> first = held->has_value() ? std::move(**held) : q.Recv();
    OpEventMsg m{id, {}};
    // No events in the message is the sign of the end, which Update relies on.
    if (!first) return m;
    m.Events.push_back(std::move(*first));
    // What else waits comes along, so that one frame shows it all and a
    // worker blocked on the full queue (a download's progress) goes on at
    // once rather than one event per frame. The capacity bounds the take
    // against a worker that refills the queue as fast as it is read.
    while (m.Events.size() < q.Capacity()) {
      std::optional<core::Event> e = q.TryRecv();
      // Stops at an empty queue. If the queue has ended too, the next receive reports that.
      if (!e) break;
      m.Events.push_back(std::move(*e));
    }
    return m;
  };
  return uikit::Task(std::move(fn), std::move(ready));
}

OpProgressScreen::OpProgressScreen(const Env& env, std::string title, OpLauncher launch)
    : env_(&env), title_(std::move(title)), launch_(std::move(launch)) {
  // A child of the root context, so that cancelling here stops this operation and leaves the
  // others running.
  auto [ctx, cancel] = base::WithCancel(env.Root);
  ctx_ = ctx;
  cancel_ = cancel;
}

OpProgressScreen::~OpProgressScreen() = default;

OpProgressScreen& OpProgressScreen::WithReturn(NextFunc fn) {
  returnFn_ = std::move(fn);
  return *this;
}

OpProgressScreen& OpProgressScreen::WithConfirmContinue(NextFunc fn) {
  confirmContinueFn_ = std::move(fn);
  return *this;
}

std::vector<Binding> OpProgressScreen::Bindings() const {
  if (finished_) return {};
  return {Binding{{"c"}, "c\tcancel"}};
}

Cmd OpProgressScreen::Init() {
  // Registered before the launch, because the id has to be in the launch's answer and cancelling
  // must be possible while it is pending.
  if (env_->Tracker) id_ = env_->Tracker->Add(title_, cancel_);
  auto launch = launch_;
  auto ctx = ctx_;
  uint64_t id = id_;
  // The task holds copies and not this, since it runs apart from the screen.
  Cmd launchCmd = uikit::Task([launch, ctx, id]() -> Msg { return OpLaunchedMsg{id, launch(ctx)}; });
  return uikit::Batch({std::move(launchCmd), spin_.Tick()});
}

std::string OpProgressScreen::Title() const {
  std::string suffix = " …";
  // A cancel request alone does not count: an operation that still ends without a failure is shown
  // as DONE.
  if (finished_) suffix = failure_ ? (cancelRequested_ ? " CANCELLED" : " FAILED") : " DONE";
  return "hovrel — " + title_ + suffix;
}

void OpProgressScreen::finish() {
  finished_ = true;
  if (env_->Tracker) env_->Tracker->Remove(id_);
}

Step OpProgressScreen::Update(const Msg& msg) {
  if (const auto* l = uikit::As<OpLaunchedMsg>(msg)) {
    if (l->Id != id_) return {};
    // No queue exists after a failed launch, so the screen finishes here and asks for no receive.
    if (!l->Result) {
      failure_ = l->Result.error();
      log_.push_back("launch error: " + base::TerminalText(l->Result.error().Message()));
      finish();
      refreshViewport();
      return {};
    }
    events_ = *l->Result;
    started_ = true;
    if (env_->Tracker) env_->Tracker->Launched(id_, *events_);
    return {.Command = ReceiveCmd(id_, *events_)};
  }
  if (const auto* e = uikit::As<OpEventMsg>(msg)) {
    if (e->Id != id_ || finished_) return {};
    if (e->Events.empty()) {
      finish();
      refreshViewport();
      return {};
    }
    for (const core::Event& ev : e->Events) {
      appendOrCollapse(ev);
      // Just recorded. The screen goes on reading until the queue ends, so events after the
      // failure are still logged.
      if (const auto* f = std::get_if<core::Failed>(&ev)) failure_ = f->Err;
    }
    refreshViewport();
    // One receive is asked for per batch, so at most one is outstanding and events are logged in
    // the order they were sent.
    return {.Command = events_ ? ReceiveCmd(id_, *events_) : Cmd()};
  }
  if (uikit::As<uikit::SpinnerTickMsg>(msg)) {
    if (finished_ || !spin_.Advance(msg)) return {};
    return {.Command = spin_.Tick()};
  }
  if (const auto* ws = uikit::As<uikit::WindowSizeMsg>(msg)) {
    // Eight rows are left for what surrounds the log, with a minimum of four: a height of 30 gives
    // 22, a height of 10 gives 4.
    int h = std::max(4, ws->Height - 8);
    // The panel's border and spacing take four columns; the log gets the rest
    // so that the panel fits the terminal.
    int w = std::max(1, ws->Width - 4);
    if (!vp_) vp_.emplace(w, h);
    else vp_->SetSize(w, h);
    // The function reads log_ through this, so later changes need only a new line count, and the
    // screen must stay at its address.
    vp_->SetContent(log_.size(), [this](size_t i) { return ColorLogLine(log_[i]); });
    return {};
  }
  if (const auto* k = uikit::As<uikit::KeyMsg>(msg)) {
    // A paste passes an empty key name, so pasted text "c" or "y" cannot cancel or confirm.
    if (finished_) return dismiss(k->Paste ? std::string() : k->Name);
    return updateRunning(k->Paste ? std::string() : k->Name, msg);
  }
  return {};
}

Step OpProgressScreen::updateRunning(const std::string& key, const Msg& msg) {
  if (env_->Keys.Back.Matches(key)) {
    // Before the launch answers there is no queue to hand over; a return to
    // the menu now would leave it unread and the lock held.
    if (!started_) return {};
    // The first press warns and the second hides. Other keys reset the hint, so the two presses
    // must follow each other.
    if (!escHintShown_) {
      escHintShown_ = true;
      return {};
    }
    return {.Hide = OpHidden{id_, title_, *events_}};
  }
  if (key == "c") {
    // Cancelling only asks. The screen stays until the queue ends, and a repeated "c" does not
    // call cancel_ again.
    if (!cancelRequested_) cancel_();
    cancelRequested_ = true;
    escHintShown_ = false;
    return {};
  }
  escHintShown_ = false;
  if (vp_) vp_->Update(msg);
  return {};
}

Step OpProgressScreen::leave() {
  if (returnFn_) return returnFn_();
  return Navigate(ScreenID::Menu);
}

Step OpProgressScreen::dismiss(const std::string& key) {
  if (confirmContinueFn_ && !failure_) {
    if (key == "y" || key == "Y") return confirmContinueFn_();
    if (key == "n" || key == "N" || env_->Keys.Back.Matches(key)) return leave();
    // While a confirmation is open, a stray key neither commits nor leaves.
    return {};
  }
  return leave();
}

void OpProgressScreen::appendOrCollapse(const core::Event& e) {
  std::string line = FormatTUIEvent(e);
  const auto* p = std::get_if<core::Progress>(&e);
  // Progress of the same stage replaces the previous line: 25% followed by 50% leaves one line.
  // Any other event in between clears the stage, so the next progress starts a new line.
  if (p && p->Stage == lastProgressStage_ && !log_.empty()) log_.back() = std::move(line);
  else log_.push_back(std::move(line));
  lastProgressStage_ = p ? p->Stage : std::string();
}

void OpProgressScreen::refreshViewport() {
  if (!vp_) return;
  vp_->SetLineCount(log_.size());
  // Follows the newest line, so a position the user scrolled to lasts until the next batch.
  vp_->GotoBottom();
}

std::string OpProgressScreen::renderLog() const {
  std::string out;
  for (const std::string& l : log_) out += ColorLogLine(l) + "\n";
  return out;
}

std::string OpProgressScreen::activeStageLine() const {
  if (log_.empty()) return "running…";
  return base::TrimSpace(log_.back());
}

std::optional<int> OpProgressScreen::ViewportHeight() const {
  if (!vp_) return std::nullopt;
  return vp_->Height();
}

std::string OpProgressScreen::View() const {
  std::string out;
  // A failed launch finishes without having started, so it shows neither this line nor the running
  // part below.
  if (!started_ && !finished_) out += spin_.Frame() + " (starting…)\n\n";
  if (vp_) out += LogPanelStyle().Render(vp_->View()) + "\n";
  else out += renderLog();
  if (finished_) {
    std::string status;
    // Tested before the plain failure, since a cancelled operation usually reports an error as
    // well.
    if (failure_ && cancelRequested_) status = WarningStyle().Render("Cancelled — the operation stopped before finishing.");
    else if (failure_) status = FailedStyle().Render("FAILED: " + base::TerminalText(failure_->Message()));
    else status = DoneStyle().Render(title_ + " completed successfully.");
    std::string hint = !confirmContinueFn_ ? "Press any key to return to the menu."
                       : failure_          ? "Press any key to cancel; the failure above prevents commit."
                                           : "Press y to commit for real · n / esc to cancel.";
    out += "\n" + status + "\n" + DimStyle().Render(hint) + "\n";
  }
  if (started_ && !finished_) {
    out += spin_.Frame() + " " + activeStageLine() + "\n";
    if (escHintShown_) out += WarningStyle().Render(std::string(kEscHint)) + "\n";
    out += DimStyle().Render("↑/↓/PgUp/PgDn to scroll the log.") + "\n";
  }
  return out;
}

}  // namespace hovrel::tui
