#pragma once
// The accounts Gitea and the runner run as. Two implementations behind one
// port: the shadow-utils tools (useradd, usermod) and, on minimal hosts such
// as Alpine that lack them, the BusyBox tools (adduser, addgroup). Every
// error begins "osuser: "; a failed command's trimmed output ends the text.

#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/process.hpp"
#include "internal/osuser/accounts.hpp"

namespace hovrel::osuser {

// The account to ensure. Empty Home or Shell leave the tool's default.
struct User {
  std::string Name;
  bool System = false;
  std::string Home;
  std::string Shell;
};

class Manager {
 public:
  virtual ~Manager() = default;
  // Adds user to an existing group; the tool decides whether it already is.
  virtual base::Status AddUserToGroup(const base::Context& ctx, const std::string& user,
                                      const std::string& group) = 0;
  // Creates the account, with a group of its own name, when it does not
  // exist. An existing account is left exactly as it is.
  virtual base::Status EnsureUser(const base::Context& ctx, const User& u) = 0;
};

// useradd / usermod, run through run (base::CombinedOutputRun in production;
// the output of a failed tool goes into the error).
std::shared_ptr<Manager> NewSystemManager(base::CommandRunner run, AccountFiles files = {});
// addgroup / adduser of BusyBox.
std::shared_ptr<Manager> NewBusyboxManager(base::CommandRunner run, AccountFiles files = {});

// The production manager: the shadow-utils tools when "useradd" is on PATH,
// else BusyBox's. Which one is decided once per process.
std::shared_ptr<Manager> New();

}  // namespace hovrel::osuser
