/*
 * Covers app.ini handling from text to Document and back: the written layout, values that must
 * survive a round trip, parse errors, queries, edits and the view Gitea's reader has. Inputs are
 * short literal files, and most checks compare complete output or complete messages, so a change
 * of spacing or wording shows up here. The round-trip test also goes through Apply and a real
 * file. The last tests cover the description of the database and the list of compound keys.
 */
#include "internal/config/document.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "internal/config/apply.hpp"
#include "internal/testkit/tempdir.hpp"

namespace hovrel::config {
namespace {

// The message is asked for only on failure, since a parsed result has no error to read. After a
// failure the test goes on with an empty document.
Document mustParse(std::string_view text) {
  auto doc = ParseBytes(text);
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().Message());
  return doc ? *doc : Document{};
}

std::string mustBytes(const Document& doc) {
  auto out = doc.Bytes();
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().Message());
  return out ? *out : "";
}

// Parses and writes once without edits, so the expected text is what the writer makes of each
// input.
TEST(DocumentLayout, Goldens) {
  struct Case {
    std::string name;
    std::string input;
    std::string want;
  };
  // Alignment counts a key as it is written, with its quotes: `a=b` takes 5 characters and the
  // triple-quoted c`d takes 9, so the equals signs in that section stand behind column 9. A
  // comment at the end of the file has no header or key to belong to and is lost, whereas one
  // before a header or key is kept.
  const Case cases[] = {
      {"only sections: no leading empty line", "[server]\nHTTP_PORT=3000\n",
       "[server]\nHTTP_PORT = 3000\n"},
      {"default section first, explicit DEFAULT merged and not written",
       "A=1\n[s]\nB=2\n[DEFAULT]\nC=3\n", "A = 1\nC = 3\n\n[s]\nB = 2\n"},
      {"equals aligned per section", "[server]\nHTTP_PORT = 3000\nDOMAIN = localhost\n[x]\nK=v\n",
       "[server]\nHTTP_PORT = 3000\nDOMAIN    = localhost\n\n[x]\nK = v\n"},
      {"empty value keeps the blank after the equals sign", "[s]\nKEY =\n", "[s]\nKEY = \n"},
      {"inline comment text is part of the value",
       "[database]\nHOST = 127.0.0.1:3306 ; can use socket\nPASSWD = a #b\n",
       "[database]\nHOST   = 127.0.0.1:3306 ; can use socket\nPASSWD = a #b\n"},
      {"comments attached to headers and keys, trailing comment dropped",
       "; top\n#  server part  \n[server] # inline\n; about port\nHTTP_PORT = 1\n;; end\n",
       "; top\n# server part\n# inline\n[server]\n; about port\nHTTP_PORT = 1\n"},
      {"doubled comment marker written with a blank", ";;Default Configuration\nK = v\n",
       "; ;Default Configuration\nK = v\n"},
      {"multi-line and backquote values in triple quotes",
       "[s]\nA = \"\"\"one\ntwo\"\"\"\nB = x`y\n",
       "[s]\nA = \"\"\"one\ntwo\"\"\"\nB = \"\"\"x`y\"\"\"\n"},
      {"quoted values quoted again, in backquotes",
       "[database]\nPASSWD = `p#ss`\nUSER = \"gitea\"\nNAME = 'db'\n",
       "[database]\nPASSWD = `p#ss`\nUSER   = `gitea`\nNAME   = `db`\n"},
      {"key names with delimiters or quotes are quoted; quotes count for alignment",
       "[s]\n`a=b` = 1\n\"\"\"c`d\"\"\" = 2\nE = 3\n",
       "[s]\n`a=b`     = 1\n\"\"\"c`d\"\"\" = 2\nE         = 3\n"},
      {"repeated section header continues the first section", "[a]\nX=1\n[b]\nY=2\n[a]\nZ=3\n",
       "[a]\nX = 1\nZ = 3\n\n[b]\nY = 2\n"},
      {"empty section keeps its header", "[a]\n[b]\nK=v\n", "[a]\n\n[b]\nK = v\n"},
      {"empty input", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mustBytes(mustParse(c.input)), c.want);
  }
}

