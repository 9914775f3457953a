/*
 * Turns a Kind into its lower-case name, with "unknown" for any other value.
 */
#include "internal/service/service.hpp"

namespace hovrel::service {

std::string_view KindString(Kind k) {
  switch (k) {
    case Kind::Systemd: return "systemd";
    case Kind::OpenRC: return "openrc";
    default: return "unknown";
  }
}

}  // namespace hovrel::service
