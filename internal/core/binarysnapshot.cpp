#include "internal/core/binarysnapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

#include "internal/base/atomicfile.hpp"
#include "internal/core/core.hpp"
#include "internal/core/operation.hpp"
#include "internal/state/store.hpp"

namespace hovrel::core {

base::Result<std::string> snapshotBinaryFile(const Core& c, const std::string& path) {
  if (c.store() == nullptr) return base::Failf("core: creating snapshot: no state store");
  auto snap = c.store()->Snapshot();
  if (!snap) return base::Failf("core: creating snapshot: {}", snap.error());
  auto saved = snap->Save(path);
  if (!saved) return base::Failf("core: snapshotting {}: {}", path, saved.error());
  return saved->string();
}

base::Status restoreBinarySnapshot(const std::string& savedPath, const std::string& target) {
  auto content = base::ReadFile(savedPath);
  if (!content) return base::Failf("reading snapshot {}: {}", savedPath, content.error());

  // Beside the target, so that the final rename stays on one file system.
  std::filesystem::path dir = std::filesystem::path(target).parent_path();
  if (dir.empty()) dir = ".";
  std::string tmp = (dir / "hovrel-rollback-XXXXXX").string();
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    return base::Failf("creating rollback temp file: {}",
                       base::Error::FromErrno(errno, "open", (dir / "hovrel-rollback-*").string()));
  }
  auto discard = [&](base::Error e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return base::Fail(std::move(e));
  };
  std::string_view rest = *content;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return discard(base::Errorf("writing rollback temp file: {}",
                                  base::Error::FromErrno(errno, "write", tmp)));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) {
    return discard(base::Errorf("closing rollback temp file: {}",
                                base::Error::FromErrno(errno, "close", tmp)));
  }
  if (::chmod(tmp.c_str(), 0755) != 0) {
    return discard(base::Errorf("setting rollback temp file mode: {}",
                                base::Error::FromErrno(errno, "chmod", tmp)));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return discard(base::Errorf("installing the restored binary: {}",
                                base::Error::FromErrno(errno, "rename", tmp)));
  }
  return base::Ok();
}

base::Status snapshotExistingBinary(Op& op, const std::string& binary, std::string& savedPath) {
  struct stat st {};
  if (::stat(binary.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Ok();
    return base::Failf("core: checking for a previous binary: {}",
                       base::Error::FromErrno(errno, "stat", binary));
  }
  return op.Stage("snapshot", [&]() -> base::Status {
    auto saved = snapshotBinaryFile(*op.core(), binary);
    if (!saved) return saved.error();
    savedPath = *saved;
    op.Log("snapshot saved to " + *saved);
    return base::Ok();
  });
}

}  // namespace hovrel::core