TEST(DocumentLayout, SetValuesNeedingQuotes) {
  Document doc;
  ASSERT_TRUE(doc.Set("server", "DOMAIN", "example.org"));
  ASSERT_TRUE(doc.Set("server", "PAD", " padded "));
  // Added after [server] exists, yet written first, because the headerless section has its place
  // at the top of the document.
  ASSERT_TRUE(doc.Set("", "APP_NAME", "My #1 Gitea"));
  // A line break cannot stand in a bare value, so the writer uses triple quotes; the blanks around
  // PAD would be trimmed on reading, so it gets double quotes.
  ASSERT_TRUE(doc.Set("server", "MULTI", "a\nb"));
  EXPECT_EQ(mustBytes(doc),
            "APP_NAME = My #1 Gitea\n\n"
            "[server]\nDOMAIN = example.org\nPAD    = \" padded \"\nMULTI  = \"\"\"a\nb\"\"\"\n");
  // Reading the output again proves that the added quotes are not taken as part of the values.
  Document back = mustParse(mustBytes(doc));
  EXPECT_EQ(back.Value("server", "PAD"), " padded ");
  EXPECT_EQ(back.Value("server", "MULTI"), "a\nb");
}

// Takes each value through parse, write to a file and parse again. The value has to be right after
// the first parse as well as the second, so an error in reading cannot be hidden by a matching one
// in writing.
TEST(DocumentRoundTrip, ValuesSurviveParseWriteParse) {
  struct Case {
    std::string name;
    std::string input;
    std::string section;
    std::string key;
    std::string want;
  };
  const Case cases[] = {
      {"inline comment kept", "[database]\nHOST = 127.0.0.1:3306 ; socket\n", "database", "HOST",
       "127.0.0.1:3306 ; socket"},
      {"hash kept", "[database]\nPASSWD = p#ss\n", "database", "PASSWD", "p#ss"},
      {"backquoted", "[database]\nPASSWD = `p#ss`\n", "database", "PASSWD", "p#ss"},
      {"backquoted with blanks", "[s]\nK = ` a ; b `\n", "s", "K", " a ; b "},
      {"double quotes removed", "[s]\nK = \"a b\"\n", "s", "K", "a b"},
      {"single quotes removed", "[s]\nK = 'a'\n", "s", "K", "a"},
      {"inner quote keeps the pair", "[s]\nK = \"a\"b\"\n", "s", "K", "\"a\"b\""},
      {"empty", "[s]\nK =\n", "s", "K", ""},
      {"empty quoted", "[s]\nK = \"\"\n", "s", "K", ""},
      {"multi-line triple quotes", "[s]\nK = \"\"\"one\n  two\n\"\"\"\n", "s", "K", "one\n  two\n"},
      {"multi-line backquotes", "[s]\nK = `one\ntwo` ; gone\n", "s", "K", "one\ntwo"},
      {"trailing backslash does not continue", "[s]\nK = a \\\nL = b\n", "s", "K", "a \\"},
      {"line after the backslash stays a key", "[s]\nK = a \\\nL = b\n", "s", "L", "b"},
      {"duplicate key: last value wins", "[s]\nK = 1\nJ = 0\nK = 2\n", "s", "K", "2"},
      {"DEFAULT header merged", "A = 1\n[DEFAULT]\nB = 2\n", "", "B", "2"},
      {"DEFAULT name addresses the top section", "A = 1\n", "DEFAULT", "A", "1"},
      {"colon delimiter", "[s]\nK: v\n", "s", "K", "v"},
      {"delimiter inside the value", "[s]\nK = a=b:c\n", "s", "K", "a=b:c"},
      {"carriage returns trimmed", "[s]\r\nK = v\r\n", "s", "K", "v"},
      {"UTF-8 byte-order mark", "\xEF\xBB\xBF[s]\nK = v\n", "s", "K", "v"},
      {"Unicode white space trimmed", "[s]\nK = v\xC2\xA0\n", "s", "K", "v"},
      {"quoted key name", "[s]\n`a=b` = c\n", "s", "a=b", "c"},
      {"indented lines", "  [s]\n\tK = v\n", "s", "K", "v"},
      {"section name untrimmed", "[ s ]\nK = v\n", " s ", "K", "v"},
      {"last line without line feed", "[s]\nK = v", "s", "K", "v"},
      {"attached comments stay attached", "; top\n[s] ; head\n# about K\nK = v\n; about L\nL = w\n",
       "s", "L", "w"},
      {"quote inside a value", "[s]\nK = it's \"x\" here\n", "s", "K", "it's \"x\" here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Document first = mustParse(c.input);
    EXPECT_EQ(first.Value(c.section, c.key), c.want);
    testkit::TempDir dir;
    // Apply writes to a new temporary directory for each case, so no file from an earlier case is
    // there.
    ASSERT_TRUE(Apply(dir.Path("app.ini"), first).has_value());
    Document second = mustParse(dir.Read("app.ini"));
    EXPECT_EQ(second.Value(c.section, c.key), c.want);
    // Writing what was just written must change nothing, or repeated edits of a file would keep
    // altering lines nobody touched.
    EXPECT_EQ(mustBytes(second), mustBytes(first)) << "the layout is stable";
  }
}

TEST(DocumentRead, Failures) {
  struct Case {
    std::string input;
    std::string want;
  };
  // Each broken line carries "s3cret", as a line of app.ini or of a rendered
  // template may carry a password: a line is named by its number, a value
  // by its key, and the text never appears.
  const Case cases[] = {
      {"[server s3cret\nK=v\n", "config: parsing INI: unclosed section at line 1"},
      {"[]\n", "config: parsing INI: empty section name at line 1"},
      {"[s]\nK = v\nINTERNAL_TOKEN s3cret\n", "config: parsing INI: key-value delimiter not found at line 3"},
      {"[s]\n\n  s3cret\n", "config: parsing INI: key-value delimiter not found at line 3"},
      {"[s]\n`K` s3cret\n", "config: parsing INI: key-value delimiter not found at line 2"},
      {"[s]\n= s3cret\n", "config: parsing INI: empty key name at line 2"},
      {"[s]\n\"\" = s3cret\n", "config: parsing INI: error creating new key: empty key name"},
      {"[s]\nK = v\nPASSWD = `s3cret\nmore s3cret",
       "config: parsing INI: missing closing key quote for the value of [s] PASSWD from line 3"},
      {"PASSWD = `s3cret\n", "config: parsing INI: missing closing key quote for the value of PASSWD from line 1"},
      {"[s]\n`K = s3cret\n", "config: parsing INI: missing closing key quote at line 2"},
      {"\xEF\xBB\xBF[s]\r\nK = v\r\ns3cret\r\n", "config: parsing INI: key-value delimiter not found at line 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto doc = ParseBytes(c.input);
    ASSERT_FALSE(doc.has_value());
    // An exact comparison also proves that the message holds nothing of the input beyond section
    // and key names.
    EXPECT_EQ(doc.error().Message(), c.want);
  }
}

// Parse hands the bytes to ParseBytes, so a single value is enough to show that the stream is read
// to its end.
TEST(DocumentRead, ParseFromStream) {
  std::istringstream in("[s]\nK = v\n");
  auto doc = Parse(in);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->Value("s", "K"), "v");
}

TEST(DocumentQuery, SectionsKeysAndValues) {
  // The keys b, B, A are in neither alphabetical nor byte order, so Keys and SortedKeys must give
  // different lists. Byte values put A (65) and B (66) before b (98).
  Document doc =
      mustParse("[server]\nb = 1\nB = 2\nA = 3\n[log.console]\nMODE = file\n[log]\nLEVEL = info\n");
  // "log.console" stays ahead of "log", since the order is that of the file and the dot sets up no
  // hierarchy. "" is missing because the top section has no keys.
  EXPECT_EQ(doc.Sections(), (std::vector<std::string>{"server", "log.console", "log"}));
  EXPECT_EQ(doc.Keys("server"), (std::vector<std::string>{"b", "B", "A"}));
  EXPECT_EQ(doc.SortedKeys("server"), (std::vector<std::string>{"A", "B", "b"}));
  EXPECT_TRUE(doc.Keys("nope").empty());
  EXPECT_EQ(doc.Value("nope", "A"), std::nullopt);
  EXPECT_EQ(doc.Value("Server", "A"), std::nullopt) << "names are case-sensitive";
  EXPECT_TRUE(doc.HasSection("log"));
  EXPECT_TRUE(doc.HasKey("log", "LEVEL"));
  EXPECT_FALSE(doc.HasKey("log.console", "LEVEL"));

  // A dotted section is its own section: nothing is inherited from "log".
  EXPECT_EQ(doc.Value("log.console", "LEVEL"), std::nullopt);
  ASSERT_TRUE(doc.Set("log.console", "LEVEL", "warn"));
  EXPECT_EQ(doc.Value("log.console", "LEVEL"), "warn");
  // The write to "log.console" must leave the section "log" as it was.
  EXPECT_EQ(doc.Value("log", "LEVEL"), "info");
}

TEST(DocumentSet, PlacesAndErrors) {
  Document doc = mustParse("A = 1\n[server]\nX = 1\nY = 2\n");
  // The four edits cover the possible places: X is replaced where it stands, Z goes to the end of
  // its section, B joins the top section above [server], and [new] is created at the end of the
  // document.
  ASSERT_TRUE(doc.Set("server", "X", "10"));
  ASSERT_TRUE(doc.Set("server", "Z", "3"));
  ASSERT_TRUE(doc.Set("", "B", "2"));
  ASSERT_TRUE(doc.Set("new", "K", "v"));
  EXPECT_EQ(mustBytes(doc), "A = 1\nB = 2\n\n[server]\nX = 10\nY = 2\nZ = 3\n\n[new]\nK = v\n");

  // The key name is empty, so the message shows nothing between "[server] " and the colon.
  auto st = doc.Set("server", "", "v");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "config: new key [server] : error creating new key: empty key name");

  // The section is made before the key is refused, and stays.
  auto fresh = doc.Set("later", "", "v");
  ASSERT_FALSE(fresh.has_value());
  EXPECT_EQ(fresh.error().Message(),
            "config: new key [later] : error creating new key: empty key name");
  EXPECT_TRUE(doc.HasSection("later"));
  EXPECT_EQ(doc.Sections().back(), "later");

  Document empty;
  EXPECT_TRUE(empty.Sections().empty());
  // The empty top section must leave no trace in the output, not even a line break.
  EXPECT_EQ(mustBytes(empty), "");
}

