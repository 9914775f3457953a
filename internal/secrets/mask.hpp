#pragma once
// Which app.ini values the front ends and the event stream never show in the
// clear. The safe keys alone are not enough: object-store keys, metrics
// tokens, queue connection strings and a cache URL with a password are just
// as secret, and none of them is managed by the secrets file.

#include <string>
#include <string_view>

namespace hovrel::secrets {

// What stands in for a hidden value; an empty value stays empty.
inline constexpr std::string_view kMask = "********";

// True for the safe keys; for a key whose last "_"-separated word is, in any
// case, PASSWD, PASSWORD, SECRET, TOKEN or KEY; for a key ending in CONN_STR or
// named PROVIDER_CONFIG; and for any value holding a URL with a password
// ("scheme://user:pass@"). Paths to secrets (*_URI, *_FILE) and settings about
// them (MIN_PASSWORD_LENGTH) are not secrets.
bool IsMasked(std::string_view section, std::string_view key, std::string_view value);

// The value as it may be shown: kMask for a non-empty masked value.
std::string Shown(std::string_view section, std::string_view key, std::string_view value);

}  // namespace hovrel::secrets
