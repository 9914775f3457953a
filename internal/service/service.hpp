#pragma once
// The service-manager port: every start, stop, enable, inspection and unit
// write goes through it. systemd implements it with all three optional
// capabilities, OpenRC with none; callers ask for a capability with
// dynamic_cast at the moment they need it.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace hovrel::service {

enum class Kind : int { Unknown = 0, Systemd = 1, OpenRC = 2 };
std::string_view KindString(Kind k);

enum class Scope : int { System = 0, User = 1 };

class Manager {
 public:
  virtual ~Manager() = default;
  virtual base::Status DaemonReload(const base::Context& ctx, Scope scope) = 0;
  virtual base::Status DeployUnit(const std::string& name, std::string_view content, Scope scope) = 0;
  virtual base::Status Enable(const base::Context& ctx, const std::string& unit) = 0;
  virtual base::Result<bool> IsActive(const base::Context& ctx, const std::string& unit) = 0;
  virtual base::Result<bool> IsEnabled(const base::Context& ctx, const std::string& unit) = 0;
  virtual base::Status RemoveUnit(const std::string& name, Scope scope) = 0;
  virtual base::Status Restart(const base::Context& ctx, const std::string& unit) = 0;
  virtual base::Status Start(const base::Context& ctx, const std::string& unit) = 0;
  virtual base::Status Stop(const base::Context& ctx, const std::string& unit) = 0;
};

class DropInCapable {
 public:
  virtual ~DropInCapable() = default;
  virtual base::Status DeployDropIn(const std::string& unit, const std::string& dropIn,
                                    std::string_view content, Scope scope) = 0;
  virtual base::Status RemoveDropIn(const std::string& unit, const std::string& dropIn,
                                    Scope scope) = 0;
};

class LingerCapable {
 public:
  virtual ~LingerCapable() = default;
  virtual base::Status EnableLinger(const base::Context& ctx, const std::string& user) = 0;
};

// A D-Bus value as the bus delivered it, compared and printed without knowing
// its type in advance.
struct PropertyValue;
using PropertyArray = std::vector<PropertyValue>;
struct PropertyValue {
  std::variant<std::string, bool, int64_t, uint64_t, double, PropertyArray> v;
  bool operator==(const PropertyValue&) const = default;
};
using Properties = std::map<std::string, PropertyValue>;

class UnitInspector {
 public:
  virtual ~UnitInspector() = default;
  virtual base::Result<std::string> ReadUnit(const std::string& name, Scope scope) = 0;
  virtual base::Result<Properties> ServiceProperties(const base::Context& ctx,
                                                     const std::string& unit) = 0;
  virtual base::Result<PropertyValue> ServiceProperty(const base::Context& ctx,
                                                      const std::string& unit,
                                                      const std::string& property) = 0;
};

}  // namespace hovrel::service
