#pragma once
// Fresh secrets come from Gitea's own executable ("gitea generate secret
// KEY"), so their format is always the one the installed Gitea expects.

#include <memory>
#include <string>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/secrets/secrets.hpp"

namespace hovrel::secrets {

class Generator {
 public:
  virtual ~Generator() = default;
  // All four values or an error, never a partial record.
  virtual base::Result<Secrets> Generate(const base::Context& ctx) = 0;
};

// A Generator running the Gitea executable at binary ("/usr/local/bin/gitea").
std::unique_ptr<Generator> New(std::string binary);

}  // namespace hovrel::secrets
