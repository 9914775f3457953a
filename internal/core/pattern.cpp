#include "internal/core/pattern.hpp"

namespace hovrel::core {

const RE2& compiledPattern(const char* pattern) {
  // Leaked on purpose: the patterns live for the whole process and may be
  // used by workers still running while statics are destroyed.
  return *new RE2(pattern);
}

std::optional<std::string> firstMatch(const RE2& re, std::string_view text) {
  std::string group;
  if (!RE2::PartialMatch(text, re, &group)) return std::nullopt;
  return group;
}

}  // namespace hovrel::core
