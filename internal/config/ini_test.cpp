/*
 * Pins down how INI text is parsed, what is refused and with which message, and that written text
 * reads back the same. Tables of inputs cover the parsing rules; tests of order and placement
 * compare the whole output of Write, so a change in layout shows up there as well.
 */
#include "internal/config/ini.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace hovrel::config::ini {
namespace {

// One key as read: its section, its value, whether it was quoted.
struct Want {
  // An empty section stands for the headerless one. quoted defaults to false, so only the cases
  // with quotes spell it out.
  std::string section;
  std::string key;
  std::string value;
  bool quoted = false;
};

TEST(IniRead, ValuesAsGiteaReadsThem) {
  struct Case {
    std::string name;
    std::string input;
    Want want;
  };
  // A case checks a single key. That is why the input with the trailing backslash appears twice:
  // once for the value that keeps the backslash, once for the next line staying a key of its own.
  // The Unicode case puts a no-break space before the value and an em space after it.
  const Case cases[] = {
      {"plain", "A = 1\n", {"", "A", "1"}},
      {"no spaces", "[s]\nk=v\n", {"s", "k", "v"}},
      {"colon delimiter", "[s]\nk: v\n", {"s", "k", "v"}},
      {"inline remark is part of the value", "[s]\nk = v ; remark\n", {"s", "k", "v ; remark"}},
      {"hash is part of the value", "[s]\nk = p#ss\n", {"s", "k", "p#ss"}},
      {"backquoted", "[s]\nk = `x#y;z`\n", {"s", "k", "x#y;z", true}},
      {"double-quoted", "[s]\nk = \"a b\"\n", {"s", "k", "a b", true}},
      {"empty value", "[s]\nk =\n", {"s", "k", ""}},
      {"no continuation", "[s]\nk = v\\\nnext = 2\n", {"s", "k", "v\\"}},
      {"line after a backslash stays a key", "[s]\nk = v\\\nnext = 2\n", {"s", "next", "2"}},
      {"unicode blanks trimmed", "[s]\nk =\xC2\xA0v\xE2\x80\x83\n", {"s", "k", "v"}},
      {"DEFAULT is the headerless section", "[DEFAULT]\nk = 1\n", {"", "k", "1"}},
      {"CRLF line ends", "[s]\r\nk = v\r\n", {"s", "k", "v"}},
      {"indented key", "[s]\n   k = v\n", {"s", "k", "v"}},
      {"value with equals", "[s]\nk = a=b\n", {"s", "k", "a=b"}},
  };
  for (const auto& c : cases) {
    auto f = Read(c.input);
    ASSERT_TRUE(f) << c.name << ": " << f.error().Message();
    const Section* s = f->section(c.want.section);
    ASSERT_NE(s, nullptr) << c.name;
    const Key* k = s->find(c.want.key);
    ASSERT_NE(k, nullptr) << c.name;
    EXPECT_EQ(k->value, c.want.value) << c.name;
    EXPECT_EQ(k->quoted, c.want.quoted) << c.name;
  }
}

// n lines of pattern, "{}" numbered from 1.
std::string many(std::string_view pattern, int n) {
  std::string out;
  // The pattern is not known at compile time, so fmt needs it wrapped in runtime. many("k{} =
  // v\n", 2) gives the lines for k1 and k2.
  for (int i = 1; i <= n; ++i) out += fmt::format(fmt::runtime(pattern), i);
  return out;
}

TEST(IniRead, StaysWithinItsBounds) {
  // At the bounds; a repeated section or key is no new one.
  auto f = Read(many("[s{}]\n", 10000) + "[s1]\n" + many("k{} = v\n", 20000) + "k1 = w\n");
  ASSERT_TRUE(f) << f.error().Message();
  // 10000 named sections and the default one. The second [s1] and the second k1 would break the
  // bounds if repeats were counted.
  EXPECT_EQ(f->sections().size(), 10001u);
}

TEST(IniRead, RefusesWhatGiteaRefuses) {
  struct Case {
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"[server\nk = v\n", "unclosed section at line 1"},
      {"k = v\n\n[]\nk = v\n", "empty section name at line 3"},
      {"[s]\njust words\n", "key-value delimiter not found at line 2"},
      {"[s]\n= v\n", "empty key name at line 2"},
      {many("[s{}]\n", 10001), "more than 10000 sections"},
      {many("k{} = v\n", 20001), "more than 20000 keys"},
      {"[a]\n" + many("k{} = v\n", 10000) + "[b]\n" + many("k{} = v\n", 10001), "more than 20000 keys"},
  };
  for (const auto& c : cases) {
    auto f = Read(c.input);
    ASSERT_FALSE(f) << c.input;
    EXPECT_EQ(f.error().Message(), c.want) << c.input;
  }
}

TEST(IniRead, CommentsAttachToTheNextKeyOrSection) {
  auto f = Read("; about s\n[s]\n# first\n; second\nk = v\n");
  ASSERT_TRUE(f) << f.error().Message();
  const Section* s = f->section("s");
  ASSERT_NE(s, nullptr);
  // The final line feed is gone, while the one between two comment lines stays, as the next check
  // shows.
  EXPECT_EQ(s->comment, "; about s");
  EXPECT_EQ(s->find("k")->comment, "# first\n; second");
}

