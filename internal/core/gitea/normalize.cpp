// Unit normalisation: the rendered unit as the base, the operator's extra
// lines in a drop-in, and systemd itself as the judge of equivalence.

#include "internal/core/gitea/normalize.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <set>
#include <variant>

#include "internal/base/gotext.hpp"
#include "internal/core/capabilities.hpp"
#include "internal/core/core.hpp"
#include "internal/core/gitea/inspect.hpp"
#include "internal/core/operation.hpp"
#include "internal/gitea/unit.hpp"

namespace hovrel::core {
namespace {

constexpr const char* kUnit = gitea::kUnitName;
constexpr service::Scope kSystem = service::Scope::System;
constexpr std::string_view kStage = "normalize unit";

// The properties of systemd's Service interface that describe the current
// run rather than the unit: they change while the service runs or restarts,
// without any edit. Matched by exact name, since a name that merely contains
// one of them is configuration and must be compared: MemoryMax beside
// MemoryCurrent, TasksMax beside TasksCurrent, SuccessExitStatus beside
// ExecMainStatus. The Effective*Max limits of newer systemd follow from
// configuration and are compared too. The Unit interface (active state, its
// timestamps, the invocation id) is not in the snapshot.
constexpr auto kRuntimeState = std::to_array<std::string_view>({
    // The processes of this run, and how the main one started and ended.
    "MainPID", "ControlPID", "ExecMainPID", "ExecMainCode", "ExecMainStatus", "ExecMainStartTimestamp",
    "ExecMainStartTimestampMonotonic", "ExecMainExitTimestamp", "ExecMainExitTimestampMonotonic",
    "ExecMainHandoffTimestamp", "ExecMainHandoffTimestampMonotonic", "WatchdogTimestamp",
    "WatchdogTimestampMonotonic",
    // Results, restarts, and what the service last reported through sd_notify.
    "Result", "ReloadResult", "CleanResult", "NRestarts", "RestartUSecNext", "StatusText", "StatusErrno",
    "StatusBusError", "StatusVarlinkError", "NFileDescriptorStore",
    // The ids this run got (a dynamic user's).
    "UID", "GID",
    // The live cgroup and its usage counters.
    "ControlGroup", "ControlGroupId", "EffectiveCPUs", "EffectiveMemoryNodes", "MemoryCurrent", "MemoryAvailable",
    "MemoryPeak", "MemorySwapCurrent", "MemorySwapPeak", "MemoryZSwapCurrent", "CPUUsageNSec", "TasksCurrent",
    "IOReadBytes", "IOReadOperations", "IOWriteBytes", "IOWriteOperations", "IPIngressBytes", "IPIngressPackets",
    "IPEgressBytes", "IPEgressPackets",
});

// The live unit and what replaces it.
struct unitPlan {
  std::string live;
  std::string rendered;
  std::string delta;
};

base::Result<unitPlan> planUnit(const Core& c, const GiteaInspection& insp) {
  auto live = readUnit(c, kUnit, kSystem);
  if (!live) return base::Failf("core: adopt: reading the unit: {}", live.error());
  auto facts = parseUnitFacts(*live);
  auto rendered = renderUnitFromFacts(c, facts, insp.ConfigPath);
  if (!rendered) {
    return base::Failf(
        "core: adopt: the live unit is missing values our template needs ({}) — normalize by hand "
        "or keep the unit as-is",
        rendered.error());
  }
  std::string delta = operatorDelta(*live, *rendered);
  return unitPlan{std::move(*live), std::move(*rendered), std::move(delta)};
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    out.emplace_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

std::vector<std::string> stringList(const service::PropertyValue* v) {
  std::vector<std::string> out;
  if (v == nullptr) return out;
  const auto* items = std::get_if<service::PropertyArray>(&v->v);
  if (items == nullptr) return out;
  for (const auto& item : *items) {
    if (const auto* s = std::get_if<std::string>(&item.v)) out.push_back(*s);
  }
  return out;
}

std::string bracketed(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  return out + "]";
}

const service::PropertyValue* lookup(const service::Properties& props, const std::string& name) {
  auto it = props.find(name);
  return it == props.end() ? nullptr : &it->second;
}

// Puts the old unit back and takes the drop-in away, under a context of its
// own: a cancelled run must not leave the swapped unit behind.
base::Status rollbackUnit(Op& op, const unitPlan& plan, bool keepDropIn, base::Error cause) {
  const Core& c = *op.core();
  if (auto st = c.deps().Units->DeployUnit(kUnit, plan.live, kSystem); !st) {
    return base::Fail(base::Errorf("core: adopt: ROLLBACK FAILED restoring the unit ({}) after: {}",
                                   st.error().Message(), cause));
  }
  // A drop-in that was there before this run is the operator's, not ours.
  if (!keepDropIn) {
    if (auto st = removeDropIn(c, kUnit, std::string(kOperatorDropIn), kSystem); !st) {
      op.Warn("rollback: removing the drop-in: " + st.error().Message());
    }
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kUndoTimeout);
  if (auto st = c.deps().Units->DaemonReload(ctx, kSystem); !st) {
    op.Warn("rollback: daemon-reload: " + st.error().Message());
  }
  cancel();
  op.Log("rolled back — the unit is byte-identical to before");
  return base::Fail(std::move(cause));
}

base::Status swapAndProve(Op& op, const unitPlan& plan, bool keepDropIn) {
  const Core& c = *op.core();
  auto before = serviceProperties(c, op.Ctx(), kUnit);
  if (!before) return base::Failf("core: adopt: snapshotting unit properties: {}", before.error());
  if (auto st = c.deps().Units->DeployUnit(kUnit, plan.rendered, kSystem); !st) {
    return base::Failf("core: adopt: deploying the base unit: {}", st.error());
  }
  auto fail = [&](base::Error cause) { return rollbackUnit(op, plan, keepDropIn, std::move(cause)); };
  if (!plan.delta.empty() && !keepDropIn) {
    if (auto st = deployDropIn(c, kUnit, std::string(kOperatorDropIn), plan.delta, kSystem); !st) {
      return fail(base::Errorf("core: adopt: writing the drop-in: {}", st.error()));
    }
  }
  if (auto st = c.deps().Units->DaemonReload(op.Ctx(), kSystem); !st) {
    return fail(base::Errorf("core: adopt: daemon-reload: {}", st.error()));
  }
  auto after = serviceProperties(c, op.Ctx(), kUnit);
  if (!after) return fail(base::Errorf("core: adopt: re-reading unit properties: {}", after.error()));
  if (auto diffs = unexpectedPropertyDiff(*before, *after); !diffs.empty()) {
    std::string joined;
    for (size_t i = 0; i < diffs.size(); ++i) joined += (i > 0 ? "; " : "") + diffs[i];
    return fail(base::Errorf(
        "core: adopt: the normalized unit is NOT property-equivalent — unexpected difference(s): {}",
        joined));
  }
  op.Log(
      "unit normalized: base is hovrel's template (future upgrades re-render it safely), your "
      "directives live in the drop-in; PROVEN property-equivalent — no restart needed");
  return base::Ok();
}

base::Status normalizeBody(Op& op, const GiteaInspection& insp, bool apply) {
  if (!insp.UnitPresent) {
    op.Warn("unit: no gitea.service on this host — nothing to normalize");
    return base::Ok();
  }
  if (insp.UnitOurs) {
    op.Log("ok: the unit is already hovrel's template — nothing to normalize");
    return base::Ok();
  }
  const Core& c = *op.core();
  auto plan = planUnit(c, insp);
  if (!plan) return plan.error();
  bool keepDropIn = false;
  if (auto st = checkOperatorDropIn(c, plan->delta, keepDropIn); !st) return st;
  if (!plan->delta.empty()) {
    op.Log(fmt::format(
        "operator directives moving to {}.d/{}.conf (hovrel never touches that file):\n{}", kUnit,
        kOperatorDropIn, indent(plan->delta)));
  } else {
    op.Log("the hand-written unit carries nothing our template lacks — the base swap alone suffices");
  }
  if (!apply) {
    op.Log(
        "would: swap the unit base to hovrel's template (live paths) + write the drop-in, then "
        "PROVE effective-property equivalence via systemd — auto-rollback on any unexpected "
        "difference");
    return base::Ok();
  }
  return swapAndProve(op, *plan, keepDropIn);
}

}  // namespace

std::string operatorDelta(std::string_view live, std::string_view rendered) {
  std::set<std::string> known;
  for (const auto& line : lines(rendered)) known.insert(base::TrimSpace(line));

  std::string out, section, written;
  bool moved = false;
  for (const auto& raw : lines(live)) {
    std::string line = base::TrimSpace(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      section = line;
      continue;
    }
    // systemd reads [Install] only when enabling; the rendering's own wins.
    if (section == "[Install]") continue;
    if (known.contains(line)) continue;
    if (section != written) {
      out += section + "\n";
      written = section;
    }
    out += line + "\n";
    moved = true;
  }
  if (!moved) return "";
  return std::string(kOperatorDropInHeader) + out;
}

bool volatileProp(std::string_view name) {
  return std::find(kRuntimeState.begin(), kRuntimeState.end(), name) != kRuntimeState.end();
}

std::string comparableProp(std::string_view name, const service::PropertyValue* value) {
  if (value == nullptr) return "<nil>";
  if (name.starts_with("Exec")) {
    if (const auto* items = std::get_if<service::PropertyArray>(&value->v)) {
      // Only the command itself: the run-time fields (timestamps, pid, exit
      // status) of each record change with every start.
      std::string out;
      bool first = true;
      for (const auto& item : *items) {
        const auto* rec = std::get_if<service::PropertyStruct>(&item.v);
        if (rec == nullptr || rec->fields.size() < 2) continue;
        if (!first) out += " && ";
        first = false;
        out += service::Format(rec->fields[0]) + " " + service::Format(rec->fields[1]);
      }
      return out;
    }
  }
  return service::Format(*value);
}

std::vector<std::string> unexpectedPropertyDiff(const service::Properties& before,
                                                const service::Properties& after) {
  std::set<std::string> names;
  for (const auto& [name, v] : before) names.insert(name);
  for (const auto& [name, v] : after) names.insert(name);

  std::vector<std::string> out;
  for (const auto& name : names) {
    if (volatileProp(name)) continue;
    const auto* b = lookup(before, name);
    const auto* a = lookup(after, name);
    if (name == "Environment") {
      // The rendering may add variables; it must not drop any the service had.
      auto was = stringList(b), now = stringList(a);
      std::vector<std::string> lost;
      for (const auto& e : was) {
        if (std::find(now.begin(), now.end(), e) == now.end()) lost.push_back(e);
      }
      if (!lost.empty()) out.push_back("Environment lost " + bracketed(lost));
      continue;
    }
    // The rendering grants the bind capability on purpose.
    if (name == "AmbientCapabilities" || name == "CapabilityBoundingSet") continue;
    auto bt = comparableProp(name, b), at = comparableProp(name, a);
    if (bt != at) out.push_back(fmt::format("{}: {} → {}", name, base::Quote(bt), base::Quote(at)));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string indent(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t nl = text.find('\n', pos);
    out += "    ";
    out += text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl == std::string_view::npos) break;
    out += '\n';
    pos = nl + 1;
  }
  return out;
}

base::Status checkOperatorDropIn(const Core& c, std::string_view delta, bool& keep) {
  keep = false;
  auto existing = readDropIn(c, kUnit, std::string(kOperatorDropIn), kSystem);
  if (!existing) {
    if (existing.error().IsNotFound()) return base::Ok();
    return base::Failf("core: adopt: reading {}.d/{}.conf: {}", kUnit, kOperatorDropIn,
                       existing.error());
  }
  // Replacing it would lose directives the operator wrote there, and the
  // rollback would then delete them too.
  if (!delta.empty() && *existing != delta) {
    return base::Failf(
        "core: adopt: {}.d/{}.conf already exists with other directives — fold them into {} or "
        "remove that file, then re-run",
        kUnit, kOperatorDropIn, kUnit);
  }
  keep = true;
  return base::Ok();
}

base::Status precheckOperatorDropIn(const Core& c, const GiteaInspection& insp) {
  if (!insp.UnitPresent || insp.UnitOurs) return base::Ok();
  auto plan = planUnit(c, insp);
  if (!plan) return base::Ok();
  bool keep = false;
  return checkOperatorDropIn(c, plan->delta, keep);
}

base::Status normalizeUnit(Op& op, const GiteaInspection& insp, bool apply) {
  auto start = std::chrono::steady_clock::now();
  auto st = op.Stage(kStage, [&] { return normalizeBody(op, insp, apply); });
  // This stage closes on a failure too, before the operation's Failed: what
  // it rolled back is reported within it.
  if (!st) op.Send(StageDone{std::string(kStage), std::chrono::steady_clock::now() - start});
  return st;
}

}  // namespace hovrel::core
