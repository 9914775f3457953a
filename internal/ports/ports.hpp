#pragma once
// The ports the core holds its collaborators through. Adapters implement
// them and never include the core; the core and the tests' fakes see only
// these. Collaborators whose port lives in their own component are only
// forward-declared here.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/process.hpp"
#include "internal/ports/releases.hpp"
#include "internal/ports/secretdb.hpp"
#include "internal/service/service.hpp"

namespace hovrel::ports {

class ReleaseSource {
 public:
  virtual ~ReleaseSource() = default;
  virtual base::Result<GiteaAsset> Asset(const GiteaVersion& v, const std::string& arch) = 0;
  virtual base::Result<GiteaVersion> LatestVersion(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<GiteaVersion>> Versions(const base::Context& ctx) = 0;
};

// The schema fetcher's view of the release host: where a version's source
// archive, its checksum and its signature lie.
class SourceReleaseSource {
 public:
  virtual ~SourceReleaseSource() = default;
  // BinaryURL is the archive; ChecksumURL and SignatureURL add ".sha256"
  // and ".asc". No network.
  virtual base::Result<GiteaAsset> SourceAsset(const GiteaVersion& v) = 0;
};

class RunnerReleaseSource {
 public:
  virtual ~RunnerReleaseSource() = default;
  virtual base::Result<RunnerAsset> Asset(const RunnerVersion& v, const std::string& arch) = 0;
  virtual base::Result<RunnerVersion> LatestVersion(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<RunnerVersion>> Versions(const base::Context& ctx) = 0;
};

// Health of the local Gitea over its own HTTP API.
class HealthProber {
 public:
  virtual ~HealthProber() = default;
  virtual base::Status Ping(const base::Context& ctx) = 0;
  virtual base::Status Probe(const base::Context& ctx, const GiteaVersion& want) = 0;
  // The same prober for the install whose app.ini is at appIniPath: an
  // install that keeps app.ini elsewhere must be probed on its own port, or
  // a good upgrade is rolled back. Null when this prober serves any install
  // as it is (it does not read app.ini, or already reads that one).
  virtual std::shared_ptr<HealthProber> ForConfig(const std::string& appIniPath) = 0;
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
  // The runner's account, which the registration runs as; nullopt runs it
  // as this process.
  std::optional<base::Credential> RunAs;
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
  virtual base::Result<SelfUpdateVersion> LatestVersion(const base::Context& ctx) = 0;
  // An empty version means the latest.
  virtual base::Result<SelfUpdateAsset> Resolve(const base::Context& ctx,
                                                const SelfUpdateVersion& v,
                                                const std::string& arch) = 0;
};

class SecretDB {
 public:
  virtual ~SecretDB() = default;
  // Before anything is written under the new key: a value that opens under
  // the old key is the old key's, whatever the new key makes of it. The new
  // key was made moments ago, so a value it opens as well opens by chance.
  virtual base::Result<secretdb::Report> Classify(const base::Context& ctx, const std::string& oldKey,
                                                  const std::string& newKey) = 0;
  // Reading rows back once a commit may have moved them: once every
  // transaction still writing these values has ended, waiting for it as
  // long as ctx allows (a session whose client is gone may still be
  // committing). The new key is tried first and the old one on every value
  // too, so a value that opens under both is marked (RowRef.OpensUnderBoth).
  virtual base::Result<secretdb::Report> ClassifySettled(const base::Context& ctx, const std::string& oldKey,
                                                         const std::string& newKey) = 0;
  // Every value tried under every one of keys (at most kMaxCensusKeys),
  // with Gitea stopped: RowRef.Opens says which open it. A value keys[0]
  // opens is AlreadyNew, one only another key opens DecryptsOld, one none
  // opens Neither. Nothing is written.
  virtual base::Result<secretdb::Report> Census(const base::Context& ctx, const std::vector<std::string>& keys) = 0;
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

}  // namespace hovrel::ports
