#pragma once
// The service-manager port: every start, stop, enable, inspection and unit
// write goes through it. systemd implements it with all four optional
// capabilities, OpenRC with none; callers ask for a capability with
// dynamic_cast at the moment they need it.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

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
  // The drop-in's text; an absent drop-in gives an error IsNotFound() recognises.
  virtual base::Result<std::string> ReadDropIn(const std::string& unit, const std::string& dropIn,
                                               Scope scope) = 0;
};

class LingerCapable {
 public:
  virtual ~LingerCapable() = default;
  virtual base::Status EnableLinger(const base::Context& ctx, const std::string& user) = 0;
};

// Clears a unit's "failed" state and its start counter, as `systemctl
// reset-failed` does. A service that crash-looped past its start limit
// refuses further starts until then.
class ResetFailedCapable {
 public:
  virtual ~ResetFailedCapable() = default;
  virtual base::Status ResetFailedUnit(const base::Context& ctx, const std::string& unit) = 0;
};

// A D-Bus value as the bus delivered it, compared and printed without knowing
// its type in advance. Integers keep their D-Bus width (a "u" is uint32_t, a
// "t" uint64_t), so a value only equals one of the same type; object paths and
// signatures arrive as strings, variants as the value they carry, and a
// dictionary entry as a structure of its key and value.
struct PropertyValue;
using PropertyArray = std::vector<PropertyValue>;
struct PropertyStruct {
  std::vector<PropertyValue> fields;
  bool operator==(const PropertyStruct& o) const;
};
struct PropertyValue {
  std::variant<std::string, bool, uint8_t, int16_t, uint16_t, int32_t, uint32_t, int64_t,
               uint64_t, double, PropertyArray, PropertyStruct>
      v;
  bool operator==(const PropertyValue&) const = default;
};
inline bool PropertyStruct::operator==(const PropertyStruct& o) const { return fields == o.fields; }
using Properties = std::map<std::string, PropertyValue>;

namespace detail {
// A double as Go's %v prints it: the shortest digits that read back the same,
// in exponent form below 1e-4 and from 1e6 up ("1e+06"), "NaN", "+Inf".
inline std::string formatGoFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  *sci.ptr = '\0';
  std::string_view text(buf, static_cast<size_t>(sci.ptr - buf));
  int exp = std::atoi(text.data() + text.find('e') + 1);
  if (v != 0 && (exp < -4 || exp >= 6)) return std::string(text);
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}
}  // namespace detail

// The value as Go's %v prints the decoded bus value: scalars plainly,
// arrays and structures as "[a b c]".
inline std::string Format(const PropertyValue& p) {
  auto list = [](const std::vector<PropertyValue>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ' ';
      out += Format(items[i]);
    }
    return out + "]";
  };
  return std::visit(
      [&](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) return x;
        else if constexpr (std::is_same_v<T, bool>) return x ? "true" : "false";
        else if constexpr (std::is_same_v<T, PropertyArray>) return list(x);
        else if constexpr (std::is_same_v<T, PropertyStruct>) return list(x.fields);
        else if constexpr (std::is_same_v<T, double>) return detail::formatGoFloat(x);
        else return fmt::format("{}", x);
      },
      p.v);
}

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
