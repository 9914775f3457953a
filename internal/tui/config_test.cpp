/*
 * Checks the configuration screens from row building and masking up to whole key sequences. The
 * plain functions are tested with tables; the screens run inside a harness whose driver, drv,
 * sends keys to app while ops records the operations asked for. That core writes no app.ini, so a
 * test that needs a changed file writes it itself. Fixtures keep their files in a temporary
 * directory, and the loops reset recorded calls or reopen the screen so that one case doesn't
 * affect the next.
 */
#include "internal/tui/config.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/testkit/tempdir.hpp"
#include "internal/tui/menu.hpp"
#include "internal/tui/testscreens_test.hpp"

namespace hovrel::tui {
namespace {

using schema::Type;

// The secrets of the app.ini below; no view may ever hold one of them.
const std::vector<std::string> kSecrets = {"zq9xw7vk", "mq8vj2", "rp4wz6"};

// A catalog held in a plain vector that a test can fill freely. AllKeys keeps repeated entries and
// their order, since the row order is part of what is checked.
class FakeSchema final : public SchemaLookup {
 public:
  std::vector<schema::Spec> specs;
  std::vector<schema::KeyRef> AllKeys() const override {
    std::vector<schema::KeyRef> out;
    for (const schema::Spec& s : specs) out.push_back({s.Section, s.Key});
    return out;
  }
  std::optional<schema::Spec> Lookup(std::string_view section, std::string_view key) const override {
    // Runs through to the end without stopping at a match, so the last entry for a key wins.
    std::optional<schema::Spec> found;
    for (const schema::Spec& s : specs) {
      if (s.Section == section && s.Key == key) found = s;
    }
    return found;
  }
};

schema::Spec spec(std::string section, std::string key, Type t, std::string def,
                  std::vector<std::string> choices = {}) {
  return schema::Spec{.Section = std::move(section),
                      .Key = std::move(key),
                      .DefaultValue = std::move(def),
                      .Description = "About " + key + ".",
                      .Type = t,
                      .Choices = std::move(choices)};
}

FakeSchema smallSchema() {
  FakeSchema s;
  s.specs = {
      spec("", "APP_NAME", Type::String, "Gitea"),
      spec("server", "DOMAIN", Type::String, "localhost"),
      spec("server", "PROTOCOL", Type::Enum, "http", {"http", "https", "fcgi"}),
      spec("server", "HTTP_PORT", Type::Int, "3000"),
      spec("server", "OFFLINE_MODE", Type::Bool, "true"),
      spec("database", "DB_TYPE", Type::Enum, "mysql", {"mysql", "postgres"}),
      spec("database", "DB_TYPE", Type::Enum, "sqlite3", {"mysql", "postgres", "sqlite3"}),
      spec("security", "SECRET_KEY", Type::String, ""),
      spec("storage", "MINIO_SECRET_ACCESS_KEY", Type::String, "minio-default"),
      spec("cache", "HOST", Type::String, ""),
      spec("log", "LEVEL", Type::Enum, "Info"),
  };
  // Gives the detail page a key that is in the catalog but has no description.
  s.specs.back().Description = "";
  return s;
}

// Made to hit the edge cases: PROTOCOL holds a value outside its choices, zeta and B stand before
// the keys they sort after, and HOST hides a password inside a URL. OFFLINE_MODE, DB_TYPE and
// LEVEL are left out so that their rows are unset.
constexpr std::string_view kAppIni =
    "APP_NAME = Gitea\n"
    "CUSTOM_TOP = 1\n"
    "\n[server]\n"
    "DOMAIN = git.example.org\n"
    "HTTP_PORT = 3000\n"
    "PROTOCOL = gopher\n"
    "zeta = 1\n"
    "Alpha = 2\n"
    "\n[security]\n"
    "SECRET_KEY = zq9xw7vk\n"
    "\n[storage]\n"
    "MINIO_SECRET_ACCESS_KEY = mq8vj2\n"
    "\n[cache]\n"
    "HOST = redis://:rp4wz6@127.0.0.1:6379/0\n"
    "\n[extra]\n"
    "B = 2\n"
    "A = 1\n";

std::optional<config::Document> parse(std::string_view text) {
  auto d = config::ParseBytes(text);
  if (!d) return std::nullopt;
  return *d;
}

// Searches for the full text of each secret, so it catches one drawn anywhere in the view but not
// a part of one.
void expectNoSecret(const std::string& view, const std::string& where) {
  for (const std::string& s : kSecrets) EXPECT_EQ(view.find(s), std::string::npos) << where << " shows " << s;
}

TEST(ConfigBrowseItems, CatalogRowsThenCustomRowsBySection) {
  FakeSchema schema = smallSchema();
  std::vector<std::string> got;
  for (const ConfigKeyItem& it : BuildConfigBrowseItems(parse(kAppIni), schema)) {
    // Flattens a row into one string: an unset key has no "=", and a key without a Spec ends in "
    // custom". Values are in the clear here because rows hold the real data and masking happens in
    // Title and FilterValue.
    got.push_back(it.Section + "." + it.Key + (it.HasCurrent ? "=" + it.Current : "") + (it.Spec ? "" : " custom"));
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     ".APP_NAME=Gitea",
                     "server.DOMAIN=git.example.org",
                     "server.PROTOCOL=gopher",
                     "server.HTTP_PORT=3000",
                     "server.OFFLINE_MODE",
                     "database.DB_TYPE",
                     "database.DB_TYPE",
                     "security.SECRET_KEY=zq9xw7vk",
                     "storage.MINIO_SECRET_ACCESS_KEY=mq8vj2",
                     "cache.HOST=redis://:rp4wz6@127.0.0.1:6379/0",
                     "log.LEVEL",
                     ".CUSTOM_TOP=1 custom",
                     "server.Alpha=2 custom",
                     "server.zeta=1 custom",
                     "extra.A=1 custom",
                     "extra.B=2 custom",
                 }));
  // Without app.ini (missing, unreadable or unparsable): the catalog alone, nothing set.
  std::vector<ConfigKeyItem> bare = BuildConfigBrowseItems(std::nullopt, schema);
  // 11 catalog entries, the doubled one included, and none of the five custom rows that app.ini
  // adds.
  ASSERT_EQ(bare.size(), schema.specs.size());
  for (const ConfigKeyItem& it : bare) {
    EXPECT_EQ(it.Title().find(" = "), std::string::npos);
    EXPECT_TRUE(it.Description().ends_with("  (using default)")) << it.Description();
  }
  // The later of two entries describes a key listed twice.
  EXPECT_EQ(bare[5].Spec->DefaultValue, "sqlite3");
}

