/*
 * Reads a passwd or group file afresh on every call and returns the first entry whose name matches
 * and whose ids parse. Both lookups pass a lambda to forEachEntry, which owns the file text during
 * the walk, so the lambda copies what it keeps into an optional outside. A failed read comes back
 * as an error, while an empty optional means no usable entry was found.
 */
#include "internal/osuser/accounts.hpp"

#include <vector>

#include "internal/base/atomicfile.hpp"
#include "internal/base/gotext.hpp"

namespace hovrel::osuser {

namespace {

// Makes at most n - 1 cuts, so the last part keeps any further colons: "a:b:c" with n = 2 gives
// "a" and "b:c". The parts are views into the caller's buffer and must not outlive it.
std::vector<std::string_view> splitN(std::string_view line, std::size_t n) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < n) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) break;
    parts.push_back(line.substr(0, colon));
    line.remove_prefix(colon + 1);
  }
  parts.push_back(line);
  return parts;
}

std::optional<uint32_t> parseID(std::string_view s) { return base::ParseDecimal<uint32_t>(s); }

// Calls match for every entry line, split into at most `fields` parts, until
// it returns true. Comments and NIS compat lines ("+", "-") are not entries.
template <class Match>
base::Status forEachEntry(const std::string& path, std::size_t fields, Match match) {
  auto data = base::ReadFile(path);
  if (!data) return base::Fail(data.error());
  std::string_view rest = *data;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without a line end has nl == npos; removing all of rest then ends the loop.
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#' || line[0] == '+' || line[0] == '-') continue;
    if (match(splitN(line, fields))) break;
  }
  return base::Ok();
}

}  // namespace

base::Result<std::optional<Account>> LookupUser(const AccountFiles& files, std::string_view name) {
  std::optional<Account> found;
  auto st = forEachEntry(files.passwd, 7, [&](const std::vector<std::string_view>& p) {
    // Home is p[5], so six fields are required; a missing seventh leaves the shell empty.
    if (p.size() < 6 || p[0].empty() || p[0] != name) return false;
    auto uid = parseID(p[2]);
    auto gid = parseID(p[3]);
    // An entry with a malformed id is skipped, as the C library does.
    if (!uid || !gid) return false;
    found = Account{.Name = std::string(p[0]),
                    .Uid = *uid,
                    .Gid = *gid,
                    .Home = std::string(p[5]),
                    .Shell = p.size() > 6 ? std::string(p[6]) : std::string()};
    return true;
  });
  if (!st) return base::Fail(st.error());
  return found;
}

base::Result<std::optional<Group>> LookupGroup(const AccountFiles& files, std::string_view name) {
  std::optional<Group> found;
  auto st = forEachEntry(files.group, 4, [&](const std::vector<std::string_view>& p) {
    if (p.size() < 3 || p[0].empty() || p[0] != name) return false;
    auto gid = parseID(p[2]);
    if (!gid) return false;
    found = Group{.Name = std::string(p[0]), .Gid = *gid};
    return true;
  });
  if (!st) return base::Fail(st.error());
  return found;
}

}  // namespace hovrel::osuser
