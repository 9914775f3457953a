#include "internal/testkit/dbus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

extern char** environ;

namespace hovrel::testkit {
namespace {

constexpr const char* kDaemon = "/usr/bin/dbus-daemon";
// Generous: the daemon prints its address within milliseconds; this only
// bounds a hang when something is badly wrong.
constexpr int kStartTimeoutMs = 10'000;

[[noreturn]] void fail(std::string_view what, int err) {
  throw std::runtime_error(fmt::format("testkit: private bus: {}: {}", what, std::strerror(err)));
}

std::string config(const std::string& socket) {
  return fmt::format(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>custom</type>
  <listen>unix:path={}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
)",
                     socket);
}

void killAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Reads the first line the daemon prints; EOF means it exited on a bad config.
std::string readLine(int fd) {
  std::string line;
  char buf[256];
  while (line.find('\n') == std::string::npos) {
    pollfd p{.fd = fd, .events = POLLIN};
    int ready = ::poll(&p, 1, kStartTimeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) fail("waiting for the address", errno);
    if (ready == 0) fail("waiting for the address", ETIMEDOUT);
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("reading the address", errno);
    if (n == 0) throw std::runtime_error("testkit: private bus: dbus-daemon exited before printing its address");
    line.append(buf, static_cast<size_t>(n));
  }
  return line.substr(0, line.find('\n'));
}

}  // namespace

PrivateBus::PrivateBus() {
  std::string configPath = dir_.Write("bus.conf", config(dir_.Path("bus").string()), 0600).string();

  // O_CLOEXEC keeps the pipe out of processes spawned by other threads; the
  // dup2 onto stdout clears it for the daemon alone.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe", errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);

  std::string configArg = "--config-file=" + configPath;
  char* argv[] = {const_cast<char*>(kDaemon), const_cast<char*>(configArg.c_str()),
                  const_cast<char*>("--nofork"), const_cast<char*>("--nopidfile"),
                  const_cast<char*>("--print-address"), nullptr};
  int err = ::posix_spawn(&pid_, kDaemon, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (err != 0) {
    ::close(fds[0]);
    pid_ = -1;
    fail("starting dbus-daemon", err);
  }

  try {
    address_ = readLine(fds[0]);
  } catch (...) {
    ::close(fds[0]);
    killAndReap(pid_);
    throw;
  }
  // Closing our end is harmless: the daemon writes only the one line.
  ::close(fds[0]);
}

PrivateBus::~PrivateBus() {
  if (pid_ > 0) killAndReap(pid_);
}

}  // namespace hovrel::testkit
