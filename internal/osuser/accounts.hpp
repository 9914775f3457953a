#pragma once
// Accounts and groups as the host's local account files list them. The files
// are read directly rather than through NSS so that a temporary root can
// stand in for /etc, and because the tools that create accounts here write
// exactly these files.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace hovrel::osuser {

struct AccountFiles {
  std::string passwd = "/etc/passwd";
  std::string group = "/etc/group";
};

struct Account {
  std::string Name;
  uint32_t Uid = 0;
  uint32_t Gid = 0;
  std::string Home;
  std::string Shell;
};

struct Group {
  std::string Name;
  uint32_t Gid = 0;
};

// nullopt when no entry has that name; an error only when the file cannot be
// read, so that "absent" is never confused with "could not tell".
base::Result<std::optional<Account>> LookupUser(const AccountFiles& files, std::string_view name);
base::Result<std::optional<Group>> LookupGroup(const AccountFiles& files, std::string_view name);

}  // namespace hovrel::osuser
