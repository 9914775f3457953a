#pragma once
// Which init system runs the host, told by the markers each one leaves in
// /run while it is running.

#include <filesystem>

#include "internal/base/error.hpp"
#include "internal/service/service.hpp"

namespace hovrel::service {

// Systemd when <root>/run/systemd/system exists, else OpenRC when
// <root>/run/openrc exists, else the error
// "service: no supported init system detected (checked %s, %s)".
// Callers that can live without an answer take Kind::Unknown on error.
base::Result<Kind> DetectAt(const std::filesystem::path& root);

// DetectAt("/").
base::Result<Kind> Detect();

}  // namespace hovrel::service
