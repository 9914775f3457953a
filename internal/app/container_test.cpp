/*
 * Builds whole containers inside temporary directories and inspects the dependencies of the
 * resulting Core. The tests steer the outcome through what they place under the root, such as
 * marker directories for the init system or an os-release file, and in one case through an
 * environment variable. Where the choice of adapter matters they look at its concrete type or call
 * it; elsewhere they check only that something was wired in.
 */
#include "internal/app/container.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "internal/dockerprobe/prober.hpp"
#include "internal/giteaadmin/client.hpp"
#include "internal/openrc/manager.hpp"
#include "internal/pkgmgr/pkgmgr.hpp"
#include "internal/state/store.hpp"
#include "internal/systemd/manager.hpp"
#include "internal/testkit/httpserver.hpp"
#include "internal/testkit/tempdir.hpp"

namespace hovrel::app {
namespace {

// Collects the path of every entry below root, relative to it, so that two snapshots can be
// compared. Only names are recorded, so a change to a file's contents would go unnoticed.
std::set<std::string> tree(const std::filesystem::path& root) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    out.insert(e.path().lexically_relative(root).string());
  }
  return out;
}

TEST(NewTest, InitSystemChoosesTheServiceManager) {
  struct Case {
    std::string name;
    std::vector<std::string> markers;  // directories under the root
    service::Kind wantKind;
    bool wantOpenRC;
  };
  // The third case has both markers and fixes which one takes precedence. The last has none: the
  // kind stays Unknown, yet a working manager is still expected.
  const std::vector<Case> cases = {
      {"systemd", {"run/systemd/system"}, service::Kind::Systemd, false},
      {"openrc", {"run/openrc"}, service::Kind::OpenRC, true},
      {"systemd wins over openrc", {"run/systemd/system", "run/openrc"}, service::Kind::Systemd,
       false},
      {"nothing detected falls back to systemd", {}, service::Kind::Unknown, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir root;
    for (const std::string& m : c.markers) std::filesystem::create_directories(root.Path(m));
    // Taken after the markers are made, so any difference later on comes from building the
    // container.
    std::set<std::string> before = tree(root.path());

    base::Result<Container> got = New({.Root = root.path()});
    ASSERT_TRUE(got.has_value());
    const core::Deps& deps = got->Core()->deps();
    EXPECT_EQ(deps.InitKind, c.wantKind);
    ASSERT_NE(deps.Units, nullptr);
    if (c.wantOpenRC) {
      // Units is held through its interface, so the cast is what tells the two back ends apart.
      EXPECT_NE(dynamic_cast<openrc::Manager*>(deps.Units.get()), nullptr);
    } else {
      EXPECT_NE(dynamic_cast<systemd::DbusManager*>(deps.Units.get()), nullptr);
    }
    // Building the container changes nothing on the host.
    EXPECT_EQ(tree(root.path()), before);
  }
}

TEST(NewTest, EveryLocationIsUnderTheRoot) {
  testkit::TempDir root;
  base::Result<Container> got = New({.Root = root.path()});
  ASSERT_TRUE(got.has_value());
  const core::Core& c = *got->Core();
  // The expected locations are written out instead of being taken from the default paths. That
  // catches a changed default as well as a field left out when the paths are moved under the root.
  EXPECT_EQ(c.paths().Binary, root.Under("/usr/local/bin/gitea").string());
  EXPECT_EQ(c.paths().Config, root.Under("/etc/gitea/app.ini").string());
  EXPECT_EQ(c.paths().Secrets, root.Under("/etc/gitea/secrets.ini").string());
  EXPECT_EQ(c.paths().WorkDir, root.Under("/var/lib/gitea").string());
  EXPECT_EQ(c.paths().LogDir, root.Under("/var/log/gitea").string());
  EXPECT_EQ(c.runnerPaths().Binary, root.Under("/usr/local/bin/gitea-runner").string());
  EXPECT_EQ(c.runnerPaths().WorkDir, root.Under("/var/lib/gitea-runner").string());
  EXPECT_EQ(c.runnerPaths().LogDir, root.Under("/var/log/gitea-runner").string());
  ASSERT_NE(c.store(), nullptr);
  // The state directory is derived separately from the two path structures, so it needs its own
  // check.
  EXPECT_EQ(c.store()->BaseDir(), root.Under("/var/lib/hovrel"));
}

TEST(NewTest, WiredCollaborators) {
  testkit::TempDir root;
  base::Result<Container> got = New({.Root = root.path()});
  ASSERT_TRUE(got.has_value());
  const core::Deps& d = got->Core()->deps();
  EXPECT_NE(d.Releases, nullptr);
  EXPECT_NE(d.RunnerReleases, nullptr);
  EXPECT_NE(d.Fetcher, nullptr);
  EXPECT_NE(d.Users, nullptr);
  EXPECT_NE(d.Store, nullptr);
  EXPECT_NE(d.Prober, nullptr);
  EXPECT_NE(d.RunnerProber, nullptr);
  EXPECT_NE(d.RunnerRegistrar, nullptr);
  EXPECT_NE(d.SecretsGenerator, nullptr);
  EXPECT_NE(d.SchemaFetcher, nullptr);
  EXPECT_NE(d.SelfUpdateSource, nullptr);
  EXPECT_NE(d.Keys, nullptr);
}

TEST(NewTest, HostAdaptersLookUnderTheRoot) {
  testkit::TempDir root;
  // Both adapters get their root in different ways: the package manager receives a finished path
  // to this file, while the host prober receives the root and finds the marker directory itself.
  root.Write("etc/os-release", "ID=alpine\nVERSION_ID=3.20.3\n");
  std::filesystem::create_directories(root.Path("run/openrc"));
  base::Result<Container> got = New({.Root = root.path()});
  ASSERT_TRUE(got.has_value());
  const core::Deps& d = got->Core()->deps();
  ASSERT_NE(d.PkgMgr, nullptr);
  EXPECT_NE(d.ContainerProber, nullptr);
  EXPECT_NE(d.RunnerAdmin, nullptr);
  ASSERT_NE(d.HostProber, nullptr);

  auto distro = d.PkgMgr->Detect();
  ASSERT_TRUE(distro) << distro.error().Message();
  EXPECT_EQ(*distro, pkgmgr::Distro::Alpine);
  // InitSystem belongs to a different interface from the one HostProber is held by, so it is
  // reached by a cast across to that interface.
  auto* init = dynamic_cast<core::InitProber*>(d.HostProber.get());
  ASSERT_NE(init, nullptr);
  auto kind = init->InitSystem();
  ASSERT_TRUE(kind) << kind.error().Message();
  EXPECT_EQ(*kind, service::Kind::OpenRC);
  // Only the OpenRC marker exists under the root, so this holds even if the machine running the
  // test uses systemd.
  EXPECT_FALSE(d.HostProber->SystemdPresent());
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv runs, because the pointer getenv returns may not
    // survive the change.
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // An unset variable and an empty one are kept apart: the first is removed again, the second is
    // set back to the empty string.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(NewTest, SelfUpdateHostFromTheEnvironmentWithoutTrailingSlash) {
  testkit::HttpServer srv;
  // The list of versions is empty, so the expected answer can come only from the "latest" field.
  srv.Handle("/mirror/versions.json", {.body = R"({"latest":"v1.6.0","versions":[]})"});
  // Set before the container is built and kept until the test ends, so it covers both the making
  // of the client and its request. The address ends in two slashes on purpose, and both have to
  // disappear.
  ScopedEnv env("HOVREL_DLHOST", srv.Url("/mirror//"));
  testkit::TempDir root;
  base::Result<Container> got = New({.Root = root.path()});
  ASSERT_TRUE(got.has_value());
  const core::Deps& d = got->Core()->deps();
  ASSERT_NE(d.SelfUpdateSource, nullptr);

  auto latest = d.SelfUpdateSource->LatestVersion(base::Context::Background());
  ASSERT_TRUE(latest.has_value()) << latest.error().Message();
  EXPECT_EQ(*latest, "v1.6.0");
  ASSERT_EQ(srv.Requests().size(), 1u);
  // From "/mirror//" the request must become "/mirror/versions.json"; a slash left over would show
  // up in this path.
  EXPECT_EQ(srv.Requests()[0].path, "/mirror/versions.json");
}

TEST(UnderRootTest, Paths) {
  EXPECT_EQ(UnderRoot("/", "/etc/gitea/app.ini"), "/etc/gitea/app.ini");
  // An empty root means the same as "/", not a path relative to the current directory.
  EXPECT_EQ(UnderRoot("", "/etc/gitea/app.ini"), "/etc/gitea/app.ini");
  EXPECT_EQ(UnderRoot("/tmp/r", "/etc/gitea/app.ini"), "/tmp/r/etc/gitea/app.ini");
}

}  // namespace
}  // namespace hovrel::app
