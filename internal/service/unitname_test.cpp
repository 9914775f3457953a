/*
 * Checks which unit and drop-in names are accepted and the exact error text for those refused.
 * Whole messages are compared because they show which rule fired first as well as that the name
 * was refused.
 */
#include "internal/service/unitname.hpp"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace hovrel::service {
namespace {

TEST(ValidateUnitName, AcceptsSystemdNames) {
  // Covers dashes, underscores, colons and escapes, plus an instance, a template with nothing
  // after "@", and a name with a second "@".
  for (std::string_view name :
       {"gitea.service", "gitea-runner.service", "act_runner.service", "docker.service",
        "getty@tty1.service", "container@.service", "a:b\\x2d.timer", "multi-user.target",
        "x@y@z.service"}) {
    EXPECT_TRUE(ValidateUnitName(name)) << name;
  }
  // 247 letters and the 8 of ".service" make 255 bytes, the longest name accepted.
  EXPECT_TRUE(ValidateUnitName(std::string(247, 'a').append(".service")));
}

TEST(ValidateUnitName, RefusesWithTheNameInTheError) {
  struct Case {
    std::string name;
    std::string want;
  };
  // Several rows break more than one rule and so fix the order: "../../x" also begins with "." and
  // has no valid type, yet the path rule is reported. ".service" is refused for its first
  // character, not for its empty prefix. The last row is 248 + 8 = 256 bytes, one too many.
  const std::vector<Case> cases = {
      {"../../x", R"(invalid unit name "../../x": must not contain "/" or "..")"},
      {"sub/gitea.service", R"(invalid unit name "sub/gitea.service": must not contain "/" or "..")"},
      {"a..service", R"(invalid unit name "a..service": must not contain "/" or "..")"},
      {"", R"(invalid unit name "": empty)"},
      {"gitea", R"(invalid unit name "gitea": no unit type suffix)"},
      {"gitea.conf", R"(invalid unit name "gitea.conf": unknown unit type "conf")"},
      {"gi tea.service", R"(invalid unit name "gi tea.service": invalid character " ")"},
      {"gitea\n.service", R"(invalid unit name "gitea\n.service": invalid character "\n")"},
      {"-help.service", R"(invalid unit name "-help.service": must not begin with "-" or ".")"},
      {".service", R"(invalid unit name ".service": must not begin with "-" or ".")"},
      {"@x.service", R"(invalid unit name "@x.service": empty prefix before "@")"},
      {std::string(248, 'a').append(".service"),
       fmt::format(R"(invalid unit name "{}.service": longer than 255 bytes)",
                   std::string(248, 'a'))},
  };
  for (const auto& c : cases) {
    auto st = ValidateUnitName(c.name);
    // Stops here on an accepted name, since the next line needs an error to read.
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.want);
  }
}

TEST(ValidateDropInName, SharesTheAlphabetWithoutAType) {
  // No dot and no type, which a unit name would be refused for.
  EXPECT_TRUE(ValidateDropInName("50-operator"));
  EXPECT_TRUE(ValidateDropInName("50-hovrel-caps"));
  // The shared checks must say "drop-in" here, not "unit".
  EXPECT_EQ(ValidateDropInName("../50-operator").error().Message(),
            R"(invalid drop-in name "../50-operator": must not contain "/" or "..")");
  EXPECT_EQ(ValidateDropInName("a b").error().Message(),
            R"(invalid drop-in name "a b": invalid character " ")");
  EXPECT_FALSE(ValidateDropInName(""));
}

}  // namespace
}  // namespace hovrel::service
