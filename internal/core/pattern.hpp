#pragma once
// How the core's patterns are built and read: each is compiled once and kept
// for the life of the process, and read for its first capture group.

#include <optional>
#include <string>
#include <string_view>

#include <re2/re2.h>

namespace hovrel::core {

// Compiles pattern; the result is never destroyed. Callers keep it in a
// function-local static.
const RE2& compiledPattern(const char* pattern);

// Capture group 1 of the first match, if any.
std::optional<std::string> firstMatch(const RE2& re, std::string_view text);

}  // namespace hovrel::core
