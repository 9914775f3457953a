/*
 * Each accessor looks up its pattern on the first call only; the capture leaves out a leading v or
 * suffix.
 */
#include "internal/core/versionpatterns.hpp"

namespace hovrel::core {

const RE2& giteaVersionRe() {
  static const RE2& re = compiledPattern(R"((?i)gitea version v?(\d+\.\d+\.\d+))");
  return re;
}

const RE2& runnerVersionRe() {
  static const RE2& re =
      compiledPattern(R"((?i)(?:act[_-]?runner|gitea[-_ ]?runner|runner) version v?(\d+\.\d+\.\d+))");
  return re;
}

}  // namespace hovrel::core
