#include "internal/osuser/manager.hpp"

#include "internal/base/gotext.hpp"
#include "internal/base/process.hpp"

namespace hovrel::osuser {

namespace {

// Runs name with args and, on failure, builds "osuser: <what>: <cause>:
// <output>"; the output part stays even when empty, so the shape of the text
// never depends on what the tool printed.
base::Status runTool(const base::CommandRunner& run, const base::Context& ctx,
                     const std::string& name, const std::vector<std::string>& args,
                     std::string_view what) {
  base::RunResult res = run(ctx, name, args);
  if (!res.status) {
    return base::Failf("osuser: {}: {}: {}", what, res.status.error(),
                       base::TrimSpace(res.output.out));
  }
  return base::Ok();
}

// The tools take names as bare arguments, where a leading "-" would be read
// as an option: such a name is refused rather than passed on.
base::Status checkNotOption(std::string_view kind, const std::string& name) {
  if (name.starts_with('-')) {
    return base::Failf("osuser: invalid {} name {}", kind, base::Quote(name));
  }
  return base::Ok();
}

// nullopt: go on and create the account; Ok: it exists; an error otherwise.
std::optional<base::Status> checkExisting(const AccountFiles& files, const User& u) {
  if (u.Name.empty()) return base::Failf("osuser: empty user name");
  if (auto st = checkNotOption("user", u.Name); !st) return st;
  auto found = LookupUser(files, u.Name);
  if (!found) return base::Failf("osuser: looking up {}: {}", u.Name, found.error());
  // Home, shell and the system flag of an existing account are deliberately
  // not compared: changing a live service account is not ours to do.
  if (found->has_value()) return base::Ok();
  return std::nullopt;
}

base::Status checkMembershipArgs(const std::string& user, const std::string& group) {
  if (user.empty()) return base::Failf("osuser: empty user name");
  if (group.empty()) return base::Failf("osuser: empty group name");
  if (auto st = checkNotOption("user", user); !st) return st;
  return checkNotOption("group", group);
}

class systemManager final : public Manager {
 public:
  systemManager(base::CommandRunner run, AccountFiles files)
      : runCommand_(std::move(run)), files_(std::move(files)) {}

  base::Status AddUserToGroup(const base::Context& ctx, const std::string& user,
                              const std::string& group) override {
    if (auto st = checkMembershipArgs(user, group); !st) return st;
    return runTool(runCommand_, ctx, "usermod", {"-aG", group, user},
                   fmt::format("usermod -aG {} {}", group, user));
  }

  base::Status EnsureUser(const base::Context& ctx, const User& u) override {
    if (auto done = checkExisting(files_, u)) return *done;
    std::vector<std::string> args;
    if (u.System) args.push_back("--system");
    if (!u.Home.empty()) args.insert(args.end(), {"--home-dir", u.Home});
    if (!u.Shell.empty()) args.insert(args.end(), {"--shell", u.Shell});
    // The units name Group=<user>; without this, hosts whose login.defs turn
    // USERGROUPS_ENAB off would put the account in "users" and Gitea would
    // not start.
    args.push_back("--user-group");
    args.push_back(u.Name);
    return runTool(runCommand_, ctx, "useradd", args, fmt::format("useradd {}", u.Name));
  }

 private:
  base::CommandRunner runCommand_;
  AccountFiles files_;
};

class busyboxManager final : public Manager {
 public:
  busyboxManager(base::CommandRunner run, AccountFiles files)
      : runCommand_(std::move(run)), files_(std::move(files)) {}

  base::Status AddUserToGroup(const base::Context& ctx, const std::string& user,
                              const std::string& group) override {
    if (auto st = checkMembershipArgs(user, group); !st) return st;
    return runTool(runCommand_, ctx, "adduser", {user, group},
                   fmt::format("adduser {} {}", user, group));
  }

  base::Status EnsureUser(const base::Context& ctx, const User& u) override {
    if (auto done = checkExisting(files_, u)) return *done;
    auto group = LookupGroup(files_, u.Name);
    if (!group) return base::Failf("osuser: looking up group {}: {}", u.Name, group.error());
    // BusyBox adduser cannot create the same-named primary group itself.
    // It is a system group whatever the account is: only services use it.
    if (!group->has_value()) {
      auto st =
          runTool(runCommand_, ctx, "addgroup", {"-S", u.Name}, fmt::format("addgroup {}", u.Name));
      if (!st) return st;
    }
    std::vector<std::string> args{"-D", "-H"};
    if (u.System) args.push_back("-S");
    if (!u.Home.empty()) args.insert(args.end(), {"-h", u.Home});
    if (!u.Shell.empty()) args.insert(args.end(), {"-s", u.Shell});
    args.insert(args.end(), {"-G", u.Name, u.Name});
    return runTool(runCommand_, ctx, "adduser", args, fmt::format("adduser {}", u.Name));
  }

 private:
  base::CommandRunner runCommand_;
  AccountFiles files_;
};

bool hasExecutable(std::string_view name) { return base::LookPath(name).has_value(); }

}  // namespace

std::shared_ptr<Manager> NewSystemManager(base::CommandRunner run, AccountFiles files) {
  return std::make_shared<systemManager>(std::move(run), std::move(files));
}

std::shared_ptr<Manager> NewBusyboxManager(base::CommandRunner run, AccountFiles files) {
  return std::make_shared<busyboxManager>(std::move(run), std::move(files));
}

std::shared_ptr<Manager> New() {
  static const bool shadowUtils = hasExecutable("useradd");
  return shadowUtils ? NewSystemManager(base::CombinedOutputRun)
                     : NewBusyboxManager(base::CombinedOutputRun);
}

}  // namespace hovrel::osuser