// Checks the three texts the list gets for a row. Each must hide a secret by itself, since the
// title, the description and the filter could each give it away.
TEST(ConfigBrowseItems, TitleDescriptionAndFilterMaskSecrets) {
  FakeSchema schema = smallSchema();
  auto item = [&](std::string section, std::string key, std::optional<std::string> value) {
    ConfigKeyItem it{.Section = section, .Key = key, .Spec = schema.Lookup(section, key)};
    // The comma joins both assignments under the one if. An absent value thus leaves the key
    // unset, while an empty string makes it set but empty.
    if (value) it.Current = *value, it.HasCurrent = true;
    return it;
  };
  struct Case {
    ConfigKeyItem it;
    std::string title, description, filter;
  };
  // The pairs to keep in mind are unset against empty, and HOST with a password against HOST
  // without one. In the control-character rows the title is escaped, while the filter text keeps
  // the raw bytes because it is matched and not drawn.
  for (const Case& c : std::vector<Case>{
           {item("server", "DOMAIN", std::nullopt), "[server] DOMAIN",
            "default: localhost  ·  string  (using default)", "server.DOMAIN "},
           {item("server", "DOMAIN", "localhost"), "[server] DOMAIN = localhost",
            "default: localhost  ·  string  (matches default)", "server.DOMAIN localhost"},
           {item("server", "DOMAIN", "git.example.org"), "[server] DOMAIN = git.example.org",
            "default: localhost  ·  string  (override)", "server.DOMAIN git.example.org"},
           {item("", "APP_NAME", ""), "APP_NAME = ", "default: Gitea  ·  string  (override)", ".APP_NAME "},
           {item("security", "SECRET_KEY", std::nullopt), "[security] SECRET_KEY",
            "default: (empty)  ·  string  (using default)", "security.SECRET_KEY "},
           {item("security", "SECRET_KEY", "zq9xw7vk"), "[security] SECRET_KEY = ********",
            "default: (empty)  ·  string", "security.SECRET_KEY "},
           {item("security", "SECRET_KEY", ""), "[security] SECRET_KEY = ", "default: (empty)  ·  string",
            "security.SECRET_KEY "},
           // Set to its default: saying so would tell the default is in use.
           {item("storage", "MINIO_SECRET_ACCESS_KEY", "minio-default"),
            "[storage] MINIO_SECRET_ACCESS_KEY = ********", "default: ********  ·  string",
            "storage.MINIO_SECRET_ACCESS_KEY "},
           {item("cache", "HOST", "redis://:rp4wz6@127.0.0.1:6379/0"), "[cache] HOST = ********",
            "default: (empty)  ·  string", "cache.HOST "},
           {item("cache", "HOST", "redis://127.0.0.1:6379/0"), "[cache] HOST = redis://127.0.0.1:6379/0",
            "default: (empty)  ·  string  (override)", "cache.HOST redis://127.0.0.1:6379/0"},
           {item("extra", "A", "1"), "[extra] A = 1", "(custom — not in schema)", "extra.A 1"},
           // app.ini is git's: its controls are drawn, not obeyed.
           {item("", "APP_NAME", "x\x1b]52;c;aGk=\x07\n"), "APP_NAME = x\\x1b]52;c;aGk=\\a\\n",
            "default: Gitea  ·  string  (override)", ".APP_NAME x\x1b]52;c;aGk=\x07\n"},
           {item("extra", "K\u009b2J", "v"), "[extra] K\\u009b2J = v", "(custom — not in schema)", "extra.K\u009b2J v"},
       }) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(c.it.Title(), c.title);
    EXPECT_EQ(c.it.Description(), c.description);
    EXPECT_EQ(c.it.FilterValue(), c.filter);
  }
}