TEST(IniRead, RepeatsUpdateTheFirstInPlace) {
  struct Case {
    std::string name;
    std::string input;
    std::string want;
  };
  // Comparing the full text checks place, value, quoting and comment in one go. Names within a
  // section are equally long, so no padding gets in the way.
  const Case cases[] = {
      {"repeated key keeps its place, takes the last value, quoting and comment",
       "[s]\n; one\nK = 1\nJ = 0\n; two\nK = `2`\n", "[s]\n; two\nK = `2`\nJ = 0\n"},
      {"repeated header keeps its place and takes the last comment",
       "; a1\n[a]\nX = 1\n[b]\nY = 2\n; a2\n[a]\nZ = 3\n", "; a2\n[a]\nX = 1\nZ = 3\n\n[b]\nY = 2\n"},
      {"DEFAULT header continues the top section", "A = 1\n[s]\nK = 2\n[DEFAULT]\nB = 3\n",
       "A = 1\nB = 3\n\n[s]\nK = 2\n"},
      {"same key name in two sections", "[a]\nK = 1\n[b]\nK = 2\n[a]\nK = 3\n", "[a]\nK = 3\n\n[b]\nK = 2\n"},
  };
  for (const auto& c : cases) {
    auto f = Read(c.input);
    ASSERT_TRUE(f) << c.name << ": " << f.error().Message();
    auto out = Write(*f);
    ASSERT_TRUE(out) << c.name << ": " << out.error().Message();
    EXPECT_EQ(*out, c.want) << c.name;
  }
}

TEST(IniRead, FindsEveryNameOfALargeFileInOrder) {
  constexpr int n = 3000;
  // The one number fills all three places, so section s7 holds k7 = v7 and nothing else.
  auto f = Read(many("[s{0}]\nk{0} = v{0}\n", n));
  ASSERT_TRUE(f) << f.error().Message();
  ASSERT_EQ(f->sections().size(), std::size_t{n} + 1);
  for (int i = 1; i <= n; ++i) {
    const std::string name = fmt::format("s{}", i);
    // Index i fits without a shift because the default section takes index 0.
    EXPECT_EQ(f->sections()[i].name(), name);
    const Section* s = f->section(name);
    ASSERT_NE(s, nullptr) << name;
    const Key* k = s->find(fmt::format("k{}", i));
    ASSERT_NE(k, nullptr) << name;
    EXPECT_EQ(k->value, fmt::format("v{}", i));
    // i % n + 1 is the number of the next section, and 1 after the last; its key must not be found
    // in this one.
    EXPECT_EQ(s->find(fmt::format("k{}", i % n + 1)), nullptr) << name;
  }
  EXPECT_EQ(f->section(fmt::format("s{}", n + 1)), nullptr);
  // A bare prefix of existing names must not match.
  EXPECT_EQ(f->section("s"), nullptr);
}

TEST(IniFile, SetReplacesInPlaceOrAppends) {
  auto f = Read("[s]\n; about A\nA = `1`\nB = 2\n");
  ASSERT_TRUE(f) << f.error().Message();
  // The changes go to a copy, and the last check shows that the File it came from still writes its
  // old text.
  File copy = *f;
  ASSERT_TRUE(copy.set("s", "A", "x"));
  ASSERT_TRUE(copy.set("s", "C", "3"));
  ASSERT_TRUE(copy.set("DEFAULT", "T", "t"));
  ASSERT_TRUE(copy.set("new", "K", "v"));
  ASSERT_TRUE(copy.set("new", "K", "w"));
  auto out = Write(copy);
  ASSERT_TRUE(out) << out.error().Message();
  // T was set third but comes first, as the default section is written before the others. A keeps
  // its comment and backquotes with the new value, and the second set of K replaces the first.
  EXPECT_EQ(*out, "T = t\n\n[s]\n; about A\nA = `x`\nB = 2\nC = 3\n\n[new]\nK = w\n");
  auto original = Write(*f);
  ASSERT_TRUE(original) << original.error().Message();
  EXPECT_EQ(*original, "[s]\n; about A\nA = `1`\nB = 2\n");
}

TEST(IniWrite, WhatIsWrittenReadsBackTheSame) {
  File f;
  ASSERT_TRUE(f.set("", "APP_NAME", "Gitea"));
  // Without inlineComments this is written bare, so it tests that "#" and ";" survive unquoted.
  // The padded value below depends on the quotes that writtenValue adds.
  ASSERT_TRUE(f.set("database", "PASSWD", "p#ss;word"));
  ASSERT_TRUE(f.set("server", "ROOT_URL", " padded "));
  auto out = Write(f);
  ASSERT_TRUE(out) << out.error().Message();
  auto back = Read(*out);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->section("database")->find("PASSWD")->value, "p#ss;word");
  EXPECT_EQ(back->section("server")->find("ROOT_URL")->value, " padded ");
  EXPECT_EQ(back->section("")->find("APP_NAME")->value, "Gitea");
  EXPECT_FALSE(f.set("s", "", "v"));
}

}  // namespace
}  // namespace hovrel::config::ini
