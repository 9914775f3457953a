#pragma once
// What the runner's container executor needs of the host: free space for the
// container engine, and outbound HTTPS from a throw-away container.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/process.hpp"

namespace hovrel::dockerprobe {

// What the probe container fetches. It sits inside "sh -c", so it is one
// built-in constant and never a setting; BusyBox wget fails on any 4xx, so it
// must answer an anonymous GET over HTTPS with 2xx.
inline constexpr std::string_view kProbeURL = "https://www.cloudflare.com/cdn-cgi/trace";

class Prober {
 public:
  virtual ~Prober() = default;
  // Whole GiB available to unprivileged users on path's file system.
  virtual base::Result<uint64_t> DiskFreeGB(const std::string& path) = 0;
  // Runs a container on the bridge network that fetches kProbeURL, bounded
  // by 30 s whatever ctx allows (an image pull included).
  virtual base::Status Probe(const base::Context& ctx) = 0;
};

// The production runner: the command from PATH, killed when ctx ends,
// stdout and stderr in one buffer. Fails with
// "dockerprobe: <cmd> <args>: <cause>\noutput: <trimmed output>", the output
// part only when there is any; the output comes back either way.
base::RunResult RunProcess(const base::Context& ctx, const std::string& name,
                           const std::vector<std::string>& args);

// The prober over run (RunProcess in production).
std::shared_ptr<Prober> NewWithRunner(base::CommandRunner run);
std::shared_ptr<Prober> New();

}  // namespace hovrel::dockerprobe