// Covers the wrap at both ends, values that match no choice, and lists that are empty or hold a
// choice twice.
TEST(ConfigBrowse, NextEnumChoice) {
  const std::vector<std::string> abc = {"a", "b", "c"};
  struct Case {
    std::vector<std::string> choices;
    std::string current;
    int dir;
    std::string want;
  };
  // From "c" forward the index is (2 + 1) % 3 = 0, so "a". "A" matches nothing, as case counts,
  // and falls back to the first choice; a match would have given "b". With x, x, y the first x is
  // found at 0, so the next choice is the x at 1.
  for (const Case& c : std::vector<Case>{{abc, "a", +1, "b"},
                                         {abc, "c", +1, "a"},
                                         {abc, "a", -1, "c"},
                                         {abc, "b", -1, "a"},
                                         {abc, "zzz", +1, "a"},
                                         {abc, "zzz", -1, "c"},
                                         {abc, "", +1, "a"},
                                         {abc, "A", +1, "a"},
                                         {{"x", "x", "y"}, "x", +1, "x"},
                                         {{}, "a", +1, ""},
                                         {{}, "", -1, ""}}) {
    EXPECT_EQ(NextEnumChoice(c.choices, c.current, c.dir), c.want) << c.current << " " << c.dir;
  }
}

// Success with a document, success without one and failure are three different results; the
// browser's reader later merges the last two.
TEST(ConfigBrowse, ReadAppIniOnlyReadsRegularFiles) {
  testkit::TempDir dir;
  dir.Write("app.ini", "[server]\nDOMAIN = d\n");
  dir.Write("broken.ini", "[server\nDOMAIN = d\n");
  const std::string fifo = dir.Path("fifo").string();
  // Opening a FIFO for reading normally blocks until something opens it for writing, and nothing
  // does so here. A reader that waited would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto ok = ReadAppIni(dir.Path("app.ini").string());
  // Two layers are checked: that the read succeeded, and that it found a document.
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ((*ok)->Value("server", "DOMAIN"), "d");
  auto missing = ReadAppIni(dir.Path("none.ini").string());
  // The result holds no error although the optional inside it is empty.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  // Returns at once rather than waiting for a writer.
  EXPECT_FALSE(ReadAppIni(fifo));
  EXPECT_FALSE(ReadAppIni(dir.path().string()));
  EXPECT_FALSE(ReadAppIni(dir.Path("broken.ini").string()));
}

// The browser in the frame over the recording core, on the small catalog
// and an app.ini in a temporary directory.
struct Browser : Harness, ::testing::Test {
  testkit::TempDir dir;
  FakeSchema schema = smallSchema();
  // Members are initialised in the order they are declared, so dir has to stay above path, whose
  // initialiser writes into it.
  std::string path = dir.Write("app.ini", kAppIni).string();

  BrowseSource source() {
    // Captures the path by value and parses the file again on each call, which lets a test change
    // app.ini between leaving the browser and coming back.
    return {.Read = [p = path]() -> std::optional<config::Document> {
              auto d = ReadAppIni(p);
              return d ? std::move(*d) : std::nullopt;
            },
            .Schema = &schema};
  }
  void open() {
    app.SetCurrent(std::make_unique<ConfigBrowseScreen>(app.Environment(), source()));
    drv.Start();
  }
  ConfigBrowseScreen* browser() const { return Current<ConfigBrowseScreen>(); }
  // Filters for text and opens the first match.
  void openKey(const std::string& text) {
    // The first Enter ends the typing and leaves the filter applied; the second opens the selected
    // row. With one press the detail page would not be open yet.
    drv.Key("/");
    drv.Type(text);
    drv.Key("enter");
    drv.Key("enter");
    // A failed ASSERT returns from this helper and not from the test that called it.
    ASSERT_NE(browser(), nullptr);
    ASSERT_TRUE(browser()->Detail().has_value()) << text;
  }
};

