#pragma once
// A small file system of the test's own: a tmpfs of a given size mounted
// over a directory in a mount namespace that only one thread sees, so that
// a test can run out of disk space without the machine ever doing so. The
// mount goes away with the thread. Needs root (see root.hpp).

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace hovrel::testkit {

// Runs fn on a new thread that sees a tmpfs of sizeBytes at dir (which must
// exist) and nothing else changed; returns why it could not, or "" once fn
// has run. fn runs with dir empty and mode 0755.
std::string OnSmallDisk(const std::filesystem::path& dir, std::size_t sizeBytes, const std::function<void()>& fn);

}  // namespace hovrel::testkit
