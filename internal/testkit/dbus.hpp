#pragma once
#include <sys/types.h>

#include <string>

#include "internal/testkit/tempdir.hpp"

namespace hovrel::testkit {

// A dbus-daemon of its own for one test: a unix socket in a temporary
// directory, a policy that lets any peer own any name and send anything, so a
// test can serve a mock service manager on it. The daemon lives as long as the
// object. Failure to start throws std::runtime_error.
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // "unix:path=...,guid=..." as printed by the daemon; hand it to
  // sd_bus_set_address together with sd_bus_set_bus_client(bus, 1).
  const std::string& Address() const { return address_; }
  pid_t Pid() const { return pid_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace hovrel::testkit
