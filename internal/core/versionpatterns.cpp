#include "internal/core/tables.hpp"

namespace hovrel::core {

namespace {
const RE2& compiled(const char* pattern) {
  // Leaked on purpose: the patterns live for the whole process and may be
  // used by workers still running while statics are destroyed.
  return *new RE2(pattern);
}
}  // namespace

const RE2& giteaVersionRe() {
  static const RE2& re = compiled(R"((?i)gitea version v?(\d+\.\d+\.\d+))");
  return re;
}

const RE2& runnerVersionRe() {
  static const RE2& re =
      compiled(R"((?i)(?:act[_-]?runner|gitea[-_ ]?runner|runner) version v?(\d+\.\d+\.\d+))");
  return re;
}

const RE2& dindNameRe() {
  static const RE2& re = compiled(R"(--name\s+(\S+))");
  return re;
}

const RE2& dindEnvFileRe() {
  static const RE2& re = compiled(R"(--env-file\s+(\S+))");
  return re;
}

const RE2& dindDataVolumeRe() {
  static const RE2& re = compiled(R"(-v\s+(\S+):/data)");
  return re;
}

std::optional<std::string> firstMatch(const RE2& re, std::string_view text) {
  std::string group;
  if (!RE2::PartialMatch(text, re, &group)) return std::nullopt;
  return group;
}

}  // namespace hovrel::core
