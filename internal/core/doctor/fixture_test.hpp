#pragma once
// The doctor's tests run in-process over a temporary root: a healthy host
// to start from (systemd, Gitea installed and running, real secrets in
// app.ini and the secrets file, no runner), which each case breaks in one
// way. The host prober comes with or without the init-system extension, the
// service manager with (systemd) or without (OpenRC) unit introspection; the
// unit grants no capability unless a case says so.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/core/core.hpp"
#include "internal/core/operation.hpp"
#include "internal/core/reencryptrecord.hpp"
#include "internal/secrets/generator.hpp"
#include "internal/state/store.hpp"
#include "internal/testkit/ops/corefakes.hpp"
#include "internal/testkit/ops/events.hpp"
#include "internal/testkit/tempdir.hpp"

namespace hovrel::core {

namespace fs = std::filesystem;
using base::Context;
using namespace testkit;

// The facts the host prober reports; the init-system kind only when it
// offers the extension.
class FakeHost : public HostProber {
 public:
  base::Result<uint64_t> disk = uint64_t{10};
  int uid = 0;
  std::optional<std::string> reachError;
  bool systemd = true;
  base::Result<service::Kind> init = service::Kind::Systemd;
  std::vector<std::string> asked;  // "disk <dir>", "reach <url>"

  base::Result<uint64_t> DiskFreeGB(const std::string& path) override {
    asked.push_back("disk " + path);
    return disk;
  }
  int EffectiveUID() override { return uid; }
  base::Status HTTPSReachable(const Context&, const std::string& url) override {
    asked.push_back("reach " + url);
    if (reachError) return base::Fail(base::Error(*reachError));
    return base::Ok();
  }
  bool SystemdPresent() override { return systemd; }
};

class FakeInitHost final : public FakeHost, public InitProber {
 public:
  base::Result<service::Kind> InitSystem() override { return init; }
};

// A plain host prober that reads its facts from another (so that a test sets
// them in one place whichever kind it wires).
class PlainHost final : public HostProber {
 public:
  explicit PlainHost(std::shared_ptr<FakeHost> facts) : f_(std::move(facts)) {}
  base::Result<uint64_t> DiskFreeGB(const std::string& p) override { return f_->DiskFreeGB(p); }
  int EffectiveUID() override { return f_->EffectiveUID(); }
  base::Status HTTPSReachable(const Context& ctx, const std::string& url) override {
    return f_->HTTPSReachable(ctx, url);
  }
  bool SystemdPresent() override { return f_->SystemdPresent(); }

 private:
  std::shared_ptr<FakeHost> f_;
};

// '*' matches any run of characters; nothing else is special, so texts with
// brackets compare as they are.
inline bool Glob(std::string_view pat, std::string_view s) {
  size_t star = pat.find('*');
  if (star == std::string_view::npos) return pat == s;
  if (!s.starts_with(pat.substr(0, star))) return false;
  std::string_view rest = pat.substr(star + 1);
  for (size_t i = star; i <= s.size(); ++i) {
    if (Glob(rest, s.substr(i))) return true;
  }
  return false;
}

inline void ExpectLines(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  for (const std::string& w : want) {
    bool found = std::ranges::any_of(got, [&](const std::string& g) { return Glob(w, g); });
    EXPECT_TRUE(found) << "missing line: " << w;
  }
}

inline std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  return all;
}

// Members are open: table cases set a scene up through them.
class DoctorFixture : public ::testing::Test {
 public:
  DoctorFixture() {
    paths_ = DefaultPaths();
    paths_.Binary = root_.Under("/usr/local/bin/gitea");
    paths_.Config = root_.Under("/etc/gitea/app.ini");
    paths_.Secrets = root_.Under("/etc/gitea/secrets.ini");
    paths_.WorkDir = root_.Under("/var/lib/gitea");
    runnerPaths_ = DefaultRunnerPaths();
    runnerPaths_.Binary = root_.Under("/usr/local/bin/gitea-runner");
    runnerPaths_.WorkDir = root_.Under("/var/lib/gitea-runner");
    store_ = std::make_shared<state::Store>(root_.Under("/var/lib/hovrel"));
    for (FakeServiceManager* u : {static_cast<FakeServiceManager*>(systemd_.get()),
                                  static_cast<FakeServiceManager*>(openrc_.get())}) {
      u->Unit("gitea.service").File = "[Service]\nExecStart=" + paths_.Binary + " web\n";
      u->Unit("gitea.service").Active = true;
      u->Unit("gitea.service").Enabled = true;
    }
    systemd_->Unit("gitea.service").Properties["AmbientCapabilities"] =
        service::PropertyValue{uint64_t{0}};
    root_.Write("/usr/local/bin/gitea", "#!/bin/sh\necho gitea\n", 0755);
    writeAppINI("[security]\nINSTALL_LOCK = true\nSECRET_KEY = a-real-secret-key\n\n"
                "[server]\nPROTOCOL = http\nHTTP_PORT = 3000\nROOT_URL = http://git.example.com/\n");
    writeSecrets("real-secret-key", "real-internal-token", "real-jwt", "real-lfs-jwt");
  }

