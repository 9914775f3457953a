#include "internal/testkit/ci.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace hovrel::testkit {
namespace {

// Puts CI back as the suite found it, whatever a case set.
class KeptCI {
 public:
  KeptCI() {
    if (const char* v = ::getenv("CI")) was_ = v;
  }
  ~KeptCI() {
    if (was_) {
      ::setenv("CI", was_->c_str(), 1);
    } else {
      ::unsetenv("CI");
    }
  }

 private:
  std::optional<std::string> was_;
};

// A CI host that spells CI otherwise than "true" still gets failures, never
// skips; only an unset or empty CI is a developer's run.
TEST(UnderCI, AnyNonEmptyValueCounts) {
  KeptCI kept;
  const struct {
    std::optional<std::string> value;
    bool want;
  } cases[] = {{std::nullopt, false}, {"", false}, {"true", true}, {"1", true}, {"yes", true}, {"false", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    if (c.value) {
      ::setenv("CI", c.value->c_str(), 1);
    } else {
      ::unsetenv("CI");
    }
    EXPECT_EQ(UnderCI(), c.want);
  }
}

}  // namespace
}  // namespace hovrel::testkit
