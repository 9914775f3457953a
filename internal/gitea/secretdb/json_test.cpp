/*
 * Checks that parsing a text and writing it back changes only the order of members and repeated
 * keys, and that malformed or too deeply nested text is refused.
 */
#include "internal/gitea/secretdb/json.hpp"

#include <string>

#include <gtest/gtest.h>

namespace hovrel::secretdb {
namespace {

TEST(JSON, RoundTripKeepsNumbersAndSortsMembers) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {R"({"n":-0,"f":1.50,"e":1E+2,"big":99999999999999999999999})",
       R"({"big":99999999999999999999999,"e":1E+2,"f":1.50,"n":-0})"},
      {R"({"k":1,"k":{"z":[],"a":{}}})", R"({"k":{"a":{},"z":[]}})"},
      {R"({"s":"tab\there \u0001 \"q\" \\ /"})", R"({"s":"tab\there \u0001 \"q\" \\ /"})"},
      {R"({"-1":"x","0":[-1,"-2",3.0e-5]})", R"({"-1":"x","0":[-1,"-2",3.0e-5]})"},
      {"null", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = ParseJSON(c.in);
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(SerializeJSON(*v), c.want);
  }
  // Text after a complete value, a number with a leading zero and an empty text all count as
  // malformed.
  for (const char* bad : {"", "{", "{\"a\":}", "{} x", "{\"a\":01}", "not json"}) {
    EXPECT_FALSE(ParseJSON(bad)) << bad;
  }
}

TEST(JSON, RefusesNestingTheTreeCouldNotHold) {
  // The tree is destroyed and serialised recursively: a column of a few
  // megabytes of "[" would take the stack with it.
  const std::string deep = std::string(1 << 20, '[') + std::string(1 << 20, ']');
  auto v = ParseJSON(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "JSON nested deeper than 512 levels");
  // 512 levels is the deepest nesting accepted, so this pins the limit from below, and writing it
  // back shows that the recursion copes with that depth.
  const std::string fine = std::string(512, '[') + std::string(512, ']');
  ASSERT_TRUE(ParseJSON(fine));
  EXPECT_EQ(SerializeJSON(*ParseJSON(fine)), fine);
}

}  // namespace
}  // namespace hovrel::secretdb
