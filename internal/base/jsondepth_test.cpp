/*
 * Runs CheckJSONDepth over small texts at a limit of 4 and then at the default limit, building the
 * deep inputs by repeating brackets.
 */
#include "internal/base/jsondepth.hpp"

#include <string>

#include <gtest/gtest.h>

namespace hovrel::base {
namespace {

std::string nested(std::size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(JSONDepthTest, Bounds) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // At a limit of 4 the object case fails because it opens five braces, one for each key from a to
  // e.
  const Case cases[] = {
      {"empty", "", true},
      {"scalar", "42", true},
      {"flat object", R"({"a": [1, 2], "b": {"c": null}})", true},
      {"at the bound", nested(4), true},
      {"one beyond", nested(5), false},
      {"objects count too", R"({"a":{"b":{"c":{"d":{"e":1}}}}})", false},
      {"brackets inside strings do not count", R"(["[[[[[[[[", "\"[[[[[["])", true},
      {"unclosed beyond", std::string(5, '['), false},
      {"after the first value", "[] " + nested(5), true},
      {"stray closers", "]]]" + nested(5), true},
  };
  for (const auto& c : cases) {
    auto st = CheckJSONDepth(c.text, 4);
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    // A text accepted by mistake carries no error to read, so the message is compared only after a
    // real failure.
    if (!c.ok && !st) {
      EXPECT_EQ(st.error().Message(), "JSON nested deeper than 4 levels") << c.name;
    }
  }
}

TEST(JSONDepthTest, DefaultBoundKeepsDeepLegitimateDocuments) {
  EXPECT_TRUE(CheckJSONDepth(nested(kMaxJSONDepth)).has_value());
  // 1 << 20 is 1048576 levels, 2048 times the default of 512.
  EXPECT_FALSE(CheckJSONDepth(nested(1 << 20)).has_value());
}

}  // namespace
}  // namespace hovrel::base
