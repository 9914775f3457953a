// Schema sync: the app.example.ini of another Gitea version, verified like
// any release artefact and kept in the state directory's schema cache.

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