// For each key and keypress, checks that the screen either explains a refusal or opens the editor,
// and that no operation starts in either case.
TEST_F(Browser, NoticeTable) {
  struct Case {
    std::string filter;  // opens the key
    std::string key;     // pressed on its detail page
    std::string notice;  // empty: the editor opens
  };
  // Written out in full because the constants are in an unnamed namespace in config.cpp and can't
  // be used from here.
  const std::string safe = "Secret key — managed by hovrel secrets; use Secrets → Rotate.";
  const std::string compound = "Compound key — depends on accompanying keys; use Config → Apply.";
  // DB_TYPE is an enum with choices, so "t" would cycle it if the compound check didn't come
  // first. LEVEL reaches the message about missing choices since its list is empty.
  for (const Case& c : std::vector<Case>{
           {"security.SECRET_KEY", "e", safe},
           {"security.SECRET_KEY", "enter", safe},
           {"security.SECRET_KEY", "t", safe},
           {"security.SECRET_KEY", "left", safe},
           {"database.DB_TYPE", "e", compound},
           {"database.DB_TYPE", "t", compound},
           {"extra.A", "t", "Unknown key — cycle works only on bool / enum; press `e` to edit."},
           {"extra.A", "e", ""},
           {"log.LEVEL", "right", "Enum key has no choices — press `e` to edit."},
           {"server.HTTP_PORT", "t", "←/→/t cycle only bool / enum keys; press `e` to edit any value."},
           {"server.DOMAIN", "left", "←/→/t cycle only bool / enum keys; press `e` to edit any value."},
           {"server.DOMAIN", "e", ""},
       }) {
    SCOPED_TRACE(c.filter + " " + c.key);
    open();
    openKey(c.filter);
    drv.Key(c.key);
    ConfigBrowseScreen* b = browser();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->Notice(), c.notice);
    // The editor and a notice exclude each other: an empty expected notice means that editing must
    // have begun.
    EXPECT_EQ(b->Editing(), c.notice.empty());
    if (!c.notice.empty()) {
      EXPECT_NE(drv.View().find(RenderNotice(c.notice)), std::string::npos);
    }
    EXPECT_EQ(ops.Calls().size(), 0u) << "a refusal started an operation";
    drv.Key("esc");
  }
}

// Collects views from the list, the filter, the detail page and the editor, then searches them
// together for the secrets. The list items are checked directly as well, because a row on another
// page of the list is not drawn.
TEST_F(Browser, MaskedKeysShowNowhere) {
  open();
  std::vector<std::string> views{drv.View()};
  // What the list holds for every row, shown on a page or not.
  for (const uikit::ListItem& it : browser()->ListWidget().Items()) {
    expectNoSecret(it.Title + "\n" + it.Description + "\n" + it.FilterValue, "list item " + it.Title);
  }
  // Position 7 is SECRET_KEY in the small catalog. This shows that the row is there and masked, so
  // the search above didn't pass just because it was missing.
  EXPECT_EQ(browser()->ListWidget().Items()[7].Title, "[security] SECRET_KEY = ********");
  // Typing part of a secret matches nothing.
  for (const std::string& s : kSecrets) {
    drv.Key("/");
    // Takes four characters from inside the secret, such as "q9xw" from zq9xw7vk. A visible row
    // would mean that the filter text still holds the value.
    drv.Type(s.substr(1, 4));
    EXPECT_TRUE(browser()->ListWidget().Visible().empty()) << s;
    views.push_back(drv.View());
    drv.Key("esc");
  }
  for (std::string ref : {"security.SECRET_KEY", "storage.MINIO_SECRET_ACCESS_KEY", "cache.HOST"}) {
    open();
    openKey(ref);
    views.push_back(drv.View());
    EXPECT_NE(drv.View().find(" = ********\n\n"), std::string::npos) << ref;
    // SECRET_KEY refuses the editor, so for it the keys below land on the detail page and change
    // nothing. Where the editor does open, they check that a newly typed character is drawn masked
    // too.
    drv.Key("e");
    views.push_back(drv.View());
    drv.Key("end");
    drv.Type("x");
    views.push_back(drv.View());
  }
  for (const std::string& v : views) expectNoSecret(v, v);
  // The masked key outside the safe ones is edited blind: one "*" per character.
  open();
  openKey("storage.MINIO_SECRET_ACCESS_KEY");
  drv.Key("e");
  ASSERT_TRUE(browser()->Editing());
  // The stored value mq8vj2 has six characters, hence six stars.
  EXPECT_NE(drv.View().find("New value: > ******"), std::string::npos);
  drv.Key("enter");
  ASSERT_EQ(ops.CountOf("SetConfigKey"), 1u);
  // Enter without a change sends the real value. Had the field been filled with the mask, this
  // edit would overwrite the secret with stars.
  EXPECT_EQ(ops.Calls().back().Opts<core::SetConfigKeyOpts>().Value, "mq8vj2");
  expectNoSecret(drv.View(), "progress");
  // An unmasked key is shown and edited in the clear.
  drv.Key("x");
  open();
  openKey("server.DOMAIN");
  EXPECT_TRUE(drv.View().starts_with(TitleStyle().Render("hovrel — Config browse: server.DOMAIN")));
  // The detail page starts with the row's title, so an unmasked value is visible there next to its
  // default.
  EXPECT_NE(drv.View().find("[server] DOMAIN = git.example.org\n\nType:     string\nDefault:  localhost\n"),
            std::string::npos);
}

