#pragma once
// Fresh secrets come from Gitea's own executable ("gitea generate secret
// KEY"), so their format is always the one the installed Gitea expects.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/process.hpp"
#include "internal/secrets/secrets.hpp"

namespace hovrel::secrets {

class Generator {
 public:
  virtual ~Generator() = default;
  // All four values or an error, never a partial record.
  virtual base::Result<Secrets> Generate(const base::Context& ctx) = 0;
};

// Who runs Gitea's executable, asked at each Generate: none runs it as this
// process (root), which only an executable no other account can change may
// be; a credential runs it as that account; an error refuses to run it.
using RunAsFunc = std::function<base::Result<std::optional<base::Credential>>()>;

// A Generator running the Gitea executable at binary ("/usr/local/bin/gitea")
// as runAs says.
std::unique_ptr<Generator> New(std::string binary, RunAsFunc runAs);

}  // namespace hovrel::secrets
