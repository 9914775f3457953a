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

namespace {

constexpr std::string_view kTempPrefix = "hovrel-rollback-";

// Beside the target, so that the final rename stays on one file system; an
// adopted unit may put the executable in a directory another account can
// write, so the temporary file is made, given its mode and renamed through
// the held directory, never by its name.
base::AtomicWriteOptions restoreOptions() { return {.tempPrefix = std::string(kTempPrefix)}; }

base::Status describeRestore(const std::expected<void, base::WriteFailure>& written) {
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

}  // namespace

base::Status restoreBinarySnapshot(const std::string& savedPath, const base::Dir& dir, std::string_view name) {
  // The saved copy is in the state store, root's alone.
  auto content = base::ReadFile(savedPath);
  if (!content) return base::Failf("reading snapshot {}: {}", savedPath, content.error());
  return describeRestore(dir.WriteFileSteps(name, *content, 0755, restoreOptions()));
}

base::Status snapshotExistingBinary(Op& op, const std::string& binary, std::string& savedPath) {
  // Looked up through the held-directory layer: the executable may sit
  // where another account can write.
  if (auto st = base::StatEntry(binary); !st) {
    if (st.error().IsNotFound()) return base::Ok();
    return base::Failf("core: checking for a previous binary: {}", st.error());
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
