/*
 * Runs both patterns through firstMatch on sample outputs: letter case, a leading v and trailing
 * text must not change the captured number, and another program's output must give nullopt.
 */
#include "internal/core/versionpatterns.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace hovrel::core {
namespace {

TEST(VersionPatterns, FirstMatch) {
  struct Case {
    // RE2 cannot be copied, so each case refers to the shared pattern.
    const RE2& re;
    std::string text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {giteaVersionRe(), "Gitea version 1.22.3 built with GNU Make 4.1", "1.22.3"},
      {giteaVersionRe(), "gitea VERSION v1.27.0+dev", "1.27.0"},
      {giteaVersionRe(), "forgejo 9.0", std::nullopt},
      {runnerVersionRe(), "act_runner version v0.2.11", "0.2.11"},
      {runnerVersionRe(), "gitea-runner version 0.3.0", "0.3.0"},
      {runnerVersionRe(), "Runner Version v1.0.0", "1.0.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(firstMatch(c.re, c.text), c.want) << c.text;
}

}  // namespace
}  // namespace hovrel::core
