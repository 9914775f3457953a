#pragma once
// Adoption of a runner set up by hand, by another tool or under the legacy
// act_runner.service name: everything is read from the live unit, at most the
// mode of ".runner" and (when asked) the unit's content change, and the
// registration is never touched: its token is usually single-use.

#include <functional>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/core/runner/options.hpp"

namespace hovrel::core {

class Core;
class Op;

// One step of the plan: its text, and the change it makes (empty when the
// step needs none).
struct runnerAdoptStep {
  std::string what;
  std::function<base::Status()> apply;
};

// The ".runner" mode step, then the unit step; the unit is rendered here, so
// a dry run already shows a unit that cannot be rendered.
std::vector<runnerAdoptStep> planAdoptRunner(const Core& c, const base::Context& ctx,
                                             const RunnerInspection& insp, bool rewriteUnit);
runnerAdoptStep planAdoptRunnerFileMode(const RunnerInspection& insp);
runnerAdoptStep planAdoptRunnerUnit(const Core& c, const base::Context& ctx,
                                    const RunnerInspection& insp, bool rewriteUnit);

// Stage "verify": the registration's uuid is still the one inspected.
base::Status verifyAdoptRunner(Op& op, const RunnerInspection& insp);

}  // namespace hovrel::core
