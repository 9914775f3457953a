#pragma once
// Swapping a hand-written gitea.service for this system's own rendering
// without changing how Gitea runs: what the rendering lacks moves into an
// operator-owned drop-in, and systemd's effective properties before and
// after the swap must agree, else the old unit comes back byte for byte.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/service/service.hpp"

namespace hovrel::core {

class Core;
class Op;
struct GiteaInspection;

// The drop-in that holds the operator's own directives; never edited by this
// system once written.
inline constexpr std::string_view kOperatorDropIn = "50-operator";

inline constexpr std::string_view kOperatorDropInHeader =
    "# Operator-owned drop-in, split out of the hand-written gitea.service\n"
    "# by `hovrel gitea adopt --unit`. hovrel never modifies this\n"
    "# file; remove it (and daemon-reload) to shed these directives.\n";

// The lines of the live unit that the rendering does not carry, under their
// section headers, behind the drop-in header; empty when none.
std::string operatorDelta(std::string_view live, std::string_view rendered);

// Properties that describe the service's current run, not its unit, and
// change while it runs; never compared. Exact names only.
bool volatileProp(std::string_view name);

// The differences between two property snapshots that the swap must not
// cause, sorted; empty when the unit is equivalent.
std::vector<std::string> unexpectedPropertyDiff(const service::Properties& before,
                                                const service::Properties& after);

// A property value as the comparison sees it; null is a missing property.
std::string comparableProp(std::string_view name, const service::PropertyValue* value);

// Every line of text behind four blanks, trailing line feeds dropped.
std::string indent(std::string_view text);

// Checks an existing operator drop-in against the delta this run would
// write: one that says something else is refused before anything changes.
// Sets keep when an existing drop-in stays as it is.
base::Status checkOperatorDropIn(const Core& c, std::string_view delta, bool& keep);

// The "normalize unit" stage of adopt; the stage is closed on every way out.
base::Status normalizeUnit(Op& op, const GiteaInspection& insp, bool apply);

// The drop-in check of normalizeUnit on its own, for adopt to refuse before
// its first change. A unit it cannot read or render passes here: the stage
// reports that itself.
base::Status precheckOperatorDropIn(const Core& c, const GiteaInspection& insp);

}  // namespace hovrel::core
