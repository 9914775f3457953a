#include "internal/secrets/generator.hpp"

#include <vector>

#include "internal/base/gotext.hpp"
#include "internal/base/process.hpp"

namespace hovrel::secrets {

namespace {

// Only standard output is kept: it is the secret, and it never appears in an
// error text; standard error is Gitea's explanation of a failure.
base::Result<std::string> runProcess(const base::Context& ctx, const std::string& binary,
                                     const std::vector<std::string>& args,
                                     const std::optional<base::Credential>& runAs) {
  base::RunResult r = base::Run(ctx, base::Command{.name = binary, .args = args, .credential = runAs});
  if (r.status) return std::move(r.output.out);
  std::string joined;
  for (const auto& a : args) {
    if (!joined.empty()) joined += ' ';
    joined += a;
  }
  std::string stderrText = base::TrimSpace(r.output.err);
  if (!stderrText.empty()) {
    return base::Failf("secrets: {} {}: {}\nstderr: {}", binary, joined, r.status.error(),
                       stderrText);
  }
  return base::Failf("secrets: {} {}: {}", binary, joined, r.status.error());
}

class execGenerator final : public Generator {
 public:
  execGenerator(std::string binary, RunAsFunc runAs) : binary_(std::move(binary)), runAs_(std::move(runAs)) {}

  base::Result<Secrets> Generate(const base::Context& ctx) override {
    if (binary_.empty()) return base::Failf("secrets: New called with empty binary path");
    // Asked anew each time: the executable, or the account Gitea runs as,
    // may have changed since the last run.
    auto runAs = runAs_();
    if (!runAs) return base::Failf("secrets: {}", runAs.error());
    Secrets out;
    for (const auto& key : AllKeys()) {
      auto stdoutText = runProcess(ctx, binary_, {"generate", "secret", key}, *runAs);
      if (!stdoutText) return base::Fail(stdoutText.error());
      std::string value = base::TrimSpace(*stdoutText);
      if (value.empty()) {
        return base::Failf("secrets: {} generate secret {} returned empty output", binary_, key);
      }
      out = out.Set(key, std::move(value));
    }
    return out;
  }

 private:
  std::string binary_;
  RunAsFunc runAs_;
};

}  // namespace

std::unique_ptr<Generator> New(std::string binary, RunAsFunc runAs) {
  return std::make_unique<execGenerator>(std::move(binary), std::move(runAs));
}

}  // namespace hovrel::secrets
