/*
 * Checks unit and drop-in names before they are used as file names or command arguments. Both
 * public functions start with validateCommon, which covers length, alphabet and first character;
 * unit names must then also end in a known type. The first rule broken decides the error, so the
 * order of the checks is part of what callers see.
 */
#include "internal/service/unitname.hpp"

#include <array>

#include "internal/base/gotext.hpp"

namespace hovrel::service {
namespace {

// systemd's UNIT_NAME_MAX counts the terminating NUL.
constexpr size_t kMaxNameLength = 255;

// Compared exactly, so "gitea.Service" has an unknown type.
constexpr std::array<std::string_view, 11> kUnitTypes = {
    "service", "socket", "target", "device", "mount", "automount",
    "swap",    "timer",  "path",   "slice",  "scope"};

// Explicit ranges keep the result independent of the locale. Bytes above 127 are refused, and with
// them any non-ASCII letter.
bool validChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
         c == '-' || c == '_' || c == '.' || c == '\\' || c == '@';
}

// The checks both kinds of name share; the error names what was refused.
base::Status validateCommon(std::string_view kind, std::string_view name) {
  auto refuse = [&](std::string_view why) {
    return base::Failf("invalid {} name {}: {}", kind, base::Quote(name), why);
  };
  if (name.empty()) return refuse("empty");
  // "/" would fail the alphabet check too, but testing it first gives the clearer message. ".."
  // has to be tested here, since a single "." is allowed.
  if (name.find('/') != std::string_view::npos || name.find("..") != std::string_view::npos) {
    return refuse(R"(must not contain "/" or "..")");
  }
  if (name.size() > kMaxNameLength) return refuse("longer than 255 bytes");
  for (char c : name) {
    if (!validChar(c)) return refuse(fmt::format("invalid character {}", base::Quote({&c, 1})));
  }
  if (name.front() == '-' || name.front() == '.') return refuse(R"(must not begin with "-" or ".")");
  return base::Ok();
}

}  // namespace

base::Status ValidateUnitName(std::string_view name) {
  if (auto st = validateCommon("unit", name); !st) return st;
  auto refuse = [&](std::string_view why) {
    return base::Failf("invalid unit name {}: {}", base::Quote(name), why);
  };
  // The last dot starts the type, so "a.b.service" has the type "service" and the stem "a.b".
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return refuse("no unit type suffix");
  std::string_view type = name.substr(dot + 1);
  bool known = false;
  for (auto t : kUnitTypes) known = known || t == type;
  if (!known) return refuse(fmt::format("unknown unit type {}", base::Quote(type)));
  // "name.service", "name@.service" (a template) or "name@instance.service".
  std::string_view stem = name.substr(0, dot);
  if (stem.empty()) return refuse("empty prefix");
  if (stem.front() == '@') return refuse(R"(empty prefix before "@")");
  return base::Ok();
}

base::Status ValidateDropInName(std::string_view name) {
  return validateCommon("drop-in", name);
}

}  // namespace hovrel::service
