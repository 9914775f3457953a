#pragma once
// Patterns and labels shared by several operation families; built once,
// read-only afterwards.

#include <optional>
#include <string>
#include <string_view>

#include <re2/re2.h>

namespace hovrel::core {

// X.Y.Z of a Gitea "--version" output.
const RE2& giteaVersionRe();
// X.Y.Z of a runner "--version" output.
const RE2& runnerVersionRe();
// Container name, env file and data volume in a Docker-in-Docker runner unit's docker-run line.
const RE2& dindNameRe();
const RE2& dindEnvFileRe();
const RE2& dindDataVolumeRe();

// Capture group 1 of the first match, if any.
std::optional<std::string> firstMatch(const RE2& re, std::string_view text);

}  // namespace hovrel::core
