#pragma once
// The terminal in raw mode on the alternate screen, and the way back. The
// saved modes live in process-wide state as well, so a crash handler can put
// them back before the process dies.

#include <memory>
#include <string>

#include "internal/base/error.hpp"

namespace hovrel::uikit {

class Terminal {
 public:
  // Keys from standard input when it is a terminal, else from /dev/tty;
  // output to outFd.
  static base::Result<std::unique_ptr<Terminal>> Open(int outFd);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Raw keys, the alternate screen, the cursor hidden, bracketed paste on.
  base::Status Enter();
  // Back to the modes and screen found at Enter; does nothing the second time.
  void Restore();

  int InFd() const { return inFd_; }
  int OutFd() const { return outFd_; }
  // Columns and rows; 80x24 when the terminal does not say.
  std::pair<int, int> Size() const;
  base::Status Write(std::string_view s) const;

 private:
  Terminal(int inFd, bool ownIn, int outFd) : inFd_(inFd), ownIn_(ownIn), outFd_(outFd) {}
  int inFd_;
  bool ownIn_;
  int outFd_;
  bool entered_ = false;
};

// Whether standard output is a terminal worth a full-screen UI: a tty, TERM
// set and not "dumb".
bool IsInteractive(int outFd);

}  // namespace hovrel::uikit
