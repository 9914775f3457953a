#pragma once
// Which Linux distribution the host runs, from its os-release file, and
// installing distribution packages with that distribution's own tools.
// Installing, adding repositories and querying packages work only on the six
// distributions known by their exact os-release ID; ID_LIKE only tells the
// family of another host. Never logs: every failure is an error value
// beginning "pkgmgr: ".

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/process.hpp"

namespace hovrel::pkgmgr {

enum class Distro : int {
  Unknown = 0,
  Debian = 1,
  Ubuntu = 2,
  Rocky = 3,
  AlmaLinux = 4,
  OpenSUSELeap = 5,
  Alpine = 6,
};

enum class Family : int {
  Unknown = 0,
  Debian = 1,
  RHEL = 2,
  SUSE = 3,
  Alpine = 4,
};

// "debian", "ubuntu", "rocky", "almalinux", "opensuse-leap", "alpine";
// "unknown" for anything else.
std::string_view String(Distro d);
// "debian-family", "rhel-family", "suse-family", "alpine-family";
// "unknown-family" for anything else.
std::string_view String(Family f);
Family FamilyOf(Distro d);

// A distribution outside the six, or a family without the operation asked
// for. Callers test for it with Error::Is.
inline constexpr base::Sentinel ErrUnsupportedDistro{
    "pkgmgr: unsupported distro (supported: debian, ubuntu, rocky, almalinux, opensuse-leap, "
    "alpine)"};

class Manager {
 public:
  virtual ~Manager() = default;
  // Adds a repository file on the RHEL and SUSE families only.
  virtual base::Status AddYumRepo(const base::Context& ctx, const std::string& url) = 0;
  // Unknown without error for an ID outside the six; an error only when
  // os-release cannot be read.
  virtual base::Result<Distro> Detect() = 0;
  virtual base::Result<Family> DetectFamily() = 0;
  // VERSION_ID unquoted, empty when there is none.
  virtual base::Result<std::string> DistroVersionID() = 0;
  // Refreshes the package index where the family needs it, then installs all
  // packages non-interactively. Success means they are installed.
  virtual base::Status Install(const base::Context& ctx,
                               const std::vector<std::string>& packages) = 0;
  // A failing query means "not installed", not an error.
  virtual base::Result<bool> IsInstalled(const std::string& pkg) = 0;
};

// How the manager runs the package tools: output.out is standard output
// alone; status is the failure already worded for the caller.
using RunFunc = std::function<base::RunResult(const base::Context& ctx, const std::string& name,
                                              const std::vector<std::string>& args,
                                              const std::vector<std::string>& extraEnv)>;

// The production runner: the command from PATH, killed when ctx ends,
// extraEnv appended to (and overriding) the inherited environment. Fails with
// "pkgmgr: <cmd> <args>: <cause>\nstderr: <trimmed stderr>", the stderr part
// only when stderr holds more than white space; stdout comes back either way.
base::RunResult RunProcess(const base::Context& ctx, const std::string& name,
                           const std::vector<std::string>& args,
                           const std::vector<std::string>& extraEnv);

inline constexpr std::string_view kOSReleasePath = "/etc/os-release";

// The manager reading osReleasePath afresh at every call and running the
// tools through run.
std::shared_ptr<Manager> NewHostManager(std::string osReleasePath, RunFunc run);
// NewHostManager(kOSReleasePath, RunProcess).
std::shared_ptr<Manager> New();

}  // namespace hovrel::pkgmgr
