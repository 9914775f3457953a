/*
 * Reports free disk space through hostprobe and tests outbound HTTPS by running a container. Probe
 * sets the time limit and the docker arguments, then hands them to the injected runner; New
 * injects RunProcess, which words the failures, and Probe passes that status on as it is.
 */
#include "internal/dockerprobe/prober.hpp"

#include <chrono>
#include <utility>

#include <fmt/ranges.h>

#include "internal/base/gotext.hpp"
#include "internal/hostprobe/hostprobe.hpp"

namespace hovrel::dockerprobe {

namespace {

constexpr auto kProbeTimeout = std::chrono::seconds(30);

std::string joinArgs(const std::vector<std::string>& args) { return fmt::format("{}", fmt::join(args, " ")); }

class hostProber final : public Prober {
 public:
  explicit hostProber(base::CommandRunner run) : runCommand_(std::move(run)) {}

  base::Result<uint64_t> DiskFreeGB(const std::string& path) override {
    auto gib = hostprobe::StatfsGiB(path);
    if (!gib) return base::Failf("dockerprobe: statfs {}: {}", path, gib.error());
    return *gib;
  }

  base::Status Probe(const base::Context& ctx) override {
    // Derived from ctx, so a caller's shorter deadline or cancel still applies.
    auto [bounded, cancel] = base::WithTimeout(ctx, kProbeTimeout);
    // Calls cancel on the way out, after the command has returned. It holds a reference, so it
    // must be declared after cancel.
    struct release {
      base::CancelFunc& f;
      ~release() { f(); }
    } guard{cancel};
    return runCommand_(bounded, "docker",
                       {"run", "--rm", "--network=bridge", "alpine:3.20", "sh", "-c",
                        fmt::format("wget -q -O- -T 5 {} >/dev/null", kProbeURL)})
        .status;
  }

 private:
  base::CommandRunner runCommand_;
};

}  // namespace

base::RunResult RunProcess(const base::Context& ctx, const std::string& name,
                           const std::vector<std::string>& args) {
  base::RunResult res = base::CombinedOutputRun(ctx, name, args);
  if (!res.status) {
    // Trimmed only for the message: whitespace alone counts as no output, while res.output keeps
    // the raw text.
    std::string output = base::TrimSpace(res.output.out);
    res.status = output.empty() ? base::Failf("dockerprobe: {} {}: {}", name, joinArgs(args),
                                              res.status.error())
                                : base::Failf("dockerprobe: {} {}: {}\noutput: {}", name,
                                              joinArgs(args), res.status.error(), output);
  }
  return res;
}

std::shared_ptr<Prober> NewWithRunner(base::CommandRunner run) {
  return std::make_shared<hostProber>(std::move(run));
}

std::shared_ptr<Prober> New() { return NewWithRunner(RunProcess); }

}  // namespace hovrel::dockerprobe
