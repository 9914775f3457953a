#pragma once
// A bound on how deeply a JSON text nests, checked before it is parsed.
// Parsed trees are copied, compared and destroyed recursively; a few
// megabytes of "[" from a peer or a hand-edited file would otherwise take the
// whole stack of a root process with them.

#include <cstddef>
#include <string_view>

#include "internal/base/error.hpp"

namespace hovrel::base {

// Far beyond anything Gitea, its runner or hovrel itself ever write.
inline constexpr std::size_t kMaxJSONDepth = 512;

// Fails with "JSON nested deeper than <max> levels" when an array or object
// of the first value in text sits more than max levels deep. Only brackets
// outside strings count; the text is not otherwise checked.
Status CheckJSONDepth(std::string_view text, std::size_t max = kMaxJSONDepth);

}  // namespace hovrel::base
