/*
 * Exercises the catalog from both ends: the built-in example file is checked through the shared
 * catalog with pinned figures, while small INI texts go straight to Parse or Catalog::Build to
 * isolate one rule at a time. Parse turns text into specs in file order, Build adds the version
 * and the lookup index, and ReadSnapshot chooses which embedded bytes would be parsed. The
 * built-in tests share one process-wide catalog and only read it, so they can run in any order.
 */
#include "internal/config/schema/catalog.hpp"

#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace hovrel::schema {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The figures describe one exact example file, so embedding another release means renewing them.
// The 772 entries include repeated keys and are not a count of distinct ones.
TEST(BuiltinCatalog, DescribesGitea1_27_0) {
  const Catalog& c = BuiltinCatalog();
  EXPECT_EQ(BuiltinCatalogError(), nullptr);
  EXPECT_EQ(c.Version(), "1.27.0");

  auto keys = c.AllKeys();
  ASSERT_EQ(keys.size(), 772u);
  EXPECT_EQ(keys[0], (KeyRef{"", "APP_NAME"}));
  EXPECT_EQ(keys[1], (KeyRef{"", "RUN_USER"}));
  EXPECT_EQ(keys[2], (KeyRef{"", "RUN_MODE"}));
  EXPECT_EQ(keys[3], (KeyRef{"", "WORK_PATH"}));
  EXPECT_EQ(keys[4], (KeyRef{"server", "PROTOCOL"}));

  // Listing and lookup must agree on the exact section and key pair, with "" standing for the top
  // section.
  for (const auto& k : keys) EXPECT_TRUE(c.Lookup(k.Section, k.Key)) << k.String();

  // Only the per-engine examples in [database] repeat once commented headers
  // open their sections.
  std::map<KeyRef, int> count;
  for (const auto& k : keys) ++count[k];
  std::vector<std::string> repeated;
  for (const auto& [k, n] : count) {
    if (n > 1) repeated.push_back(k.String());
  }
  // The map iterates by section and then key, so the expected names are in alphabetical order, not
  // in the order of the file.
  EXPECT_THAT(repeated, ElementsAre("[database] CHARSET_COLLATION", "[database] DB_TYPE",
                                    "[database] HOST", "[database] NAME", "[database] PASSWD",
                                    "[database] SSL_MODE", "[database] USER"));

  // The top of the file counts as a section here, so 101 means 100 named sections plus "".
  auto sections = c.Sections();
  ASSERT_EQ(sections.size(), 101u);
  EXPECT_EQ(sections[0], "");
  EXPECT_EQ(sections[1], "server");
  EXPECT_EQ(sections[2], "database");
  EXPECT_EQ(sections.back(), "global_lock");
  // "; [actions]" is commented with a blank after the semicolon.
  auto actions = c.Lookup("actions", "DEFAULT_ACTIONS_URL");
  // Failing hard here keeps the dereference below from touching an empty optional. The later proxy
  // lookup guards the other side: a header that went unrecognized would leave its keys in
  // whichever section was open before it.
  ASSERT_TRUE(actions);
  EXPECT_EQ(actions->DefaultValue, "github");
  EXPECT_FALSE(c.Lookup("proxy", "DEFAULT_ACTIONS_URL"));
}

// PASSWD is one of the repeated keys, so it shows which entry the index keeps when the engine
// examples disagree.
TEST(BuiltinCatalog, LastPasswdWins) {
  const Catalog& c = BuiltinCatalog();
  auto passwd = c.Lookup("database", "PASSWD");
  ASSERT_TRUE(passwd);
  EXPECT_EQ(passwd->DefaultValue, "MwantsaSecurePassword1");

  // The scan overwrites the pointer at each match and so ends on the final entry in file order.
  // The pointer stays valid because Specs returns a reference into the shared catalog, not a copy.
  const Spec* last = nullptr;
  for (const auto& s : c.Specs()) {
    if (s.Section == "database" && s.Key == "PASSWD") last = &s;
  }
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(passwd->DefaultValue, last->DefaultValue);
  EXPECT_EQ(passwd->Description, last->Description);
}

