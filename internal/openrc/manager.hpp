#pragma once
// The service-manager port on OpenRC hosts: OpenRC's own commands
// ("rc-service", "rc-update") and init scripts in /etc/init.d. None of the
// optional capabilities exist here. Every error begins "openrc: "; errors of
// failed commands end with the command's trimmed output.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/process.hpp"
#include "internal/service/service.hpp"

namespace hovrel::openrc {

inline constexpr std::string_view kInitDir = "/etc/init.d";

class Manager final : public service::Manager {
 public:
  // run hands back the combined output and how the command ended (exit code
  // or signal), even when it failed.
  Manager(std::filesystem::path initDir, base::CommandRunner run)
      : initDir_(std::move(initDir)), run_(std::move(run)) {}

  // Does nothing: OpenRC reads init scripts when it runs them.
  base::Status DaemonReload(const base::Context& ctx, service::Scope scope) override;
  // Scopes are ignored: every script goes to the init directory, mode 0755.
  base::Status DeployUnit(const std::string& name, std::string_view content,
                          service::Scope scope) override;
  base::Status Enable(const base::Context& ctx, const std::string& unit) override;
  base::Result<bool> IsActive(const base::Context& ctx, const std::string& unit) override;
  base::Result<bool> IsEnabled(const base::Context& ctx, const std::string& unit) override;
  base::Status RemoveUnit(const std::string& name, service::Scope scope) override;
  base::Status Restart(const base::Context& ctx, const std::string& unit) override;
  base::Status Start(const base::Context& ctx, const std::string& unit) override;
  base::Status Stop(const base::Context& ctx, const std::string& unit) override;

 private:
  base::Status rcService(const base::Context& ctx, std::string_view verb, const std::string& unit);
  std::filesystem::path unitPath(const std::string& name) const { return initDir_ / name; }

  std::filesystem::path initDir_;
  base::CommandRunner run_;
};

// The production back end; both arguments have their production defaults.
std::shared_ptr<Manager> NewManager(std::filesystem::path initDir = kInitDir,
                                    base::CommandRunner run = base::CombinedOutputRun);

// Whether `rc-update show` output lists unit: a line whose text before the
// first "|", trimmed, is exactly the name. Lines of any length are read.
bool parseRCUpdateShow(std::string_view output, std::string_view unit);

}  // namespace hovrel::openrc
