/*
 * Runs tables of small templates through Parse and Execute and compares the output or the exact
 * error text. Parse failures and render failures have separate tables because they come from
 * different steps and carry different places: a line for the former, line and column for the
 * latter. The last tests cover FindRefusedByte, then RequireFields and RenderChecked run in that
 * order on the same fields.
 */
#include "internal/base/gotemplate.hpp"

#include <gtest/gtest.h>

namespace hovrel::base {
namespace {

TEST(GoTemplate, RendersFieldsAndConditionals) {
  struct Case {
    std::string name;
    std::string text;
    TemplateData data;
    std::string want;
  };
  // Some rows pin a rule that is easy to lose: an inserted value is not parsed again, a value of
  // one space counts as true, and in an else if chain the last else is reached when both
  // conditions are empty.
  const std::vector<Case> cases = {
      {"plain text", "no actions\n", {}, "no actions\n"},
      {"field", "User={{.User}}\n", {{"User", "git"}}, "User=git\n"},
      {"value copied verbatim", "v={{.V}}", {{"V", " a {{.V}} $x \"q\" "}}, "v= a {{.V}} $x \"q\" "},
      {"spaces inside the action", "{{ .A }}", {{"A", "x"}}, "x"},
      {"if true", "a{{if .C}} --c {{.C}}{{end}}b", {{"C", "1"}}, "a --c 1b"},
      {"if empty", "a{{if .C}} --c {{.C}}{{end}}b", {{"C", ""}}, "ab"},
      {"blank is true", "{{if .C}}yes{{end}}", {{"C", " "}}, "yes"},
      {"else", "{{if .C}}yes{{else}}no{{end}}", {{"C", ""}}, "no"},
      {"else if", "{{if .A}}a{{else if .B}}b{{else}}c{{end}}", {{"A", ""}, {"B", "1"}}, "b"},
      {"else if falls through", "{{if .A}}a{{else if .B}}b{{else}}c{{end}}",
       {{"A", ""}, {"B", ""}},
       "c"},
      {"nested", "{{if .A}}[{{if .B}}b{{else}}-{{end}}]{{end}}", {{"A", "1"}, {"B", ""}}, "[-]"},
      {"comment dropped", "a{{/* note */}}b", {}, "ab"},
      {"trim markers", "a \n {{- .X -}} \n b", {{"X", "x"}}, "axb"},
      {"trim around comment", "a\n{{- /* c */ -}}\nb", {}, "ab"},
      {"dash without space is not a trim marker", "a {{.X}}", {{"X", "-"}}, "a -"},
  };
  for (const auto& c : cases) {
    auto t = Template::Parse("t", c.text);
    // The error is streamed only when the assertion fails; calling error() on a parsed template
    // would not be valid.
    ASSERT_TRUE(t) << c.name << ": " << t.error().Message();
    auto got = t->Execute(c.data);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(GoTemplate, MissingKeyFailsWithGosText) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  // Columns count bytes from 0 on the name's own line: in "x={{.Nope}}" the dot has four bytes
  // before it, hence 1:4.
  const std::vector<Case> cases = {
      {"field on line 1", "x={{.Nope}}",
       R"(template: unit:1:4: executing "unit" at <.Nope>: map has no entry for key "Nope")"},
      {"field on line 3", "a\nb\nUser={{.User}}\n",
       R"(template: unit:3:7: executing "unit" at <.User>: map has no entry for key "User")"},
      {"if condition", "a\n{{if  .Cond}}x{{end}}",
       R"(template: unit:2:6: executing "unit" at <.Cond>: map has no entry for key "Cond")"},
      {"inside the taken branch", "{{if .A}}\n {{.B}}{{end}}",
       R"(template: unit:2:3: executing "unit" at <.B>: map has no entry for key "B")"},
  };
  for (const auto& c : cases) {
    auto t = Template::Parse("unit", c.text);
    ASSERT_TRUE(t) << c.name;
    // A is the one name given, so the others are missing, and its value is non-empty, so the
    // branch holding .B is taken.
    auto got = t->Execute({{"A", "1"}});
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
  // A branch not taken is not evaluated, as in Go.
  auto t = Template::Parse("unit", "{{if .A}}{{.Missing}}{{end}}");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t->Execute({{"A", ""}}), "");
}

TEST(GoTemplate, ParseErrors) {
  struct Case {
    std::string text;
    std::string want;
  };
  // An unexpected end of the source is reported on its last line, an unclosed action on the line
  // of its opener.
  const std::vector<Case> cases = {
      {"a\n{{if .A}}x", "template: t:2: unexpected EOF"},
      {"{{if .A}}x{{else}}y", "template: t:1: unexpected EOF"},
      {"x\n{{end}}", "template: t:2: unexpected {{end}}"},
      {"{{else}}", "template: t:1: unexpected {{else}}"},
      {"{{if .A}}{{else}}{{else}}{{end}}", "template: t:1: expected end; found {{else}}"},
      {"a\n\n{{.A", "template: t:3: unclosed action"},
      {"{{/* open", "template: t:1: unclosed comment"},
      {"{{if}}", "template: t:1: missing value for if"},
      {"{{range .A}}", "template: t:1: unsupported action {{range .A}}"},
      {"{{.}}", "template: t:1: unsupported action {{.}}"},
      {"{{if .A .B}}{{end}}", "template: t:1: unsupported action {{if .A .B}}"},
  };
  for (const auto& c : cases) {
    auto t = Template::Parse("t", c.text);
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error().Message(), c.want) << c.text;
  }
}

TEST(GoTemplate, ParsedOnceRendersManyTimes) {
  auto t = Template::Parse("t", "{{if .A}}a={{.A}}{{else}}none{{end}}\n");
  ASSERT_TRUE(t);
  // The copy must keep working beside the original, and the third render must match the first, so
  // that no render leaves state behind.
  const Template copy = *t;
  EXPECT_EQ(*t->Execute({{"A", "1"}}), "a=1\n");
  EXPECT_EQ(*copy.Execute({{"A", ""}}), "none\n");
  EXPECT_EQ(*t->Execute({{"A", "1"}}), "a=1\n");
  EXPECT_EQ(copy.Name(), "t");
}

TEST(GoTemplate, FindRefusedByteReportsTheFirstFieldInOrder) {
  // The length is given because a plain literal would end at the NUL, which the set must include.
  const std::string_view refused("\r\n\0", 3);
  // The fields stand out of name order, so a search over a sorted map would report A with its line
  // break instead of B with its NUL.
  const TemplateFields fields = {{"Z", "fine"}, {"B", std::string("a\0b", 3)}, {"A", "x\ny"}};
  auto got = FindRefusedByte(fields, refused);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->field, "B");
  EXPECT_EQ(got->byte, '\0');
  EXPECT_FALSE(FindRefusedByte({{"A", "spaces and $ and \"quotes\""}}, refused));
  EXPECT_EQ(TemplateData(fields.begin(), fields.end()).at("A"), "x\ny");
}

TEST(GoTemplate, RendererChecksWordTheirFailuresForTheOwner) {
  const auto t = Template::Parse("t", "run {{.Cmd}} in {{.Dir}}\n");
  const auto broken = Template::Parse("broken", "{{if .Cmd}}");
  // The table below calls broken.error(), which is valid only after a failed parse.
  ASSERT_FALSE(broken);
  struct Case {
    std::string name;
    const Result<Template>& tmpl;
    TemplateFields fields;
    std::string want;  // the text, or the error
  };
  const std::vector<Case> cases = {
      {"renders", t, {{"Cmd", "a b"}, {"Dir", "/x"}}, "run a b in /x\n"},
      {"required and empty", t, {{"Cmd", "a"}, {"Dir", ""}}, "svc: openrc unit Dir is empty"},
      {"refused byte", t, {{"Cmd", "a\"b"}, {"Dir", "/x"}},
       "svc: openrc unit Cmd holds a forbidden character \"\\\"\""},
      {"missing field", t, {{"Cmd", "a"}, {"Other", "b"}},
       "svc: rendering openrc unit: template: t:1:18: executing \"t\" at <.Dir>: "
       "map has no entry for key \"Dir\""},
      {"failed parse", broken, {{"Cmd", "a"}, {"Dir", "/x"}},
       "svc: rendering openrc unit: " + broken.error().Message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An absent Dir passes this check, which fails on fields that are present and empty, so the
    // "missing field" row gets its error from RenderChecked, at byte 18 of the template.
    if (auto st = RequireFields(c.fields, "svc", "openrc unit", {"Cmd", "Dir"}); !st) {
      EXPECT_EQ(st.error().Message(), c.want);
      continue;
    }
    auto got = RenderChecked(c.tmpl, c.fields, kShellQuotedRefused, "svc", "openrc unit");
    EXPECT_EQ(got ? *got : got.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace hovrel::base