// The five counts add up to 345 + 251 + 133 + 37 + 6 = 772, the number of entries, so no entry has
// a type outside the enumeration. Repeated keys are counted once per entry.
TEST(BuiltinCatalog, TypesAndEnums) {
  const Catalog& c = BuiltinCatalog();
  std::map<Type, int> byType;
  for (const auto& s : c.Specs()) ++byType[s.Type];
  EXPECT_EQ(byType[Type::String], 345);
  EXPECT_EQ(byType[Type::Bool], 251);
  EXPECT_EQ(byType[Type::Int], 133);
  EXPECT_EQ(byType[Type::Duration], 37);
  EXPECT_EQ(byType[Type::Enum], 6);

  struct Case {
    std::string section, key;
    Type type;
    std::vector<std::string> choices;
  };
  // The two PROTOCOL keys show that choices belong to a section and key together. MIGRATE is an
  // Int although it sits among timeouts, because the type follows the way the default is written,
  // and a number without a unit is no Duration.
  const Case cases[] = {
      {"server", "PROTOCOL", Type::Enum, {"http", "https", "http+unix", "fcgi", "fcgi+unix"}},
      {"mailer", "PROTOCOL", Type::Enum,
       {"smtp", "smtps", "smtp+starttls", "smtp+unix", "sendmail", "dummy"}},
      {"repository", "DEFAULT_PRIVATE", Type::Enum, {"last", "private", "public"}},
      {"", "RUN_MODE", Type::String, {}},
      {"server", "HTTP_PORT", Type::Int, {}},
      {"server", "DISABLE_SSH", Type::Bool, {}},
      {"git.timeout", "MIGRATE", Type::Int, {}},
      {"server", "PER_WRITE_TIMEOUT", Type::Duration, {}},
      {"cron.update_checker", "SCHEDULE", Type::String, {}},
  };
  for (const auto& tc : cases) {
    auto s = c.Lookup(tc.section, tc.key);
    ASSERT_TRUE(s) << tc.section << " " << tc.key;
    EXPECT_EQ(s->Type, tc.type) << tc.section << " " << tc.key;
    EXPECT_EQ(s->Choices, tc.choices) << tc.section << " " << tc.key;
  }
}

// Callers on several threads must all get the address of one object, not equal copies.
TEST(BuiltinCatalog, SameCatalogForRacingCallers) {
  std::vector<const Catalog*> seen(8);
  std::vector<std::thread> threads;
  // The vector has its full size before the threads start, so the captured slot references stay
  // valid and no two threads write the same element. Joining them all before the comparison makes
  // the writes visible here.
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &BuiltinCatalog(); });
  for (auto& t : threads) t.join();
  for (const auto* p : seen) EXPECT_EQ(p, &BuiltinCatalog());
}

TEST(Type, Names) {
  EXPECT_EQ(TypeName(Type::String), "string");
  EXPECT_EQ(TypeName(Type::Bool), "bool");
  EXPECT_EQ(TypeName(Type::Int), "int");
  EXPECT_EQ(TypeName(Type::Duration), "duration");
  EXPECT_EQ(TypeName(Type::Enum), "enum");
  // The enumeration has int as its fixed underlying type, so casting 7 is well defined even though
  // no enumerator has that value.
  EXPECT_EQ(TypeName(static_cast<Type>(7)), "type(7)");
}

TEST(KeyRef, String) {
  EXPECT_EQ((KeyRef{"", "APP_NAME"}).String(), "APP_NAME");
  EXPECT_EQ((KeyRef{"server", "DOMAIN"}).String(), "[server] DOMAIN");
}

