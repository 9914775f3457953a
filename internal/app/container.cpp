/*
 * Builds every adapter the Core needs, collects them in one dependency structure and moves that
 * into a new Core. Host locations are first rewritten to lie under the chosen root, and later
 * steps read the rewritten values back from the structure, so the order of the assignments
 * matters. Some adapters are also kept in local variables, because a second adapter shares the
 * same instance. One dependency runs backwards, from the secrets generator to the Core, and is
 * closed through a weak handle once the Core exists.
 */
#include "internal/app/container.hpp"

#include <chrono>
#include <utility>

#include "internal/base/http.hpp"
#include "internal/core/gitea/inspect.hpp"
#include "internal/adapters/health.hpp"
#include "internal/adapters/runner.hpp"
#include "internal/dlhost/client.hpp"
#include "internal/dockerprobe/prober.hpp"
#include "internal/download/fetcher.hpp"
#include "internal/gitea/client.hpp"
#include "internal/gitea/embedded.hpp"
#include "internal/gitea/keystore.hpp"
#include "internal/gitea/secretdb/secretdb.hpp"
#include "internal/gitea/settings.hpp"
#include "internal/giteaadmin/client.hpp"
#include "internal/hostprobe/hostprobe.hpp"
#include "internal/openrc/manager.hpp"
#include "internal/osuser/manager.hpp"
#include "internal/pkgmgr/pkgmgr.hpp"
#include "internal/runner/client.hpp"
#include "internal/runner/settings.hpp"
#include "internal/schemafetch/fetcher.hpp"
#include "internal/secrets/generator.hpp"
#include "internal/service/detect.hpp"
#include "internal/state/store.hpp"
#include "internal/systemd/manager.hpp"

