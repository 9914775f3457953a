#pragma once
// The ports the core declares; adapters in other components implement them so
// that nothing there depends on the core's internals. Collaborators whose port
// lives in their own component are only forward-declared here.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/dlhost/types.hpp"
#include "internal/gitea/types.hpp"
#include "internal/runner/types.hpp"
#include "internal/service/service.hpp"

namespace hovrel::download { class Fetcher; }
namespace hovrel::osuser { class Manager; }
namespace hovrel::pkgmgr { class Manager; }
namespace hovrel::dockerprobe { class Prober; }
namespace hovrel::giteaadmin { class Client; }
namespace hovrel::secrets { class Generator; }
namespace hovrel::schemafetch { class Fetcher; }
namespace hovrel::gitea { class KeyProvider; }
namespace hovrel::secretdb {
struct Report;
struct RowRef;
// The database engine as app.ini's [database] DB_TYPE names it.
using Engine = std::string;
}  // namespace hovrel::secretdb

namespace hovrel::core {

class ReleaseSource {
 public:
  virtual ~ReleaseSource() = default;
  virtual base::Result<gitea::Asset> Asset(const gitea::Version& v, const std::string& arch) = 0;
  virtual base::Result<gitea::Version> LatestVersion(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<gitea::Version>> Versions(const base::Context& ctx) = 0;
};

class RunnerReleaseSource {
 public:
  virtual ~RunnerReleaseSource() = default;
  virtual base::Result<runner::Asset> Asset(const runner::Version& v, const std::string& arch) = 0;
  virtual base::Result<runner::Version> LatestVersion(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<runner::Version>> Versions(const base::Context& ctx) = 0;
};

// Health of the local Gitea over its own HTTP API.
class HealthProber {
 public:
  virtual ~HealthProber() = default;
  virtual base::Status Ping(const base::Context& ctx) = 0;
  virtual base::Status Probe(const base::Context& ctx, const gitea::Version& want) = 0;
};

// The runner's unit still being active a little after a start.
class RunnerHealthProber {
 public:
  virtual ~RunnerHealthProber() = default;
  virtual base::Status Probe(const base::Context& ctx, const std::string& unit) = 0;
};

struct RegisterOpts {
  std::string BinaryPath;
  std::string WorkDir;
  std::string Instance;
  std::string Token;
  std::string TokenFile;
  std::string Name;
  std::string Labels;
};

class RunnerRegistrar {
 public:
  virtual ~RunnerRegistrar() = default;
  virtual base::Status Register(const base::Context& ctx, const RegisterOpts& opts) = 0;
};

// Facts about the host for the doctor.
class HostProber {
 public:
  virtual ~HostProber() = default;
  virtual base::Result<uint64_t> DiskFreeGB(const std::string& path) = 0;
  virtual int EffectiveUID() = 0;
  // Success when the URL answered at all.
  virtual base::Status HTTPSReachable(const base::Context& ctx, const std::string& url) = 0;
  virtual bool SystemdPresent() = 0;
};

// Optional extension of a HostProber, found with dynamic_cast.
class InitProber {
 public:
  virtual ~InitProber() = default;
  virtual base::Result<service::Kind> InitSystem() = 0;
};

class SelfUpdateSource {
 public:
  virtual ~SelfUpdateSource() = default;
  virtual base::Result<dlhost::Version> LatestVersion(const base::Context& ctx) = 0;
  // An empty version means the latest.
  virtual base::Result<dlhost::Asset> Resolve(const base::Context& ctx, const dlhost::Version& v,
                                              const std::string& arch) = 0;
};

class SecretDB {
 public:
  virtual ~SecretDB() = default;
  virtual base::Result<secretdb::Report> Classify(const base::Context& ctx, const std::string& oldKey,
                                                  const std::string& newKey) = 0;
  virtual base::Status Close() = 0;
  // The database file for SQLite; nullopt for server engines.
  virtual std::optional<std::string> DataSourcePath() = 0;
  virtual secretdb::Engine Engine() = 0;
  virtual base::Result<int64_t> Reencrypt(const base::Context& ctx,
                                          const std::vector<secretdb::RowRef>& rows,
                                          const std::string& oldKey, const std::string& newKey) = 0;
};

using SecretDBOpener = std::function<base::Result<std::unique_ptr<SecretDB>>(
    const base::Context& ctx, const std::string& appIniPath)>;

}  // namespace hovrel::core
