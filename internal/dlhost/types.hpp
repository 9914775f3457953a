#pragma once
#include "internal/ports/releases.hpp"

namespace hovrel::dlhost {

using Version = ports::SelfUpdateVersion;
using Asset = ports::SelfUpdateAsset;

}  // namespace hovrel::dlhost
