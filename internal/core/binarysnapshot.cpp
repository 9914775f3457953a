#include "internal/core/binarysnapshot.hpp"

#include <sys/stat.h>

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
  // The saved copy is in the state store, root's alone.
  auto content = base::ReadFile(savedPath);
  if (!content) return base::Failf("reading snapshot {}: {}", savedPath, content.error());

  // Beside the target, so that the final rename stays on one file system;
  // an adopted unit may put the executable in a directory another account
  // can write, so the temporary file is made, given its mode and renamed
  // through the held directory, never by its name.
  constexpr std::string_view kTempPrefix = "hovrel-rollback-";
  auto written = base::WriteFileAtomicSteps(target, *content, 0755, {.tempPrefix = std::string(kTempPrefix)});
  if (written) return base::Ok();
  const base::WriteFailure& f = written.error();
  switch (f.step) {
    case base::WriteStep::Create: {
      // The random part of the name says nothing; the pattern says where.
      const std::string pattern = (f.temp.parent_path() / (std::string(kTempPrefix) + "*")).string();
      return base::Failf("creating rollback temp file: {}",
                         f.err.Errno() != 0 ? base::Error::FromErrno(f.err.Errno(), "open", pattern) : f.err);
    }
    case base::WriteStep::Own:
    case base::WriteStep::Mode:
      return base::Failf("setting rollback temp file mode: {}", f.err);
    case base::WriteStep::Write:
    case base::WriteStep::Sync:
      return base::Failf("writing rollback temp file: {}", f.err);
    case base::WriteStep::Close:
      return base::Failf("closing rollback temp file: {}", f.err);
    case base::WriteStep::Rename:
    case base::WriteStep::SyncDir:
      break;
  }
  return base::Failf("installing the restored binary: {}", f.err);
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
