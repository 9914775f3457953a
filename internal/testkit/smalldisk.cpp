#include "internal/testkit/smalldisk.hpp"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

namespace hovrel::testkit {

std::string OnSmallDisk(const std::filesystem::path& dir, std::size_t sizeBytes, const std::function<void()>& fn) {
  std::string problem;
  std::thread t([&] {
    // The namespace is the thread's alone: the rest of the test process,
    // and the machine, keep their mounts.
    if (::unshare(CLONE_NEWNS) != 0) {
      problem = fmt::format("unshare(CLONE_NEWNS): {}", std::strerror(errno));
      return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      problem = fmt::format("making / private: {}", std::strerror(errno));
      return;
    }
    const std::string opts = fmt::format("size={},mode=0755", sizeBytes);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
      problem = fmt::format("mounting a tmpfs at {}: {}", dir.string(), std::strerror(errno));
      return;
    }
    fn();
    ::umount2(dir.c_str(), MNT_DETACH);
  });
  t.join();
  return problem;
}

}  // namespace hovrel::testkit
