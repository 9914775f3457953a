#include "internal/cli/execute.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "internal/base/terminaltext.hpp"
#include "internal/cli/commands.hpp"
#include "internal/core/operations.hpp"
#include "internal/cli/parse.hpp"

namespace hovrel::cli {

namespace {

constexpr std::array<int, 3> kCancelSignals{SIGINT, SIGTERM, SIGHUP};
constexpr unsigned char kWakeSignal = 1;
constexpr unsigned char kWakeStop = 0;

// The handler can only reach the watcher through a descriptor.
int gWakeFd = -1;
// Set by the first cancelling signal; the ones after it change nothing, so a
// second Ctrl-C cannot kill the process in the middle of the rollback the
// first one started.
volatile sig_atomic_t gFired = 0;

// An operator who started us under nohup asked for the session's hang-up to
// be ignored; turning it into a cancel would roll back an install that was
// meant to outlive the login.
bool keepIgnored(int sig) {
  struct sigaction cur {};
  return sig == SIGHUP && sigaction(sig, nullptr, &cur) == 0 && cur.sa_handler == SIG_IGN;
}

extern "C" void onCancelSignal(int) {
  if (gFired) return;
  gFired = 1;
  int saved = errno;
  unsigned char b = kWakeSignal;
  [[maybe_unused]] ssize_t n = ::write(gWakeFd, &b, 1);
  errno = saved;
}

extern "C" void onSIGPIPE(int) {}

}  // namespace

struct SignalContext::Impl {
  std::array<int, 2> pipe{-1, -1};
  std::array<struct sigaction, kCancelSignals.size()> previous{};
  std::array<bool, kCancelSignals.size()> handled{};
  std::thread watcher;
};

SignalContext::SignalContext() : ctx_(base::Context::Background()), impl_(std::make_unique<Impl>()) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  if (::pipe2(impl_->pipe.data(), O_CLOEXEC) != 0) {
    // Without the pipe there is no safe way out of the handler; the signals
    // keep their default action, which still stops the process.
    return;
  }
  // Signals arriving on two threads at once can both pass the handler's
  // check; its write must never block on a full pipe.
  ::fcntl(impl_->pipe[1], F_SETFL, O_NONBLOCK);
  gWakeFd = impl_->pipe[1];
  gFired = 0;
  impl_->watcher = std::thread([rd = impl_->pipe[0], cancel = std::move(cancel)] {
    unsigned char b = kWakeStop;
    while (::read(rd, &b, 1) < 0 && errno == EINTR) {
    }
    if (b == kWakeSignal) cancel();
  });
  struct sigaction sa {};
  sa.sa_handler = onCancelSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (size_t i = 0; i < kCancelSignals.size(); ++i) {
    impl_->handled[i] = !keepIgnored(kCancelSignals[i]);
    if (impl_->handled[i]) sigaction(kCancelSignals[i], &sa, &impl_->previous[i]);
  }
}

SignalContext::~SignalContext() {
  if (impl_->watcher.joinable()) {
    for (size_t i = 0; i < kCancelSignals.size(); ++i) {
      if (impl_->handled[i]) sigaction(kCancelSignals[i], &impl_->previous[i], nullptr);
    }
    unsigned char b = kWakeStop;
    [[maybe_unused]] ssize_t n = ::write(impl_->pipe[1], &b, 1);
    impl_->watcher.join();
    gWakeFd = -1;
    ::close(impl_->pipe[0]);
    ::close(impl_->pipe[1]);
  }
}

void IgnoreSIGPIPE() {
  struct sigaction sa {};
  sa.sa_handler = onSIGPIPE;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGPIPE, &sa, nullptr);
}

base::Status Execute(const app::Container& c, const std::vector<std::string>& args) {
  IgnoreSIGPIPE();
  SignalContext sig;
  FdOutput out(STDOUT_FILENO, "/dev/stdout");
  return Run(sig.Ctx(), CommandTree(), args, *c.Core(), out);
}

int ExitStatus(const base::Status& s, Output& errOut) {
  if (s) return 0;
  // Nothing better can be done when standard error itself fails.
  // An error often quotes what git wrote or Gitea printed.
  (void)errOut.Write(fmt::format("error: {}\n", base::TerminalText(s.error().Message())));
  return 1;
}

}  // namespace hovrel::cli
