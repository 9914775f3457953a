#pragma once
#include "internal/ports/ports.hpp"

namespace hovrel::schemafetch {

// The schema fetcher's view of the release host; the release client implements it.
using ReleaseSource = ports::SourceReleaseSource;

}  // namespace hovrel::schemafetch