// Follows each change through: the keys pressed, the options the core receives, the progress
// title, and the browser reopened on the same key with fresh data.
TEST_F(Browser, SetAndToggleComeBackOnTheKeyReRead) {
  struct Case {
    std::string filter;
    std::vector<std::string> keys;
    std::string op, title;
    core::SetConfigKeyOpts set;  // for SetConfigKey
  };
  // ctrl+u empties the field before new text is typed. PROTOCOL holds gopher, which is no choice,
  // so "t" gives the first, http, and "left" the last, fcgi. APP_NAME shows that the cursor starts
  // after the existing text: Gitea and "x" make Giteax.
  for (const Case& c : std::vector<Case>{
           {"server.DOMAIN", {"e", "ctrl+u", "g", "i", "t", "enter"}, "SetConfigKey", "Config set server.DOMAIN",
            {.Section = "server", .Key = "DOMAIN", .Value = "git"}},
           // Not trimmed; the empty text sets the empty value.
           {"server.DOMAIN", {"enter", "ctrl+u", "space", "enter"}, "SetConfigKey", "Config set server.DOMAIN",
            {.Section = "server", .Key = "DOMAIN", .Value = " "}},
           {"server.DOMAIN", {"e", "ctrl+u", "enter"}, "SetConfigKey", "Config set server.DOMAIN",
            {.Section = "server", .Key = "DOMAIN", .Value = ""}},
           {"server.PROTOCOL", {"t"}, "SetConfigKey", "Config set server.PROTOCOL",
            {.Section = "server", .Key = "PROTOCOL", .Value = "http"}},
           {"server.PROTOCOL", {"left"}, "SetConfigKey", "Config set server.PROTOCOL",
            {.Section = "server", .Key = "PROTOCOL", .Value = "fcgi"}},
           {".APP_NAME", {"e", "x", "enter"}, "SetConfigKey", "Config set APP_NAME",
            {.Section = "", .Key = "APP_NAME", .Value = "Giteax"}},
           {"server.OFFLINE_MODE", {"right"}, "ToggleConfigKey", "Config toggle server.OFFLINE_MODE", {}},
       }) {
    SCOPED_TRACE(c.title + " " + c.set.Value);
    // The recorder and the file are shared by the cases, and each case rewrites app.ini further
    // down, so both are put back first.
    ops.calls.clear();
    dir.Write("app.ini", kAppIni);
    open();
    openKey(c.filter);
    for (const std::string& k : c.keys) drv.Key(k);
    ASSERT_EQ(ops.Calls().size(), 1u);
    // Kept in a local so that the reference to its first element stays valid for the checks below.
    const auto calls = ops.Calls();
    const auto& call = calls[0];
    EXPECT_EQ(call.op, c.op);
    if (c.op == "SetConfigKey") {
      const auto& o = call.Opts<core::SetConfigKeyOpts>();
      EXPECT_EQ(o.Section, c.set.Section);
      EXPECT_EQ(o.Key, c.set.Key);
      EXPECT_EQ(o.Value, c.set.Value);
      // The browser sets a key directly; a preview exists for the template apply alone.
      EXPECT_FALSE(o.DryRun);
    } else {
      const auto& o = call.Opts<core::ToggleConfigKeyOpts>();
      EXPECT_EQ(o.Section, "server");
      EXPECT_EQ(o.Key, "OFFLINE_MODE");
      EXPECT_FALSE(o.DryRun);
    }
    auto* p = Current<OpProgressScreen>();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Title(), "hovrel — " + c.title + " DONE");
    // The file changes behind the browser's back; the return reads it afresh.
    std::string changed(kAppIni);
    // 17 is the length of the replaced line with its newline. The new key is put right after it to
    // fall inside [server]; appended to the end of the file it would belong to another section.
    changed.replace(changed.find("HTTP_PORT = 3000\n"), 17, "HTTP_PORT = 3000\nOFFLINE_MODE = false\n");
    dir.Write("app.ini", changed + "\n[zzz]\nNEW_ONE = 1\n");
    drv.Key("x");
    ConfigBrowseScreen* b = browser();
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(b->Detail().has_value());
    // The comparison yields 1 or 0, so a leading dot is cut off: ".APP_NAME" becomes "APP_NAME",
    // while "server.DOMAIN" stays whole.
    EXPECT_EQ(FormatRefShort(b->Detail()->Section, b->Detail()->Key), c.filter.substr(c.filter[0] == '.'));
    // The key was written after the browser had been left, so finding it proves a new read. It
    // comes last because custom rows follow the catalog's.
    EXPECT_EQ(b->Rows().back().Key, "NEW_ONE");
    if (c.op == "ToggleConfigKey") {
      // This value comes from the file written above, as the recording core doesn't toggle
      // anything in it.
      EXPECT_EQ(b->Detail()->Current, "false");
    }
    // The list under the detail has the row selected on its page.
    ASSERT_TRUE(b->ListWidget().Selected().has_value());
    EXPECT_EQ(b->Rows()[*b->ListWidget().Selected()].Key, b->Detail()->Key);
  }
}