namespace hovrel::app {

namespace {

constexpr std::string_view kStateDir = "/var/lib/hovrel";
constexpr auto kAPITimeout = std::chrono::seconds(15);

// OpenRC gets its own back end; everything else, an undetected init system
// included, is driven as systemd.
std::shared_ptr<service::Manager> serviceManager(const std::filesystem::path& root,
                                                 service::Kind kind) {
  if (kind == service::Kind::OpenRC) {
    return openrc::NewManager(UnderRoot(root, openrc::kInitDir));
  }
  systemd::ManagerOptions mo;
  // The options arrive with the built-in directories filled in, and those defaults are what gets
  // moved under the root.
  mo.systemUnitDir = UnderRoot(root, mo.systemUnitDir);
  // An empty directory must stay empty. Joined to the root "/tmp/r" it would become "/tmp/r/", and
  // the root itself would pass for the user unit directory.
  if (!mo.userUnitDir.empty()) mo.userUnitDir = UnderRoot(root, mo.userUnitDir);
  return systemd::NewManager(std::move(mo));
}

core::Paths pathsUnder(const std::filesystem::path& root) {
  core::Paths p = core::DefaultPaths();
  // The fields are rewritten in place through pointers. A path that is added to the structure but
  // not to this list would keep pointing at the real host, even when a test builds the container
  // in a temporary directory.
  for (std::string* s : {&p.Binary, &p.Config, &p.Secrets, &p.WorkDir, &p.LogDir}) {
    *s = UnderRoot(root, *s);
  }
  return p;
}

core::RunnerPaths runnerPathsUnder(const std::filesystem::path& root) {
  core::RunnerPaths p = core::DefaultRunnerPaths();
  for (std::string* s : {&p.Binary, &p.WorkDir, &p.LogDir}) *s = UnderRoot(root, *s);
  return p;
}

}  // namespace

std::string UnderRoot(const std::filesystem::path& root, std::string_view p) {
  if (root.empty() || root == "/") return std::string(p);
  // The leading slash has to go first: joining "/tmp/r" with the absolute "/etc/gitea/app.ini"
  // would discard the left side and give the real host path.
  return (root / std::filesystem::path(p).relative_path()).string();
}

base::Result<Container> New(const Options& opts) {
  const std::filesystem::path& root = opts.Root;
  core::Deps deps;
  deps.Paths = pathsUnder(root);
  deps.RunnerPaths = runnerPathsUnder(root);
  const std::string stateDir = UnderRoot(root, kStateDir);

  // A host without a recognisable init system is still served: detection
  // failure is not reported, the kind stays unknown and systemd is assumed.
  deps.InitKind = service::DetectAt(root).value_or(service::Kind::Unknown);
  deps.Units = serviceManager(root, deps.InitKind);

  // One HTTP/1.1-only transport: the downloader's client has no overall
  // time-out (its own stall timer bounds a download); the release and
  // self-update clients share one 15 s client.
  base::HttpClientOptions transport = download::NewTransport();
  auto downloadClient = std::make_shared<base::HttpClient>(transport);
  base::HttpClientOptions apiOptions = transport;
  // This changes a copy, so the limit does not reach the transport options or the download client
  // made from them.
  apiOptions.timeout = kAPITimeout;
  auto apiClient = std::make_shared<base::HttpClient>(apiOptions);

  // Kept in a local variable, like the fetcher and the keys below, because the schema fetcher is
  // given the same three objects as the Core.
  auto releases = gitea::NewClient(apiClient, std::string(gitea::kDownloadBaseURL));
  deps.Releases = releases;
  std::shared_ptr<download::Fetcher> fetcher = download::NewHTTPFetcher(downloadClient);
  deps.Fetcher = fetcher;
  deps.Store = std::make_shared<state::Store>(stateDir);
  auto keys = gitea::NewKeyStore(std::string(gitea::embedded::ReleaseSigningKey()),
                                 std::string(gitea::kReleaseSigningKeyFingerprint),
                                 gitea::KeyCachePath(stateDir),
                                 std::string(gitea::kKeyServerLookupPrefix));
  deps.Keys = keys;
  deps.RunnerReleases = runner::NewClient(apiClient, std::string(runner::kAPIBaseURL),
                                          std::string(runner::kDownloadBaseURL));
  deps.Users = osuser::New();
  deps.Prober = adapters::NewConfigHealthProber(deps.Paths.Config);
  // Must stay below the assignment to deps.Units. Given a null manager, the prober would still be
  // built, but each probe would then fail.
  deps.RunnerProber = adapters::NewRunnerHealthProber(deps.Units, std::chrono::seconds(3));
  deps.RunnerRegistrar = adapters::NewExecRegistrar();
  deps.PkgMgr =
      pkgmgr::NewHostManager(UnderRoot(root, pkgmgr::kOSReleasePath), pkgmgr::RunProcess);
  deps.ContainerProber = dockerprobe::New();
  // Has a client of its own with the same 15 s limit, so changes to the shared transport options
  // do not affect it.
  deps.RunnerAdmin = giteaadmin::New(
      std::make_shared<base::HttpClient>(base::HttpClientOptions{.timeout = kAPITimeout}));
  // Whether Gitea's executable runs as root or as Gitea's account is the
  // Core's to say, and the Core is made last: the generator asks it through
  // a handle filled in below.
  auto giteaRunAs = std::make_shared<std::weak_ptr<const core::Core>>();
  deps.SecretsGenerator =
      secrets::New(deps.Paths.Binary, [giteaRunAs]() -> base::Result<std::optional<base::Credential>> {
        // The lock fails before the handle is filled and again once the Core is gone. A strong
        // pointer would make a ring from the Core through its generator back to the Core, which
        // would then never be freed.
        auto c = giteaRunAs->lock();
        if (!c) return base::Failf("the console is shutting down");
        return core::giteaRunAs(*c);
      });
  deps.SchemaFetcher = schemafetch::New(releases, fetcher, keys);
  deps.HostProber = std::make_shared<hostprobe::Real>(hostprobe::Options{.Root = root});
  deps.SelfUpdateSource = dlhost::NewClient(apiClient);
  // Runs only when a database is wanted, so building the container opens none. The path is used as
  // the caller gives it, without another step under the root, and the concrete result is converted
  // to the port's type.
  deps.SecretDBOpener = [](const base::Context& ctx,
                           const std::string& appIniPath) -> base::Result<std::unique_ptr<ports::SecretDB>> {
    auto db = secretdb::Open(ctx, appIniPath);
    if (!db) return base::Fail(db.error());
    return std::unique_ptr<ports::SecretDB>(std::move(*db));
  };

  // Everything must be set by now, since deps is moved from here. The handle is filled straight
  // afterwards, before the Core leaves this function.
  auto built = core::Core::New(std::move(deps));
  *giteaRunAs = built;
  return Container(std::move(built));
}

}  // namespace hovrel::app