  void writeAppINI(std::string_view text) { root_.Write("/etc/gitea/app.ini", text, 0640); }
  void writeSecrets(std::string_view key, std::string_view token, std::string_view jwt, std::string_view lfs) {
    root_.Write("/etc/gitea/secrets.ini",
                fmt::format("[secrets]\nSECRET_KEY = {}\nINTERNAL_TOKEN = {}\nJWT_SECRET = {}\nLFS_JWT_SECRET = {}\n",
                            key, token, jwt, lfs),
                0640);
  }
  void installRunner() {
    root_.Write("/usr/local/bin/gitea-runner", "#!/bin/sh\n", 0755);
    root_.Write("/var/lib/gitea-runner/.runner", "{\"uuid\":\"x\"}\n", 0600);
    for (FakeServiceManager* u : {static_cast<FakeServiceManager*>(systemd_.get()),
                                  static_cast<FakeServiceManager*>(openrc_.get())}) {
      u->Unit("gitea-runner.service").File = "[Service]\nExecStart=" + runnerPaths_.Binary + " daemon\n";
      u->Unit("gitea-runner.service").Active = true;
      u->Unit("gitea-runner.service").Enabled = true;
    }
  }
  // A re-encryption's record, as a run killed at its stage "apply" leaves
  // it; pid names the process that wrote it (0: a record that does not say).
  void unfinishedReencryption(const std::string& oldKey, const std::string& newKey, int64_t pid = 0) {
    ASSERT_TRUE(store_->WriteReencryptRecord(EncodeReencryptRecord({.Started = "20260101T000000Z",
                                                                    .Stage = "apply",
                                                                    .Rows = RowsUnder::OldKey,
                                                                    .OldKey = oldKey,
                                                                    .NewKey = newKey,
                                                                    .Pid = pid})));
  }
  void fifoAt(const std::string& path) {
    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  }

  std::shared_ptr<Core> core() {
    Deps d;
    d.Units = openRC_ ? std::static_pointer_cast<service::Manager>(openrc_)
                      : std::static_pointer_cast<service::Manager>(systemd_);
    d.InitKind = openRC_ ? service::Kind::OpenRC : service::Kind::Systemd;
    if (withStore_) d.Store = store_;
    if (withPkgMgr_) d.PkgMgr = pkg_;
    if (withGenerator_) d.SecretsGenerator = gen_;
    if (withInit_) {
      d.HostProber = host_;
    } else {
      d.HostProber = std::make_shared<PlainHost>(host_);
    }
    d.Paths = paths_;
    d.RunnerPaths = runnerPaths_;
    HostFuncs h;
    h.chownToService = [this](const std::string& p) -> base::Status {
      chowns_.push_back(p);
      return base::Ok();
    };
    // The secrets file is handed to git on its descriptor, by uid and gid.
    h.lookupUser = [](const std::string& name) -> base::Result<ports::Account> {
      if (name == "git") return ports::Account{"4242", "4243", "/home/git"};
      return base::Failf("user: unknown user {}", name);
    };
    return Core::New(std::move(d), std::move(h));
  }

  // $BIN, $INI, $SEC, $RBIN, $RWD and $REC (a re-encryption's record) stand for the paths under the root.
  std::string expand(std::string s) const {
    const std::pair<std::string_view, std::string> vars[] = {
        {"$RBIN", runnerPaths_.Binary}, {"$RWD", runnerPaths_.WorkDir}, {"$BIN", paths_.Binary},
        {"$INI", paths_.Config},        {"$SEC", paths_.Secrets},       {"$REC", store_->ReencryptRecordPath()},
    };
    for (const auto& [name, value] : vars) {
      for (size_t at = s.find(name); at != std::string::npos; at = s.find(name, at + value.size())) {
        s.replace(at, name.size(), value);
      }
    }
    return s;
  }
  std::vector<std::string> expand(const std::vector<std::string>& lines) const {
    std::vector<std::string> out;
    for (const std::string& l : lines) out.push_back(expand(l));
    return out;
  }

  std::vector<Event> doctor(DoctorOpts opts = {}) {
    auto q = core()->Doctor(Context::Background(), std::move(opts));
    return Drain(q);
  }
  std::vector<Event> doctorFix(DoctorOpts opts = {}) {
    auto q = core()->DoctorFix(Context::Background(), std::move(opts));
    return Drain(q);
  }

  TempDir root_;
  Paths paths_;
  RunnerPaths runnerPaths_;
  std::shared_ptr<state::Store> store_;
  std::shared_ptr<FakeInitHost> host_ = std::make_shared<FakeInitHost>();
  // A host with Gitea's unit and the runner's, the runner's not installed.
  std::shared_ptr<FakeSystemd> systemd_ = std::make_shared<FakeSystemd>("gitea.service", "gitea-runner.service");
  std::shared_ptr<FakeOpenRC> openrc_ = std::make_shared<FakeOpenRC>("gitea.service", "gitea-runner.service");
  std::shared_ptr<FakePkgMgr> pkg_ = std::make_shared<FakePkgMgr>();
  std::shared_ptr<FixedGenerator> gen_ = std::make_shared<FixedGenerator>();
  std::vector<std::string> chowns_;
  bool withInit_ = false;
  bool openRC_ = false;
  bool withStore_ = true;
  bool withPkgMgr_ = true;
  bool withGenerator_ = true;
};

}  // namespace hovrel::core
