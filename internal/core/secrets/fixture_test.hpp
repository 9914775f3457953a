#pragma once
// The secrets family's tests run in-process under a temporary root: a real
// state store, the shared fake service manager and stand-in Gitea, a scripted
// health prober, git as uid 4242 (gid 4243) and a generator that hands out
// fixed values.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "internal/core/core.hpp"
#include "internal/core/operation.hpp"
#include "internal/secrets/generator.hpp"
#include "internal/state/store.hpp"
#include "internal/testkit/ops/corefakes.hpp"
#include "internal/testkit/ops/events.hpp"
#include "internal/testkit/tempdir.hpp"

namespace hovrel::core {

namespace fs = std::filesystem;
using base::Context;
using namespace testkit;

class SecretsCoreTest : public ::testing::Test {
 protected:
  SecretsCoreTest() {
    // Gitea's executable runs as git where it is not root's alone (as the
    // temporary root is not), so git must reach it.
    fs::permissions(root_.path(), fs::perms(0755));
    paths_ = DefaultPaths();
    paths_.Binary = root_.Under("/usr/local/bin/gitea");
    paths_.Config = root_.Under("/etc/gitea/app.ini");
    paths_.Secrets = root_.Under("/etc/gitea/secrets.ini");
    paths_.WorkDir = root_.Under("/var/lib/gitea");
    store_ = std::make_shared<state::Store>(root_.Under("/var/lib/hovrel"));
    RunGitea(*units_, gitea_, paths_.Binary, paths_.Config);
    prober_ = std::make_shared<ScriptedProber>();
    gen_ = std::make_shared<FixedGenerator>();
  }

  // hook: the stage tests' hook, which a production Core never holds.
  std::shared_ptr<Core> core(std::shared_ptr<StageHook> hook = nullptr) {
    Deps d;
    d.Units = units_;
    d.InitKind = service::Kind::Systemd;
    d.Store = store_;
    d.Prober = prober_;
    if (withGenerator_) d.SecretsGenerator = gen_;
    d.SecretDBOpener = opener_;
    d.HostProber = hostProber_;
    d.Paths = paths_;
    HostFuncs h;
    h.chownToService = [this](const std::string& p) -> base::Status {
      chowns_.push_back("git " + p);
      return base::Ok();
    };
    h.chownTo = [this](const std::string& p, int uid, int gid) -> base::Status {
      chowns_.push_back(fmt::format("{}:{} {}", uid, gid, p));
      return base::Ok();
    };
    h.lookupUser = [this](const std::string& name) -> base::Result<ports::Account> {
      if (name == "git" && !noGitUser_) return ports::Account{"4242", "4243", "/home/git"};
      return base::Failf("user: unknown user {}", name);
    };
    h.runBinary = runBinary_;
    return Core::New(std::move(d), std::move(h), std::move(hook));
  }

  // The lock held by another process, as far as this Core can tell.
  std::unique_ptr<state::Lock> holdLock() {
    state::Store other(root_.Under("/var/lib/hovrel"));
    auto l = other.Lock();
    EXPECT_TRUE(l);
    return std::make_unique<state::Lock>(std::move(*l));
  }

  // "uid:gid mode" of a file below the root, a link not followed.
  std::string ownerAndMode(std::string_view rel) {
    struct stat st {};
    if (::lstat(root_.Path(rel).c_str(), &st) != 0) return "missing";
    return fmt::format("{}:{} {:o}", st.st_uid, st.st_gid, st.st_mode & 07777);
  }

  std::string secretsText(const secrets::Secrets& s) {
    return fmt::format("[secrets]\nSECRET_KEY = {}\nINTERNAL_TOKEN = {}\nJWT_SECRET = {}\nLFS_JWT_SECRET = {}\n",
                       s.SecretKey, s.InternalToken, s.JWTSecret, s.LFSJWTSecret);
  }

  TempDir root_;
  Paths paths_;
  FakeGitea gitea_;
  std::shared_ptr<state::Store> store_;
  std::shared_ptr<FakeSystemd> units_ = std::make_shared<FakeSystemd>();
  std::shared_ptr<ScriptedProber> prober_;
  std::shared_ptr<FixedGenerator> gen_;
  bool withGenerator_ = true;
  SecretDBOpener opener_;
  std::shared_ptr<HostProber> hostProber_;  // the doctor's, where a test runs it
  std::function<ports::CmdOutput(const Context&, const std::string&, const std::vector<std::string>&,
                                 const std::optional<base::Credential>&)>
      runBinary_;
  // The owner changes by name that reached the host (app.ini's, by the engine).
  std::vector<std::string> chowns_;
  bool noGitUser_ = false;  // the git account cannot be looked up
};

}  // namespace hovrel::core
