#include "internal/core/binarysnapshot.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>

#include <cerrno>
#include <filesystem>
#include <string_view>

#include "internal/base/atomicfile.hpp"
#include "internal/base/dir.hpp"
#include "internal/base/durable.hpp"
#include "internal/core/core.hpp"
#include "internal/core/operation.hpp"
#include "internal/state/store.hpp"

namespace hovrel::core {

namespace {

// Beside a saved copy: the target of the link the executable's name was.
std::string linkRecord(const std::string& savedPath) { return savedPath + ".link"; }

}  // namespace

base::Result<std::string> snapshotBinaryFile(const Core& c, const std::string& path) {
  if (c.store() == nullptr) return base::Failf("core: creating snapshot: no state store");
  auto snap = c.store()->Snapshot();
  if (!snap) return base::Failf("core: creating snapshot: {}", snap.error());
  // A link at the name is saved as the link it is, never followed: its
  // target may be a file another account can change, and a copy of it put
  // back as root's own would pass for an executable only root can change.
  if (auto at = base::Dir::OpenParent(path)) {
    std::array<char, PATH_MAX> buf{};
    const ssize_t n = ::readlinkat(at->Parent.Descriptor(), at->Name.c_str(), buf.data(), buf.size());
    if (n > 0 && static_cast<std::size_t>(n) < buf.size()) {
      const std::string saved = (snap->Dir() / std::filesystem::path(path).filename()).string();
      if (auto s = base::WriteFileAtomic(linkRecord(saved), std::string_view(buf.data(), n), 0600); !s) {
        return base::Failf("core: snapshotting {}: {}", path, s.error());
      }
      return saved;
    }
  }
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

// The link made under a temporary name and renamed over name, as a file's
// copy is: name is the new executable or the old link, never neither.
base::Status putBackLink(const std::string& target, const base::Dir& dir, std::string_view name) {
  const std::string tmp = std::string(kTempPrefix) + std::to_string(::getpid()) + "-link";
  (void)::unlinkat(dir.Descriptor(), tmp.c_str(), 0);
  if (::symlinkat(target.c_str(), dir.Descriptor(), tmp.c_str()) != 0) {
    return base::Failf("creating rollback link: {}", base::Error::FromErrno(errno, "symlink", dir.PathOf(tmp).string()));
  }
  if (const int err = base::RenameAt(dir.Descriptor(), tmp.c_str(), dir.Descriptor(), std::string(name).c_str());
      err != 0) {
    (void)::unlinkat(dir.Descriptor(), tmp.c_str(), 0);
    return base::Failf("installing the restored link: {}", base::Error::FromErrno(err, "rename", dir.PathOf(name).string()));
  }
  if (auto s = dir.Sync(); !s) return base::Failf("installing the restored link: {}", s.error());
  return base::Ok();
}

}  // namespace

base::Status restoreBinarySnapshot(const std::string& savedPath, const base::Dir& dir, std::string_view name) {
  if (auto target = base::ReadFile(linkRecord(savedPath)); target) return putBackLink(*target, dir, name);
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