// A type is inferred from the whole default. Booleans ignore case and a Duration is one whole
// number with one unit, so "30s" qualifies while "1h30m" and "0.5" fall back to String. Quotes are
// part of the value, which makes "\"true\"" a String.
TEST(Parse, InfersTypeFromDefault) {
  struct Case {
    std::string value;
    Type want;
  };
  const Case cases[] = {
      {"true", Type::Bool},      {"False", Type::Bool},      {"-5", Type::Int},
      {"0", Type::Int},          {"30s", Type::Duration},    {"10m", Type::Duration},
      {"5\u00b5s", Type::Duration}, {"1h30m", Type::String}, {"0.5", Type::String},
      {"", Type::String},        {"\"true\"", Type::String},
  };
  for (const auto& tc : cases) {
    auto specs = Parse("KEY = " + tc.value + "\n");
    ASSERT_EQ(specs.size(), 1u) << tc.value;
    EXPECT_EQ(specs[0].DefaultValue, tc.value);
    EXPECT_EQ(specs[0].Type, tc.want) << tc.value;
  }
}

// Choices found in the description override the type the default would give: "true" and "5" both
// end up as Enum. When no list is recognized the default decides again, as with 10 after the
// unquoted "one of a, b".
TEST(Parse, EnumChoicesFromDescription) {
  struct Case {
    std::string name, description, value;
    Type type;
    std::vector<std::string> choices;
  };
  // After "one of" the choices must be quoted, while the "values" forms take a bare comma list.
  // Blanks around items and the closing punctuation are dropped, but a dot inside "repo.code"
  // stays. A single item is not a choice, so "foo" leaves a String.
  const Case cases[] = {
      {"one of, quoted", R"(Either one of "a", "b" or "c".)", "true", Type::Enum, {"a", "b", "c"}},
      {"one of, or", R"(ONE OF  "x" or "y")", "5", Type::Enum, {"x", "y"}},
      {"allowed values", "Allowed values: a, b, c.", "", Type::Enum, {"a", "b", "c"}},
      {"valid values", "valid values x+y, repo.code ,z;", "", Type::Enum, {"x+y", "repo.code", "z"}},
      {"single allowed value", "allowed values foo", "", Type::String, {}},
      {"one of, unquoted", "one of a, b", "10", Type::Int, {}},
  };
  for (const auto& tc : cases) {
    auto specs = Parse(";; " + tc.description + "\n;KEY = " + tc.value + "\n");
    ASSERT_EQ(specs.size(), 1u) << tc.name;
    EXPECT_EQ(specs[0].Type, tc.type) << tc.name;
    EXPECT_EQ(specs[0].Choices, tc.choices) << tc.name;
  }
}

// The remark has to be cut before the type is inferred, since "10 ;remark" as a whole would not be
// an Int.
TEST(Parse, CommentedKeyWithRemark) {
  auto specs = Parse(";KEY = 10 ;remark\n");
  ASSERT_EQ(specs.size(), 1u);
  EXPECT_EQ(specs[0].DefaultValue, "10");
  EXPECT_EQ(specs[0].Type, Type::Int);
}

// Description lines collect until a key takes them. Blank lines and empty ";;" lines keep the
// collected text, while a banner, a header or any other comment discards it.
TEST(Parse, Descriptions) {
  struct Case {
    std::string name, ini, want;
  };
  const Case cases[] = {
      {"paragraph lines joined", ";; first\n;;   second  \n;K = v\n", "first second"},
      {"blank line keeps description", ";; about K\n\n;K = v\n", "about K"},
      {"paragraphs joined", ";; one\n;;\n;; two\n;K = v\n", "one two"},
      {"banner resets", ";; about K\n;;;;;;;;\n;K = v\n", ""},
      {"header resets", ";; about K\n[s]\nK = v\n", ""},
      {"other line resets", ";; about K\n; just a remark\n;K = v\n", ""},
      {"taken by one key only", ";; about A\n;A = 1\n;B = 2\n", ""},
      {"crlf", ";; about K\r\n;K = v\r\n", "about K"},
  };
  for (const auto& tc : cases) {
    auto specs = Parse(tc.ini);
    ASSERT_FALSE(specs.empty()) << tc.name;
    // The last spec is the one examined because the "taken by one key only" case yields two, and
    // it is B that must come out without a description.
    EXPECT_EQ(specs.back().Description, tc.want) << tc.name;
  }
}

