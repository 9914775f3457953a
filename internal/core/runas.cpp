/*
 * Looks up a host account and decides under which credential an executable may be started. The
 * file's own protection is checked first, so the account is looked up only when someone other than
 * root could change the binary. In a successful result an empty credential means "run as this
 * process does", while a refusal is an error.
 */
#include "internal/core/runas.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "internal/base/dir.hpp"
#include "internal/base/gotext.hpp"
#include "internal/core/core.hpp"

namespace hovrel::core {

std::optional<base::Credential> hostAccount::RunAs() const {
  if (Root()) return std::nullopt;
  return base::Credential{.Uid = Uid, .Gid = Gid, .Groups = Groups, .Name = Name, .Home = Home};
}

base::Result<hostAccount> lookupHostAccount(const Core& c, const std::string& name) {
  auto acct = c.host().lookupUser(name);
  if (!acct) return base::Failf("looking up the {} user: {}", name, acct.error());
  hostAccount out{.Name = name, .Home = acct->HomeDir};
  // Each id arrives as text; the error names which of them would not parse.
  auto id = [&](const std::string& text, std::string_view what) -> base::Result<uint32_t> {
    auto v = base::ParseDecimal<uint32_t>(text);
    if (!v) return base::Failf("parsing the {} of {}: invalid number {}", what, name, text);
    return *v;
  };
  auto uid = id(acct->Uid, "uid");
  if (!uid) return uid.error();
  auto gid = id(acct->Gid, "gid");
  if (!gid) return gid.error();
  out.Uid = *uid;
  out.Gid = *gid;
  // One bad supplementary group fails the whole lookup, so no child starts with a shortened group
  // list.
  for (const auto& g : acct->GroupIds) {
    auto v = id(g, "groups");
    if (!v) return v.error();
    out.Groups.push_back(*v);
  }
  return out;
}

base::Result<std::optional<base::Credential>> executableRunAs(const Core& c, const std::string& binary,
                                                              const std::string& account, RootAccount root) {
  if (base::OnlyRootCanChange(binary)) return std::optional<base::Credential>();
  auto refuse = [&](const auto& why) {
    return base::Failf("{} can be changed by an account other than root, so it runs only as {}: {}", binary,
                       account, why);
  };
  auto acct = lookupHostAccount(c, account);
  if (!acct) return refuse(acct.error());
  // Under RunsAsRoot a root account passes on, and both returns below then give no credential.
  if (acct->Root() && root == RootAccount::Refused) {
    return refuse("that account is root — move it where only root can change it");
  }
  // Already that account (a run without root's rights): nothing to give up.
  if (acct->Uid == ::geteuid()) return std::optional<base::Credential>();
  return acct->RunAs();
}

}  // namespace hovrel::core
