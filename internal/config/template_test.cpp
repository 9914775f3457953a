/*
 * Runs whole templates through RenderTemplate and compares the exact output or error text, then
 * feeds FormatTemplateError engine messages directly. The wording of errors is part of what is
 * checked, so rephrasing a message means changing these tests as well.
 */
#include "internal/config/template.hpp"

#include <gtest/gtest.h>

namespace hovrel::config {
namespace {

TEST(RenderTemplate, Renders) {
  struct Case {
    std::string name;
    std::string tmpl;
    TemplateVars vars;
    std::string want;
  };
  // Values are inserted after the template has been parsed, so "{{ .X }}" and "${Y}" inside a
  // value come out untouched. Text that does not match the placeholder pattern exactly, such as
  // "${ X}", is left alone and needs no variable.
  const Case cases[] = {
      {"placeholder", "a = ${X}\n", {{"X", "1"}}, "a = 1\n"},
      {"values verbatim",
       "[s]\nK = ${V}\nL = ${_u2}\n",
       {{"V", "line1\nline2 \"q\" {{ .X }} ${Y}"}, {"_u2", "&<>"}},
       "[s]\nK = line1\nline2 \"q\" {{ .X }} ${Y}\nL = &<>\n"},
      {"escape gives a literal", "a = \\${X}\n", {}, "a = ${X}\n"},
      {"not placeholders pass through",
       "a = ${1X} ${a-b} ${a.b} ${ X} $X {X}\n",
       {},
       "a = ${1X} ${a-b} ${a.b} ${ X} $X {X}\n"},
      {"engine action reads a variable", "a = {{ .X }}{{.X}}\n", {{"X", "7"}}, "a = 77\n"},
      {"private-use character comes out as ${", "a = \xEE\x80\x80Z}\n", {}, "a = ${Z}\n"},
      {"no variables needed", "[server]\nDOMAIN = x\n", {}, "[server]\nDOMAIN = x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = RenderTemplate(c.tmpl, c.vars);
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    EXPECT_EQ(*out, c.want);
  }
}

TEST(RenderTemplate, Failures) {
  struct Case {
    std::string name;
    std::string tmpl;
    std::string want;
  };
  // The variable map is empty throughout. In "first of several" X is unset too, yet the empty
  // placeholder is reported, because that check runs before anything is rendered. "é" takes two
  // bytes, so the placeholder after it starts at column 3.
  const Case cases[] = {
      {"unset variable", "a = 1\nb = ${SECRET_KEY}\n",
       "config: template var ${SECRET_KEY} is unset"},
      {"empty placeholder", "a = 1\nbb = ${}\n", "config: empty ${} placeholder at line 2 col 6"},
      {"blank placeholder", "${ }", "config: empty ${} placeholder at line 1 col 1"},
      {"white space placeholder", "x\n\ny = ${\t\r\n}",
       "config: empty ${} placeholder at line 3 col 5"},
      {"escaped empty placeholder", "a = \\${}", "config: empty ${} placeholder at line 1 col 6"},
      {"column counts bytes", "é${}", "config: empty ${} placeholder at line 1 col 3"},
      {"first of several", "${X}\n  ${}\n${}", "config: empty ${} placeholder at line 2 col 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = RenderTemplate(c.tmpl, {});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().Message(), c.want);
  }
}

// Only the start of the message is fixed; the rest is the engine's own wording.
TEST(RenderTemplate, LoneActionDelimiterIsAParseError) {
  auto out = RenderTemplate("a = {{\n", {});
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().Message().starts_with("config: parsing template: template: app.ini:1: "))
      << out.error().Message();
}

TEST(FormatTemplateError, OtherEngineErrorsAreWrapped) {
  EXPECT_EQ(detail::FormatTemplateError(base::Error("boom")).Message(),
            "config: rendering template: boom");
  // With two markers in one message the last one names the variable, hence B.
  EXPECT_EQ(detail::FormatTemplateError(
                base::Error("template: app.ini:1:7: executing \"app.ini\" at <.A>: map has no "
                            "entry for key \"A\"; map has no entry for key \"B\""))
                .Message(),
            "config: template var ${B} is unset");
}

}  // namespace
}  // namespace hovrel::config
