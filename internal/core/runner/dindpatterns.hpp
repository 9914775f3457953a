#pragma once
// The container name, env file and data volume in the docker-run line of a
// Docker-in-Docker runner unit; read with firstMatch.

#include <re2/re2.h>

#include "internal/core/pattern.hpp"

namespace hovrel::core {

const RE2& dindNameRe();
const RE2& dindEnvFileRe();
const RE2& dindDataVolumeRe();

}  // namespace hovrel::core
