/*
 * Checks IsInteractive against a real pseudo-terminal and a pipe while changing TERM, so its two
 * conditions are exercised separately.
 */
#include "internal/uikit/terminal.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace hovrel::uikit {
namespace {

TEST(IsInteractive, NeedsATerminalAndAUsableTERM) {
  // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test process.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);

  const char* saved = std::getenv("TERM");
  // Copied because setenv may invalidate the pointer from getenv; afterwards saved only tells
  // whether TERM was set.
  std::string keep = saved ? saved : "";
  struct Case {
    const char* term;  // nullptr: unset
    int fd;
    bool want;
  };
  // The pipe row has a usable TERM, so its false result can come only from the descriptor.
  for (const Case& c : std::vector<Case>{{"xterm-256color", slave, true},
                                         {"dumb", slave, false},
                                         {"", slave, false},
                                         {nullptr, slave, false},
                                         {"xterm", fds[1], false}}) {
    if (c.term) ::setenv("TERM", c.term, 1);
    else ::unsetenv("TERM");
    EXPECT_EQ(IsInteractive(c.fd), c.want) << (c.term ? c.term : "(unset)") << " fd " << c.fd;
  }
  if (saved) ::setenv("TERM", keep.c_str(), 1);
  else ::unsetenv("TERM");
  for (int fd : {master, slave, fds[0], fds[1]}) ::close(fd);
}

}  // namespace
}  // namespace hovrel::uikit
