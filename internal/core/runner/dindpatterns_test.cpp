/*
 * Runs the three patterns through firstMatch on docker-run fragments and expects just the captured
 * value. The name case puts two spaces after the flag, and the env-file case has another flag
 * following, where the capture must stop.
 */
#include "internal/core/runner/dindpatterns.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace hovrel::core {
namespace {

TEST(DindPatterns, FirstMatch) {
  struct Case {
    const RE2& re;
    std::string text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {dindNameRe(), "docker run --rm --name  gitea-runner-dind -v x:/data", "gitea-runner-dind"},
      {dindEnvFileRe(), "--env-file /var/lib/gitea-runner/registration.env --name x",
       "/var/lib/gitea-runner/registration.env"},
      {dindDataVolumeRe(), "-v gitea-runner-data:/data img", "gitea-runner-data"},
  };
  for (const auto& c : cases) EXPECT_EQ(firstMatch(c.re, c.text), c.want) << c.text;
}

}  // namespace
}  // namespace hovrel::core
