#pragma once
// Who runs an executable that root asks for something ("--version",
// "generate secret"): root only when no other account can change it,
// otherwise the account its service runs as, so that a file another
// account put there never runs with root's rights.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/process.hpp"

namespace hovrel::core {

class Core;

// An account of the host, as its children run.
struct hostAccount {
  std::string Name;
  std::string Home;
  uid_t Uid = 0;
  gid_t Gid = 0;
  std::vector<gid_t> Groups;

  bool Root() const { return Uid == 0; }
  // None for root: its children run as we do.
  std::optional<base::Credential> RunAs() const;
};

// The ids of account name ("looking up the <name> user: ...").
base::Result<hostAccount> lookupHostAccount(const Core& c, const std::string& name);

// What an account of uid 0 means for an executable another account can
// change: the runner's unit may run it as root, and its own subprocesses
// then run as root too; Gitea's executable is never run as root that way.
enum class RootAccount { RunsAsRoot, Refused };

// None (root) when only root can change binary, all the way from "/"
// (base::OnlyRootCanChange); otherwise account's credential. An account the
// host cannot look up, or one that is root where root is Refused, is
// refused, naming binary: "<binary> can be changed by an account other than
// root, so it runs only as <account>: ...".
base::Result<std::optional<base::Credential>> executableRunAs(const Core& c, const std::string& binary,
                                                              const std::string& account, RootAccount root);

}  // namespace hovrel::core
