/*
 * Passes optional service-manager requests on to the back end held in Core's Deps, and picks the
 * unit text that fits the init system. Each wrapper asks for its capability with a cast, then
 * either returns the back end's own result or builds an error from what was asked and one of the
 * constants below. Nothing is kept between calls, so the wrappers need no set order among
 * themselves.
 */
#include "internal/core/capabilities.hpp"

#include "internal/core/core.hpp"

namespace hovrel::core {
namespace {

// These texts form the tail of the wrappers' errors, after the last colon. The tests compare whole
// messages, so a change of wording must be made there too.
constexpr std::string_view kNoIntrospection =
    "the active service backend does not support unit introspection";
constexpr std::string_view kNoDropIns =
    "the active service backend does not support drop-in overlays";
constexpr std::string_view kNoLinger =
    "the active service backend does not support session lingering";

// Asked at every call rather than remembered: the manager is the one thing
// that knows what it can do.
template <class Capability>
Capability* capability(const Core& c) {
  // A dynamic_cast of a null pointer gives null, so having no manager and having one that lacks
  // the capability take the same path in the callers. The result owns nothing: Deps' Units keeps
  // the object alive.
  return dynamic_cast<Capability*>(c.deps().Units.get());
}

}  // namespace

base::Result<std::string> readUnit(const Core& c, const std::string& unit, service::Scope scope) {
  if (auto* in = capability<service::UnitInspector>(c)) return in->ReadUnit(unit, scope);
  // The scope is not part of the message, so a user unit and a system unit of the same name give
  // the same text.
  return base::Failf("core: reading {}: {}", unit, kNoIntrospection);
}

base::Result<service::PropertyValue> serviceProperty(const Core& c, const base::Context& ctx,
                                                     const std::string& unit,
                                                     const std::string& property) {
  if (auto* in = capability<service::UnitInspector>(c)) {
    return in->ServiceProperty(ctx, unit, property);
  }
  return base::Failf("core: reading {} property {}: {}", unit, property, kNoIntrospection);
}

base::Result<service::Properties> serviceProperties(const Core& c, const base::Context& ctx,
                                                    const std::string& unit) {
  if (auto* in = capability<service::UnitInspector>(c)) return in->ServiceProperties(ctx, unit);
  return base::Failf("core: reading {} properties: {}", unit, kNoIntrospection);
}

base::Status deployDropIn(const Core& c, const std::string& unit, const std::string& dropIn,
                          std::string_view content, service::Scope scope) {
  if (auto* d = capability<service::DropInCapable>(c)) {
    return d->DeployDropIn(unit, dropIn, content, scope);
  }
  // The message names the drop-in before the unit, the reverse of the parameter order. Both are
  // strings, so swapping them compiles silently.
  return base::Failf("core: deploying drop-in {} for {}: {}", dropIn, unit, kNoDropIns);
}

base::Status removeDropIn(const Core& c, const std::string& unit, const std::string& dropIn,
                          service::Scope scope) {
  if (auto* d = capability<service::DropInCapable>(c)) return d->RemoveDropIn(unit, dropIn, scope);
  return base::Failf("core: removing drop-in {} for {}: {}", dropIn, unit, kNoDropIns);
}

base::Result<std::string> readDropIn(const Core& c, const std::string& unit,
                                     const std::string& dropIn, service::Scope scope) {
  if (auto* d = capability<service::DropInCapable>(c)) return d->ReadDropIn(unit, dropIn, scope);
  return base::Failf("core: reading drop-in {} for {}: {}", dropIn, unit, kNoDropIns);
}

base::Status enableLinger(const Core& c, const base::Context& ctx, const std::string& account) {
  if (auto* l = capability<service::LingerCapable>(c)) return l->EnableLinger(ctx, account);
  return base::Failf("core: enabling linger for {}: {}", account, kNoLinger);
}

base::Status resetFailedUnit(const Core& c, const base::Context& ctx, const std::string& unit) {
  if (auto* r = capability<service::ResetFailedCapable>(c)) return r->ResetFailedUnit(ctx, unit);
  // Only an absent capability counts as success here; a failure from a back end that has it is
  // returned by the line above.
  return base::Ok();
}

base::Result<std::string> renderGiteaUnit(const Core& c, const gitea::UnitParams& p) {
  // InitKind decides, not the type of the manager, so rendering works with no manager at all.
  if (c.deps().InitKind == service::Kind::OpenRC) return gitea::RenderOpenRCUnit(p);
  return gitea::RenderUnit(p);
}

base::Result<std::string> renderRunnerUnit(const Core& c, const runner::UnitParams& p) {
  if (c.deps().InitKind == service::Kind::OpenRC) return runner::RenderOpenRCUnit(p);
  return runner::RenderUnit(p);
}

}  // namespace hovrel::core
