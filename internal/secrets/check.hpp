#pragma once
// Which of the four secrets are not real yet: empty, or a placeholder copied
// from a how-to. The findings name the app.ini location, not this component.

#include <vector>

#include "internal/base/error.hpp"
#include "internal/secrets/secrets.hpp"

namespace hovrel::secrets {

// One finding per empty or placeholder secret, in canonical key order; empty
// when all four are fine.
std::vector<base::Error> Check(const Secrets& s);

}  // namespace hovrel::secrets
