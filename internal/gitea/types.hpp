#pragma once
#include "internal/ports/releases.hpp"

namespace hovrel::gitea {

using Version = ports::GiteaVersion;
using Asset = ports::GiteaAsset;

}  // namespace hovrel::gitea
