#include "internal/core/capabilities.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/base/atomicfile.hpp"
#include "internal/core/core.hpp"
#include "internal/core/operation.hpp"
#include "internal/state/store.hpp"

namespace hovrel::core {
namespace {

constexpr std::string_view kNoIntrospection =
    "the active service backend does not support unit introspection";
constexpr std::string_view kNoDropIns =
    "the active service backend does not support drop-in overlays";
constexpr std::string_view kNoLinger =
    "the active service backend does not support session lingering";

// Asked at every call rather than remembered: the manager is the one thing
// that knows what it can do.
template <class Capability>
Capability* capability(const Core& c) {
  return dynamic_cast<Capability*>(c.deps().Units.get());
}

}  // namespace

base::Result<std::string> readUnit(const Core& c, const std::string& unit, service::Scope scope) {
  if (auto* in = capability<service::UnitInspector>(c)) return in->ReadUnit(unit, scope);
  return base::Failf("core: reading {}: {}", unit, kNoIntrospection);
}

base::Result<service::PropertyValue> serviceProperty(const Core& c, const base::Context& ctx,
                                                     const std::string& unit,
                                                     const std::string& property) {
  if (auto* in = capability<service::UnitInspector>(c)) {
    return in->ServiceProperty(ctx, unit, property);
  }
  return base::Failf("core: reading {} property {}: {}", unit, property, kNoIntrospection);
}

base::Result<service::Properties> serviceProperties(const Core& c, const base::Context& ctx,
                                                    const std::string& unit) {
  if (auto* in = capability<service::UnitInspector>(c)) return in->ServiceProperties(ctx, unit);
  return base::Failf("core: reading {} properties: {}", unit, kNoIntrospection);
}

base::Status deployDropIn(const Core& c, const std::string& unit, const std::string& dropIn,
                          std::string_view content, service::Scope scope) {
  if (auto* d = capability<service::DropInCapable>(c)) {
    return d->DeployDropIn(unit, dropIn, content, scope);
  }
  return base::Failf("core: deploying drop-in {} for {}: {}", dropIn, unit, kNoDropIns);
}

base::Status removeDropIn(const Core& c, const std::string& unit, const std::string& dropIn,
                          service::Scope scope) {
  if (auto* d = capability<service::DropInCapable>(c)) return d->RemoveDropIn(unit, dropIn, scope);
  return base::Failf("core: removing drop-in {} for {}: {}", dropIn, unit, kNoDropIns);
}

base::Result<std::string> readDropIn(const Core& c, const std::string& unit,
                                     const std::string& dropIn, service::Scope scope) {
  if (auto* d = capability<service::DropInCapable>(c)) return d->ReadDropIn(unit, dropIn, scope);
  return base::Failf("core: reading drop-in {} for {}: {}", dropIn, unit, kNoDropIns);
}

base::Status enableLinger(const Core& c, const base::Context& ctx, const std::string& account) {
  if (auto* l = capability<service::LingerCapable>(c)) return l->EnableLinger(ctx, account);
  return base::Failf("core: enabling linger for {}: {}", account, kNoLinger);
}

base::Status resetFailedUnit(const Core& c, const base::Context& ctx, const std::string& unit) {
  if (auto* r = capability<service::ResetFailedCapable>(c)) return r->ResetFailedUnit(ctx, unit);
  return base::Ok();
}

base::Result<std::string> renderGiteaUnit(const Core& c, const gitea::UnitParams& p) {
  if (c.deps().InitKind == service::Kind::OpenRC) return gitea::RenderOpenRCUnit(p);
  return gitea::RenderUnit(p);
}

base::Result<std::string> renderRunnerUnit(const Core& c, const runner::UnitParams& p) {
  if (c.deps().InitKind == service::Kind::OpenRC) return runner::RenderOpenRCUnit(p);
  return runner::RenderUnit(p);
}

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
