#pragma once
// A TCP port on 127.0.0.1 that takes connections and never says a word: a
// peer that is starting up and stuck. A test that cancels a client waiting on
// it waits for the connection first, so the cancel lands while the client
// really waits, however slowly the machine runs.

#include <chrono>
#include <string>
#include <vector>

namespace hovrel::testkit {

class SilentListener {
 public:
  // Listens at once on an ephemeral port; throws std::runtime_error when it
  // cannot.
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:PORT" (no trailing slash).
  std::string Url() const;

  // Waits until a new connection arrives, up to limit, and holds it open
  // unanswered until the listener goes; false when none came in time.
  bool WaitForConnection(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> held_;
};

}  // namespace hovrel::testkit
