#pragma once
// The host functions through which the core changes owners, runs
// executables and asks the host for names and addresses. The real ones live
// in internal/adapters; tests hand the core their own.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/process.hpp"
#include "internal/ports/releases.hpp"

namespace hovrel::ports {

// A command's combined (or standard) output together with how the run ended.
struct CmdOutput {
  std::string out;
  base::Status status;
};

struct Account {
  std::string Uid;
  std::string Gid;
  std::string HomeDir;
  // Every group the account is in, its primary group included.
  std::vector<std::string> GroupIds;
};

// Something bound that can be let go again (a TCP listener).
class Closer {
 public:
  virtual ~Closer() = default;
  virtual base::Status Close() = 0;
};

struct HostFuncs {
  std::function<base::Status(const std::string& path)> chownToService;
  // Gives a file in the runner's own work directory to "gitea-runner": the
  // runner account may have planted a link there, which is refused, not
  // followed.
  std::function<base::Status(const std::string& path)> chownFileToRunner;
  std::function<base::Status(const std::string& path, int uid, int gid)> chownTo;
  std::function<CmdOutput(const base::Context&, const std::vector<std::string>& args)> runDocker;
  // An executable, run as runAs when given, else as root: as root only an
  // executable that no other account can change.
  std::function<CmdOutput(const base::Context&, const std::string& exe, const std::vector<std::string>& args,
                          const std::optional<base::Credential>& runAs)> runBinary;
  // The runner's "generate-config", run as runAs when given, in dir (empty:
  // the base layer's default, see base::Command).
  std::function<CmdOutput(const base::Context&, const std::string& runnerExe,
                          const std::optional<base::Credential>& runAs, const std::string& dir)>
      runGenerateConfig;
  std::function<base::Result<std::string>(const std::string& name)> lookPath;
  std::function<base::Result<Account>(const std::string& name)> lookupUser;
  // The numeric id (as text) of the group with that name.
  std::function<base::Result<std::string>(const std::string& name)> lookupGroup;
  std::function<base::Result<std::string>()> selfBinaryPath;
  std::function<base::Status(const base::Context&, const std::string& path,
                             const SelfUpdateVersion& want)> selfVerify;
  std::function<base::Result<std::unique_ptr<Closer>>(const std::string& address)> listenTCP;
  std::function<base::Result<std::vector<std::string>>(const base::Context&,
                                                       const std::string& host)> lookupHost;
  std::function<base::Result<std::vector<std::string>>()> interfaceAddrs;
};

}  // namespace hovrel::ports
