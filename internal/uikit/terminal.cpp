/*
 * Switches a terminal into raw full-screen mode and guarantees a common way back for normal exit
 * and for crashes. Open picks the input descriptor, Enter saves the modes in process-wide
 * variables and changes them, and Restore or the destructor undoes it. The fatal signal handler
 * shares restoreRaw with Restore, and gRaw decides whether there is anything to undo. Because that
 * state is global, only one Terminal should be entered at a time.
 */
#include "internal/uikit/terminal.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace hovrel::uikit {

namespace {

constexpr std::string_view kEnter = "\x1b[?1049h\x1b[?25l\x1b[?2004h\x1b[2J\x1b[H";
// Undoes kEnter: styling is reset, bracketed paste ends and the cursor shows again before the main
// screen returns.
constexpr std::string_view kLeave = "\x1b[0m\x1b[?2004l\x1b[?25h\x1b[?1049l";

// For the crash handler, which may use only async-signal-safe calls.
struct termios gSaved;
int gInFd = -1;
int gOutFd = -1;
volatile sig_atomic_t gRaw = 0;

constexpr int kFatal[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE};

void restoreRaw() {
  if (!gRaw) return;
  // Cleared first, so a fatal signal during the calls below does not run the restore again.
  gRaw = 0;
  [[maybe_unused]] ssize_t n = ::write(gOutFd, kLeave.data(), kLeave.size());
  ::tcsetattr(gInFd, TCSAFLUSH, &gSaved);
}

extern "C" void onFatal(int sig) {
  restoreRaw();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

bool IsInteractive(int outFd) {
  if (::isatty(outFd) != 1) return false;
  const char* term = std::getenv("TERM");
  return term && *term && std::string_view(term) != "dumb";
}

base::Result<std::unique_ptr<Terminal>> Terminal::Open(int outFd) {
  if (::isatty(STDIN_FILENO) == 1) return std::unique_ptr<Terminal>(new Terminal(STDIN_FILENO, false, outFd));
  int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return base::Failf("no terminal to read keys from: /dev/tty: {}", std::strerror(errno));
  return std::unique_ptr<Terminal>(new Terminal(fd, true, outFd));
}

Terminal::~Terminal() {
  Restore();
  // Standard input is borrowed and stays open; only a descriptor opened from /dev/tty is closed
  // here.
  if (ownIn_) ::close(inFd_);
}

base::Status Terminal::Enter() {
  struct termios t;
  if (::tcgetattr(inFd_, &t) != 0) return base::Failf("reading terminal modes: {}", std::strerror(errno));
  gSaved = t;
  gInFd = inFd_;
  gOutFd = outFd_;
  struct termios raw = t;
  raw.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  // Without output processing a line feed no longer returns to column 1, so drawing code has to
  // position each row itself.
  raw.c_oflag &= ~OPOST;
  // With ISIG off, ctrl+c arrives as an ordinary byte instead of raising a signal.
  raw.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  // A read blocks until at least one byte is there, with no timeout.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  struct sigaction sa {};
  sa.sa_handler = onFatal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;
  // The handlers go in before the mode changes, so there is no moment in raw mode without them;
  // until gRaw is set they only pass the signal on.
  for (int sig : kFatal) ::sigaction(sig, &sa, nullptr);
  if (::tcsetattr(inFd_, TCSAFLUSH, &raw) != 0) return base::Failf("setting raw mode: {}", std::strerror(errno));
  gRaw = 1;
  // Set before kEnter is written, so Restore still resets the modes if that write fails.
  entered_ = true;
  return Write(kEnter);
}

void Terminal::Restore() {
  if (!entered_) return;
  entered_ = false;
  restoreRaw();
  for (int sig : kFatal) ::signal(sig, SIG_DFL);
}

std::pair<int, int> Terminal::Size() const {
  struct winsize ws {};
  if (::ioctl(outFd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) return {ws.ws_col, ws.ws_row};
  if (::ioctl(inFd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) return {ws.ws_col, ws.ws_row};
  return {80, 24};
}

base::Status Terminal::Write(std::string_view s) const {
  while (!s.empty()) {
    ssize_t n = ::write(outFd_, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::Failf("writing to the terminal: {}", std::strerror(errno));
    }
    // A write may take only part of the bytes; the loop goes on with the rest.
    s.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace hovrel::uikit