// Keys outside a section keep a leading dot in the screen title, while the row title leaves it
// out. Also opens a custom key and one without a description, to see the text that stands in for
// the missing details.
TEST_F(Browser, HeaderlessKeyTitles) {
  open();
  openKey(".APP_NAME");
  EXPECT_EQ(browser()->Title(), "hovrel — Config browse: .APP_NAME");
  EXPECT_NE(drv.View().find("APP_NAME = Gitea\n\n"), std::string::npos);
  // The first Esc closes the detail page and the second drops the filter, so that the next openKey
  // starts from the full list.
  drv.Key("esc");
  drv.Key("esc");
  openKey(".CUSTOM_TOP");
  EXPECT_NE(drv.View().find("This key isn't in the embedded schema catalog —\n"), std::string::npos);
  drv.Key("esc");
  drv.Key("esc");
  openKey("log.LEVEL");
  EXPECT_NE(drv.View().find("(no description in upstream app.example.ini)\n"), std::string::npos);
}

// The return step belongs to the progress screen and doesn't depend on the outcome, so a failed
// set also leads back to the key.
TEST_F(Browser, FailedSetComesBackToo) {
  ops.events = {core::Failed{base::Error("core: acquiring lock: held")}};
  open();
  openKey("server.DOMAIN");
  drv.Key("e");
  drv.Key("enter");
  ASSERT_NE(Current<OpProgressScreen>(), nullptr);
  EXPECT_EQ(Current<OpProgressScreen>()->Title(), "hovrel — Config set server.DOMAIN FAILED");
  drv.Key("x");
  ASSERT_NE(browser(), nullptr);
  EXPECT_EQ(browser()->Detail()->Key, "DOMAIN");
}

// Builds up all the levels, filter, detail page and editor, then takes them down again one Esc at
// a time.
TEST_F(Browser, EscStepsBackOneLevel) {
  open();
  drv.Key("/");
  drv.Type("server.DOM");
  EXPECT_EQ(browser()->ListWidget().FilterState(), uikit::List::State::Filtering);
  // "q" and "?" typed into the filter stay there.
  drv.Type("q?");
  EXPECT_FALSE(drv.Quit());
  EXPECT_FALSE(app.HelpVisible());
  EXPECT_EQ(browser()->ListWidget().FilterText(), "server.DOMq?");
  // Removes "q?" again, leaving "server.DOM", which does match a row that Enter can open.
  drv.Key("backspace");
  drv.Key("backspace");
  drv.Key("enter");
  EXPECT_EQ(browser()->ListWidget().FilterState(), uikit::List::State::FilterApplied);
  EXPECT_FALSE(browser()->Detail().has_value()) << "Enter while filtering opened a row";
  drv.Key("enter");
  ASSERT_TRUE(browser()->Detail().has_value());
  drv.Key("e");
  // The same check for the editor, the other state in which CapturesText is true.
  drv.Type("q?");
  EXPECT_FALSE(drv.Quit());
  EXPECT_FALSE(app.HelpVisible());
  // A local type that hides the Step the screens return. It lists what must hold after one press
  // of Esc.
  struct Step {
    bool editing, detail;
    uikit::List::State state;
  };
  // In order: the editor closes, the detail page closes, the filter is dropped. The filter has to
  // survive the first two, or the user would lose their place in the list.
  for (const Step& s : std::vector<Step>{{false, true, uikit::List::State::FilterApplied},
                                         {false, false, uikit::List::State::FilterApplied},
                                         {false, false, uikit::List::State::Unfiltered}}) {
    drv.Key("esc");
    ConfigBrowseScreen* b = browser();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->Editing(), s.editing);
    EXPECT_EQ(b->Detail().has_value(), s.detail);
    EXPECT_EQ(b->ListWidget().FilterState(), s.state);
  }
  // With nothing left to close, a fourth Esc leaves for the menu. The text typed into the editor
  // was dropped on the way, so no set was recorded.
  drv.Key("esc");
  EXPECT_NE(Current<MenuScreen>(), nullptr);
  EXPECT_EQ(ops.CountOf("SetConfigKey"), 0u);
}

TEST_F(Browser, WindowSizeResizesTheList) {
  open();
  // 8 - 6 = 2 is raised to the minimum of 4; below, 40 - 6 = 34 is used as it is. The width is
  // passed on unchanged.
  drv.Send(uikit::WindowSizeMsg{100, 8});
  EXPECT_EQ(browser()->ListWidget().Height(), 4);
  drv.Send(uikit::WindowSizeMsg{120, 40});
  EXPECT_EQ(browser()->ListWidget().Width(), 120);
  EXPECT_EQ(browser()->ListWidget().Height(), 34);
}

