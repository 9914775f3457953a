#pragma once
#include "internal/ports/releases.hpp"

namespace hovrel::runner {

using Version = ports::RunnerVersion;
using Asset = ports::RunnerAsset;

}  // namespace hovrel::runner