// A header or key may be commented with one semicolon, but two make it description text, so
// "not.a.header" opens no section. A name with a blank in it and a line without an equals sign
// yield no key, whereas "K=" counts with an empty default.
TEST(Parse, SectionsAndKeyLines) {
  auto specs = Parse(
      "TOP = 1\n"
      "[server]\n"
      "DOMAIN = localhost\n"
      ";[cache]\n"
      ";ADAPTER = memory\n"
      "; [actions]\n"
      ";ENABLED = true\n"
      ";;[not.a.header]\n"
      ";bad key = 1\n"
      ";NO_EQUALS\n"
      "[ spaced ]\n"
      "K=\n");
  std::vector<std::string> got;
  for (const auto& s : specs) got.push_back(KeyRef{s.Section, s.Key}.String());
  // Blanks inside the brackets belong to the section name: the last entry is in section " spaced
  // ", not "spaced".
  EXPECT_THAT(got, ElementsAre("TOP", "[server] DOMAIN", "[cache] ADAPTER", "[actions] ENABLED",
                               "[ spaced ] K"));
}

// The middle line is 3 + 1048576 bytes long. Parsing stops there without an error: A, read before
// it, is kept, and B after it is never reached.
TEST(Parse, OverlongLineEndsTheParse) {
  std::string ini = "A = 1\n;; " + std::string(size_t{1} << 20, 'x') + "\nB = 2\n";
  auto specs = Parse(ini);
  ASSERT_EQ(specs.size(), 1u);
  EXPECT_EQ(specs[0].Key, "A");
}

// The same key name in [t] is a separate entry, so it neither replaces the value found for [s] nor
// counts as its duplicate. Section names are case-sensitive, which is why "S" finds nothing.
TEST(Catalog, DuplicatesKeptLastLookedUp) {
  auto c = Catalog::Build("[s]\nK = 1\nK = 2\n[t]\nK = 3\n", "9.9.9");
  EXPECT_EQ(c.Version(), "9.9.9");
  EXPECT_THAT(c.AllKeys(), ElementsAre(KeyRef{"s", "K"}, KeyRef{"s", "K"}, KeyRef{"t", "K"}));
  EXPECT_EQ(c.Lookup("s", "K")->DefaultValue, "2");
  EXPECT_THAT(c.Sections(), ElementsAre("s", "t"));
  EXPECT_FALSE(c.Lookup("S", "K"));
}

// Sections must be empty here and not hold "", because the top section is listed only when it has
// a key.
TEST(Catalog, EmptyKnowsNothing) {
  Catalog c;
  EXPECT_FALSE(c.Lookup("", "APP_NAME"));
  EXPECT_THAT(c.AllKeys(), IsEmpty());
  EXPECT_THAT(c.Sections(), IsEmpty());
  EXPECT_EQ(c.Version(), "");
}

// The newer file stands first in the array, so taking the first match without comparing names
// would fail. The version text carries a blank and a newline to show that both ends are trimmed.
TEST(ReadSnapshot, PicksFirstExampleByName) {
  const EmbeddedFile files[] = {
      {"readme.txt", "x"},
      {"app.example-1.28.0.ini", "newer"},
      {"app.example-1.27.0.ini", "older"},
  };
  auto snap = ReadSnapshot(files, " 1.27.0\n");
  ASSERT_TRUE(snap) << snap.error().Message();
  EXPECT_EQ(snap->Bytes, "older");
  EXPECT_EQ(snap->Version, "1.27.0");
}

// Each name meets half of the pattern, one the prefix and the other the suffix; both are required.
TEST(ReadSnapshot, NoExample) {
  const EmbeddedFile files[] = {{"app.example-1.27.0.txt", "x"}, {"example-1.27.0.ini", "y"}};
  auto snap = ReadSnapshot(files, "1.27.0\n");
  ASSERT_FALSE(snap);
  EXPECT_TRUE(snap.error().Is(kNoEmbeddedExample));
  EXPECT_EQ(snap.error().Message(), "schema: no embed/app.example-*.ini found in the build");
}

}  // namespace
}  // namespace hovrel::schema
