#pragma once
// A named pipe through which a fake tool tells the test it has started: the
// tool's script runs ShellLine() where it has got to the point the test waits
// for (say, just before it sleeps), and the test blocks in Wait() until then.
// A test that cancels a running tool thus cancels it while it runs, instead
// of guessing how long a start takes on a busy machine.

#include <chrono>
#include <filesystem>
#include <string>

namespace hovrel::testkit {

class StartSignal {
 public:
  // Makes the pipe at path (which must not exist) and opens its read end, so
  // that a writer never blocks. Throws std::runtime_error when it cannot.
  explicit StartSignal(std::filesystem::path path);
  ~StartSignal();
  StartSignal(const StartSignal&) = delete;
  StartSignal& operator=(const StartSignal&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // A line of sh that signals: "echo started > '<path>'".
  std::string ShellLine() const;
  // Waits until a writer has signalled, up to limit; false when none did.
  bool Wait(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace hovrel::testkit
