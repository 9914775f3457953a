#pragma once
// The systemd back end of the service-manager port: jobs, enablement, state
// queries and properties over systemd's D-Bus manager interface, unit files
// and drop-ins written straight into the unit directory. It holds no
// connection: each D-Bus operation opens its own and closes it on every exit,
// so building one on a host without systemd costs nothing.
//
// Nothing here reloads systemd after a file operation; callers follow
// DeployUnit, RemoveUnit, DeployDropIn, RemoveDropIn and Enable with
// DaemonReload where they need it.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/process.hpp"
#include "internal/service/service.hpp"
#include "internal/systemd/bus.hpp"

namespace hovrel::systemd {

// The connection for one request, by scope (Scope::User: the user bus).
using BusOpener = std::function<base::Result<BusPtr>(service::Scope scope)>;

// The user configuration directory joined with "systemd/user":
// $XDG_CONFIG_HOME when set (it must be absolute), else $HOME/.config. Empty
// when neither gives an answer.
std::string DefaultUserUnitDir();

struct ManagerOptions {
  std::string systemUnitDir = "/etc/systemd/system";
  std::string userUnitDir = DefaultUserUnitDir();
  // Runs loginctl; its output goes into the error when it fails.
  base::CommandRunner runCommand = base::CombinedOutputRun;
  BusOpener openBus = OpenBus;
};

class DbusManager final : public service::Manager,
                          public service::DropInCapable,
                          public service::LingerCapable,
                          public service::ResetFailedCapable,
                          public service::UnitInspector {
 public:
  explicit DbusManager(ManagerOptions opts);

  // service::Manager
  base::Status DaemonReload(const base::Context& ctx, service::Scope scope) override;
  base::Status DeployUnit(const std::string& name, std::string_view content,
                          service::Scope scope) override;
  base::Status Enable(const base::Context& ctx, const std::string& unit) override;
  base::Result<bool> IsActive(const base::Context& ctx, const std::string& unit) override;
  base::Result<bool> IsEnabled(const base::Context& ctx, const std::string& unit) override;
  base::Status RemoveUnit(const std::string& name, service::Scope scope) override;
  base::Status Restart(const base::Context& ctx, const std::string& unit) override;
  base::Status Start(const base::Context& ctx, const std::string& unit) override;
  base::Status Stop(const base::Context& ctx, const std::string& unit) override;

  // service::DropInCapable
  base::Status DeployDropIn(const std::string& unit, const std::string& dropIn,
                            std::string_view content, service::Scope scope) override;
  base::Status RemoveDropIn(const std::string& unit, const std::string& dropIn,
                            service::Scope scope) override;
  base::Result<std::string> ReadDropIn(const std::string& unit, const std::string& dropIn,
                                       service::Scope scope) override;

  // service::LingerCapable
  base::Status EnableLinger(const base::Context& ctx, const std::string& user) override;

  // service::ResetFailedCapable
  base::Status ResetFailedUnit(const base::Context& ctx, const std::string& unit) override;

  // service::UnitInspector
  base::Result<std::string> ReadUnit(const std::string& name, service::Scope scope) override;
  base::Result<service::Properties> ServiceProperties(const base::Context& ctx,
                                                      const std::string& unit) override;
  base::Result<service::PropertyValue> ServiceProperty(const base::Context& ctx,
                                                       const std::string& unit,
                                                       const std::string& property) override;

 private:
  base::Result<std::string> unitDir(service::Scope scope) const;
  base::Result<BusPtr> connect(service::Scope scope) const;
  base::Status runJob(const base::Context& ctx, const char* verb, const char* method,
                      const std::string& unit);

  ManagerOptions opts_;
};

// The back end with production defaults ("/etc/systemd/system", the user's
// unit directory, real commands, the real buses); nothing is connected yet.
std::unique_ptr<DbusManager> NewManager(ManagerOptions opts = {});

}  // namespace hovrel::systemd