// Enters through the Config menu and not through open(), so the browser doesn't get its source
// from this fixture. The path must therefore come from the core, which is pointed at the test's
// file first.
TEST_F(Browser, ReachedFromTheConfigMenuOnTheCoresAppIni) {
  ops.configPath = path;
  drv.Start();
  drv.Send(NavigateMsg{ScreenID::Config});
  drv.Key("down");
  drv.Key("enter");
  ASSERT_NE(browser(), nullptr);
  bool found = false;
  // extra.B stands in the test's app.ini as a custom key, so a row for it shows that this file was
  // read.
  for (const ConfigKeyItem& r : browser()->Rows()) found |= r.Section == "extra" && r.Key == "B";
  EXPECT_TRUE(found) << "app.ini at the core's path was not read";
  expectNoSecret(drv.View(), "built-in catalog list");
}

struct Apply : Harness, ::testing::Test {
  // Names an app.ini that is never created, so these tests run the case of a first apply with
  // nothing to diff against. Members are initialised before the constructor's body, so dir can be
  // used here although it is declared further down.
  Apply() {
    ops.configPath = dir.Path("app.ini").string();
    dir.Write("app.ini.tmpl", kTemplate);
    dir.Write("t q?.tmpl", kTemplate);
  }
  std::string tmpl() const { return dir.Path("app.ini.tmpl").string(); }
  static constexpr std::string_view kTemplate = "[server]\nDOMAIN = git.example.org\n";
  testkit::TempDir dir;

  // Reaches the screen through the Config menu, where apply is the entry Enter opens at once.
  // Starting over for each case also gives an empty field and no old error.
  void open() {
    drv.Start();
    drv.Send(NavigateMsg{ScreenID::Config});
    drv.Key("enter");
    ASSERT_NE(Current<ConfigApplyScreen>(), nullptr);
  }
};

TEST_F(Apply, ViewEndsSayingHowToStartAndLeave) {
  open();
  EXPECT_TRUE(Current<ConfigApplyScreen>()->View().ends_with(
      "ready-to-write templates only.\n\nEnter to preview; Esc to back out.\n"));
}

// Rejected paths must leave the screen in place with the reason shown and start nothing; an
// accepted one must start exactly one dry run.
TEST_F(Apply, ValidatesThePath) {
  struct Case {
    std::string typed, err, path;
  };
  // " ./x " shows that trimming doesn't make a relative path pass. The name with a blank inside
  // shows that just the outer blanks are cut, and its "q" and "?" that the field gets keys which
  // could mean quit or help. The last path is well formed but fails when it is read.
  for (const Case& c : std::vector<Case>{{"", "template path is required", ""},
                                         {"   ", "template path is required", ""},
                                         {"etc/app.ini.tmpl", "template path must be absolute", ""},
                                         {" ./x ", "template path must be absolute", ""},
                                         {"  " + dir.Path("t q?.tmpl").string() + "  ", "",
                                          dir.Path("t q?.tmpl").string()},
                                         {dir.Path("none.tmpl").string(),
                                          "reading template " + dir.Path("none.tmpl").string() + ": open " +
                                              dir.Path("none.tmpl").string() + ": no such file or directory",
                                          ""}}) {
    SCOPED_TRACE("[" + c.typed + "]");
    ops.calls.clear();
    open();
    // "q" and "?" go into the field.
    drv.Type(c.typed);
    drv.Key("enter");
    if (!c.err.empty()) {
      EXPECT_EQ(Current<ConfigApplyScreen>()->ValErr(), c.err);
      EXPECT_NE(drv.View().find("\n" + RenderError(c.err) + "\n"), std::string::npos);
      EXPECT_EQ(ops.CountOf("ApplyConfig"), 0u);
      continue;
    }
    ASSERT_EQ(ops.CountOf("ApplyConfig"), 1u);
    const auto o = ops.Calls().back().Opts<core::ApplyConfigOpts>();
    EXPECT_EQ(o.TemplatePath, c.path);
    EXPECT_TRUE(o.DryRun);
    // The screen has no way to enter variables or to allow rewriting secrets, so both options must
    // reach the core at their defaults.
    EXPECT_TRUE(o.Vars.empty());
    EXPECT_FALSE(o.AllowSecretsRewrite);
    EXPECT_EQ(Current<OpProgressScreen>()->Title(), "hovrel — Config apply (preview) DONE");
    // Declines the commit, so the case ends with the dry run alone.
    drv.Key("n");
  }
}

