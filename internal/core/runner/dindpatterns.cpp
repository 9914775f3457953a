/*
 * Each accessor obtains its pattern from compiledPattern on the first call and keeps that
 * reference; capture group 1 holds the wanted value.
 */
#include "internal/core/runner/dindpatterns.hpp"

namespace hovrel::core {

const RE2& dindNameRe() {
  static const RE2& re = compiledPattern(R"(--name\s+(\S+))");
  return re;
}

const RE2& dindEnvFileRe() {
  static const RE2& re = compiledPattern(R"(--env-file\s+(\S+))");
  return re;
}

const RE2& dindDataVolumeRe() {
  static const RE2& re = compiledPattern(R"(-v\s+(\S+):/data)");
  return re;
}

}  // namespace hovrel::core
