/*
 * Looks up dry-run only when the caller gives a non-empty orDryRun, so doctor, which declares no
 * such flag, is gated on --yes alone.
 */
#include "internal/cli/confirm.hpp"

#include <fmt/format.h>

namespace hovrel::cli {

base::Status RequireYes(const Invocation& in, std::string_view effect, std::string_view orDryRun) {
  if (in.flags.Bool("yes")) return base::Ok();
  const bool previews = !orDryRun.empty();
  if (previews && in.flags.Bool("dry-run")) return base::Ok();
  return base::Failf("{} {}; pass --yes{}", in.tree.CommandPath(in.cmd), effect,
                     previews ? orDryRun : " to proceed");
}

}  // namespace hovrel::cli