// Goes through the answers to the preview and checks that a second ApplyConfig follows only a yes
// to a preview that succeeded.
TEST_F(Apply, CommitsOnlyOnYesAfterAGoodPreview) {
  struct Case {
    std::string key;
    bool previewFails;
    bool commits;
  };
  // Upper and lower case count the same. In the last case "y" follows a failed preview, where it
  // must act like any other key and cancel.
  for (const Case& c : std::vector<Case>{{"y", false, true},
                                         {"Y", false, true},
                                         {"n", false, false},
                                         {"N", false, false},
                                         {"esc", false, false},
                                         {"y", true, false}}) {
    SCOPED_TRACE(c.key + (c.previewFails ? " after a failed preview" : ""));
    ops.calls.clear();
    // The scripted event answers the preview, and in the cases that go on to commit it answers the
    // second run as well.
    ops.events = {c.previewFails ? core::Event(core::Failed{base::Error("render: ${X} is not set")})
                                 : core::Event(core::Done{"dry-run: 1 change(s) — no files written"})};
    open();
    drv.Type(tmpl());
    drv.Key("enter");
    ASSERT_EQ(ops.CountOf("ApplyConfig"), 1u);
    // The hint has to agree with what the keys will do, so after a failure it must not offer "y".
    const std::string hint = c.previewFails ? "Press any key to cancel; the failure above prevents commit."
                                            : "Press y to commit for real · n / esc to cancel.";
    EXPECT_NE(drv.View().find(hint), std::string::npos);
    drv.Key(c.key);
    if (!c.commits) {
      EXPECT_EQ(ops.CountOf("ApplyConfig"), 1u);
      EXPECT_NE(Current<MenuScreen>(), nullptr);
      continue;
    }
    ASSERT_EQ(ops.CountOf("ApplyConfig"), 2u);
    const auto o = ops.Calls().back().Opts<core::ApplyConfigOpts>();
    EXPECT_EQ(o.TemplatePath, tmpl());
    EXPECT_FALSE(o.DryRun);
    // The commit applies the bytes the preview rendered, and only over the
    // app.ini the preview diffed against (none here).
    const auto calls = ops.Calls();
    // Looks the preview up by operation name, so the check doesn't depend on its position among
    // the recorded calls.
    const auto first = std::ranges::find_if(calls, [](const auto& call) { return call.op == "ApplyConfig"; });
    ASSERT_NE(first, calls.end());
    const auto preview = first->Opts<core::ApplyConfigOpts>();
    EXPECT_EQ(o.TemplateText, std::optional<std::string>(kTemplate));
    EXPECT_EQ(o.TemplateText, preview.TemplateText);
    // An empty string and not an absent value: the commit is told that the preview saw nothing,
    // and so still has something to compare app.ini with.
    EXPECT_EQ(o.PreviewedAppINI, std::optional<std::string>(""));
    EXPECT_EQ(o.PreviewedAppINI, preview.PreviewedAppINI);
    EXPECT_FALSE(o.AllowSecretsRewrite);
    auto* p = Current<OpProgressScreen>();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Title(), "hovrel — Config apply DONE");
    // The key that confirmed the preview is pressed once more, to show that on the commit's own
    // screen it just leaves and doesn't apply again.
    drv.Key("y");
    EXPECT_NE(Current<MenuScreen>(), nullptr) << "after the commit any key leads to the menu";
    EXPECT_EQ(ops.CountOf("ApplyConfig"), 2u);
  }
}

// Confirming must wait for a finished preview, since before that the user hasn't seen the whole
// diff.
TEST_F(Apply, YesWhileThePreviewRunsDoesNothing) {
  // Sends one stage and then holds the operation open, which keeps the preview running for as long
  // as the test needs.
  ops.scripts["ApplyConfig"] = {.events = {core::StageStarted{"render template"}}, .holdUntilCancelled = true};
  open();
  drv.Type(tmpl());
  drv.Key("enter");
  auto* p = Current<OpProgressScreen>();
  ASSERT_NE(p, nullptr);
  // Waits until the event has been sent and then lets the screen take it in; otherwise "y" might
  // be pressed before the preview had shown anything.
  ASSERT_TRUE(ops.WaitSent("ApplyConfig", 1));
  drv.Settle();
  ASSERT_FALSE(p->Log().empty());
  drv.Key("y");
  drv.Key("Y");
  EXPECT_EQ(ops.CountOf("ApplyConfig"), 1u);
  // The same screen object is still current, so the keys neither confirmed nor closed the preview.
  EXPECT_EQ(Current<OpProgressScreen>(), p);
  // Cancels the held operation. The wait below lets it end before the screen's final state is
  // checked.
  drv.Key("c");
  ASSERT_TRUE(ops.WaitClosed("ApplyConfig"));
  drv.Settle();
  ASSERT_TRUE(p->Finished());
  EXPECT_EQ(p->Title(), "hovrel — Config apply (preview) CANCELLED");
  // A cancelled preview counts as finished but not as a success, so "y" must not commit here
  // either.
  drv.Key("y");
  EXPECT_EQ(ops.CountOf("ApplyConfig"), 1u) << "a cancelled preview committed";
}

}  // namespace
}  // namespace hovrel::tui