TEST(DocumentSet, RequotesValuesThatWereQuoted) {
  // That a value was quoted is remembered with the key and outlives Set. The new value holds both
  // comment characters, and in backquotes Gitea's reader takes it whole instead of ending at "n".
  Document doc = mustParse("[database]\nPASSWD = `old`\n");
  ASSERT_TRUE(doc.Set("database", "PASSWD", "n#w;pw"));
  EXPECT_EQ(mustBytes(doc), "[database]\nPASSWD = `n#w;pw`\n");
}

// Set accepts these names and values; the check comes when the document is serialised. A caller
// must therefore look at the result of Bytes even if each Set succeeded.
TEST(DocumentBytes, RefusesWhatWouldReadBackDifferently) {
  struct Case {
    std::string name;
    std::string section;
    std::string key;
    std::string value;
    std::string want;
  };
  // Each entry would be read as something else: the outer quotes of "secret" would be removed, a
  // line break would split a name in two, and "#K" would become a comment. Keys of the top section
  // are named without brackets, as in the case with the leading blank.
  const Case cases[] = {
      {"surrounding quotes would be stripped", "database", "PASSWD", "\"secret\"",
       "config: serialising INI: value of [database] PASSWD would not read back unchanged"},
      {"leading triple quote would swallow lines", "s", "K", "\"\"\"x",
       "config: serialising INI: value of [s] K would not read back unchanged"},
      {"closing triple quote inside a multi-line value", "database", "PASSWD",
       "hunter2\"\"\"\nsecond",
       "config: serialising INI: value of [database] PASSWD would not read back unchanged"},
      {"section name with a line break", "a\nb", "K", "v",
       "config: serialising INI: section [a\nb] would not read back unchanged"},
      {"key name with a line break", "s", "A\nB", "v",
       "config: serialising INI: key [s] A\nB would not read back"},
      {"key name with a leading blank", "", " K", "v",
       "config: serialising INI: key  K would not read back"},
      {"key name read as a comment", "s", "#K", "v",
       "config: serialising INI: key [s] #K would not read back"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Document doc;
    // Has to succeed, or the refusal could not be put down to Bytes.
    ASSERT_TRUE(doc.Set(c.section, c.key, c.value));
    auto out = doc.Bytes();
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().Message(), c.want);
  }
}

