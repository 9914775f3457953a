#include "internal/service/detect.hpp"

#include <sys/stat.h>

namespace hovrel::service {
namespace {

std::string join(const std::filesystem::path& root, std::string_view rel) {
  return (root / rel).lexically_normal().string();
}

// Any successful stat counts, a file as much as a directory: the marker's
// presence is the signal, not its type.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

base::Result<Kind> DetectAt(const std::filesystem::path& root) {
  std::string systemd = join(root, "run/systemd/system");
  std::string openrc = join(root, "run/openrc");
  if (exists(systemd)) return Kind::Systemd;
  if (exists(openrc)) return Kind::OpenRC;
  return base::Failf("service: no supported init system detected (checked {}, {})", systemd, openrc);
}

base::Result<Kind> Detect() { return DetectAt("/"); }

}  // namespace hovrel::service
