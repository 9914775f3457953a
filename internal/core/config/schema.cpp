// Schema sync: the app.example.ini of another Gitea version, verified like
// any release artefact and kept in the state directory's schema cache.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <vector>

#include "internal/base/atomicfile.hpp"
#include "internal/core/config/engine.hpp"
#include "internal/core/core.hpp"
#include "internal/schemafetch/fetcher.hpp"
#include "internal/state/store.hpp"

namespace hovrel::core {
namespace {

// "v1.26.1" and "1.26.1" name one release; "v" alone and "vx" stay as they are.
std::string normaliseVersion(std::string v) {
  if (v.size() > 1 && v[0] == 'v' && v[1] >= '0' && v[1] <= '9') v.erase(0, 1);
  return v;
}

// Puts the cache back as the run found it: the earlier file, or no file and
// none of the directories the write made.
struct cacheUndo {
  std::string version;
  std::filesystem::path file;
  std::optional<std::string> earlier;
  std::vector<std::filesystem::path> newDirs;  // deepest first

  void operator()(const state::Store& store, Rollback& rb) const {
    if (earlier) {
      rb.Step("restoring the cached schema", store.WriteSchemaCache(version, *earlier));
      return;
    }
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      rb.Step("removing the cached schema", base::Fail(base::Error::FromErrno(errno, "remove", file.string())));
      return;
    }
    for (const auto& dir : newDirs) (void)::rmdir(dir.c_str());
  }
};

// Notes what the write is about to replace; an earlier file it cannot read
// it must not replace, since a failure could then not put it back.
base::Result<cacheUndo> prepareCacheUndo(const state::Store& store, const std::string& version) {
  auto path = store.SchemaCachePath(version);
  if (!path) return base::Fail(path.error());
  cacheUndo u{.version = version, .file = *path};
  if (auto earlier = base::ReadFile(*path); earlier) {
    u.earlier = std::move(*earlier);
  } else if (!earlier.error().IsNotFound()) {
    return base::Fail(earlier.error());
  }
  for (auto dir = path->parent_path(); dir != store.BaseDir() && dir.has_relative_path(); dir = dir.parent_path()) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) break;
    u.newDirs.push_back(dir);
  }
  return u;
}

base::Result<std::string> syncSchema(Op& op, const SyncSchemaOpts& opts) {
  const Core& c = *op.core();
  if (!c.deps().SchemaFetcher) return base::Failf("core: SyncSchema called with no SchemaFetcher configured");
  if (opts.Version.empty()) {
    return base::Failf(
        "core: SyncSchema: Version is required (automatic detection from installed Gitea binary "
        "is a later feature)");
  }
  const std::string version = normaliseVersion(opts.Version);
  auto cached = op.Stage("resolve", [&]() -> base::Result<bool> {
    auto has = c.store()->HasSchemaCache(version);
    if (!has) return base::Failf("core: checking schema cache: {}", has.error());
    op.Log(fmt::format("target Gitea {} (cache: {})", version,
                       *has ? "present (will overwrite with --refresh)" : "absent"));
    return *has;
  });
  if (!cached) return cached.error();
  if (*cached && !opts.Refresh) {
    return fmt::format("cache hit for Gitea {}; pass --refresh to re-download", version);
  }
  auto bytes = op.Stage("fetch", [&]() -> base::Result<std::string> {
    auto fetched = c.deps().SchemaFetcher->Fetch(op.Ctx(), version);
    if (!fetched) return base::Failf("core: fetching schema for {}: {}", version, fetched.error());
    op.Log(fmt::format("fetched {} bytes of app.example.ini", fetched->size()));
    return std::move(*fetched);
  });
  if (!bytes) return bytes.error();
  auto written = op.Stage("write", [&]() -> base::Status {
    auto undo = prepareCacheUndo(*c.store(), version);
    if (!undo) return base::Failf("core: writing schema cache: {}", undo.error());
    op.OnRollback([store = c.store(), undo = std::move(*undo)](Rollback& rb) { undo(*store, rb); });
    if (auto s = c.store()->WriteSchemaCache(version, *bytes); !s) {
      return base::Failf("core: writing schema cache: {}", s.error());
    }
    auto path = c.store()->SchemaCachePath(version);
    op.Log("cache updated at " + (path ? path->string() : std::string()));
    return base::Ok();
  });
  if (!written) return written.error();
  return fmt::format("schema synced for Gitea {} ({} bytes)", version, bytes->size());
}

}  // namespace

base::Result<EventQueue> Core::SyncSchema(const base::Context& ctx, SyncSchemaOpts opts) const {
  return Start(shared_from_this(), ctx, {.capacity = kSmallQueueCapacity, .lock = LockRule::First},
               [opts = std::move(opts)](Op& op) { return syncSchema(op, opts); });
}

}  // namespace hovrel::core