// What tells two app.ini's databases apart: where the data is, read as
// Gitea reads it; never who connects or with which password.
// A value as Gitea's reader takes it: an unquoted one ends at an inline
// comment, and "%(NAME)s" takes NAME's value from the same section or the
// top one; a name it cannot find stops the replacing.
TEST(GiteaValue, CommentsAndInterpolation) {
  // C needs two passes: INNER comes from its own section, then BASE from the top one. E names
  // itself, finds no E in the top section and stays as written, as does D with its unknown name. F
  // holds the same reference twice, and both are replaced by A's value without its comment.
  const config::Document doc = mustParse(
      "BASE = top\n[security]\nA = k1 ; note\nB = `k#2`\nC = %(INNER)s\nINNER = %(BASE)s-x\nD = %(NOPE)s\n"
      "E = %(E)s\nF = %(A)s/%(A)s\n");
  struct Case {
    const char* key;
    const char* want;
  } cases[] = {
      {"A", "k1"}, {"B", "k#2"}, {"C", "top-x"}, {"D", "%(NOPE)s"}, {"E", "%(E)s"}, {"F", "k1/k1"},
      {"MISSING", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(doc.GiteaValue("security", c.key), c.want);
  }
}

// The inputs carry USER and PASSWD, and the exact comparison shows that neither gets into the
// result.
TEST(DatabaseNamed, WhereTheDataIsAndNoCredential) {
  struct Case {
    std::string section;
    std::string want;
  };
  // Extra keys check that the type decides what counts: HOST is ignored for sqlite3 and SCHEMA for
  // mysql. The semicolon in `gitea;db` belongs to the name because it is quoted, while the
  // unquoted PATH ends at its comment.
  const Case cases[] = {
      {"DB_TYPE = sqlite3\nPATH = /var/lib/gitea/data/gitea.db ; Gitea's file\nHOST = ignored:1\n",
       "sqlite3 /var/lib/gitea/data/gitea.db"},
      {"DB_TYPE = postgres\nHOST = 127.0.0.1:5432\nNAME = gitea\nUSER = gitea\nPASSWD = `secret pw`\n",
       "postgres 127.0.0.1:5432/gitea"},
      {"DB_TYPE = postgres\nHOST = db:5432\nNAME = gitea\nSCHEMA = tenant\n", "postgres db:5432/gitea?schema=tenant"},
      {"DB_TYPE = mysql\nHOST = /run/mysqld/mysqld.sock\nNAME = `gitea;db`\nSCHEMA = ignored\nPASSWD = pw\n",
       "mysql /run/mysqld/mysqld.sock/gitea;db"},
      {"HOST = db\nNAME = gitea\n", "no [database] DB_TYPE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    // The section header is added here, so the cases list just the keys.
    EXPECT_EQ(DatabaseNamed(mustParse("[database]\n" + c.section)), c.want);
  }
}

TEST(CompoundKeys, ExactMatchOnly) {
  for (auto [s, k] : {std::pair{"database", "DB_TYPE"},
                      {"mailer", "PROTOCOL"},
                      {"session", "PROVIDER"},
                      {"cache", "ADAPTER"},
                      {"oauth2", "ENABLED"}}) {
    EXPECT_TRUE(IsCompoundKey(s, k)) << s << " " << k;
  }
  // Each of these differs from a listed pair in one point: the case of the section, the section
  // itself, or the case of the key.
  EXPECT_FALSE(IsCompoundKey("Mailer", "PROTOCOL"));
  EXPECT_FALSE(IsCompoundKey("server", "PROTOCOL"));
  EXPECT_FALSE(IsCompoundKey("mailer", "protocol"));
}

}  // namespace
}  // namespace hovrel::config
