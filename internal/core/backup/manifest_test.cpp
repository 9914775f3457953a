/*
 * Pins the manifest's JSON text, the decoder's messages, the path functions and the item checks to
 * exact strings. Most of it is table driven: a case holds an input and the error it must give,
 * with an empty error standing for success. The encoder is compared with a whole literal text and
 * its output is then decoded again. The item checks run against a temporary directory whose files,
 * directories and links stand for the saved copies. A change in wording or layout therefore fails
 * here even when the behaviour is otherwise the same.
 */
#include "internal/core/backup/manifest.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "internal/testkit/tempdir.hpp"

namespace hovrel::core {
namespace {

// The four items between them show the optional keys both present and absent: a tree with entries,
// a runner file with a note, a tree with an empty list and a unit. Spacing, key order and the
// missing final newline are all part of what is compared.
TEST(Manifest, EncodesTheFixedLayout) {
  backupManifest m{
      .Schema = 2,
      .Created = "2026-12-17T07:40:00Z",
      .Files = {
          {.Name = "custom", .Dest = "/var/lib/gitea/custom", .Tree = true, .Mode = 0755, .UID = 1001, .GID = 1001,
           .Entries = std::vector<treeEntry>{{"conf", 0750, 1001, 1001}, {"conf/root.key", 0600, 0, 0}}},
          {.Name = "registration.env", .Dest = "/var/lib/gitea-runner/registration.env", .Mode = 0600,
           .Runner = true, .Note = "a <note> & \"quotes\" — kept\n"},
          {.Name = "empty", .Dest = "/x/empty", .Tree = true, .Entries = std::vector<treeEntry>{}},
          {.Name = "gitea-runner.service", .Dest = "gitea-runner.service", .Mode = 0644, .Runner = true,
           .Unit = true},
      }};
  EXPECT_EQ(encodeManifest(m), R"({
  "schema": 2,
  "created": "2026-12-17T07:40:00Z",
  "files": [
    {
      "name": "custom",
      "dest": "/var/lib/gitea/custom",
      "tree": true,
      "mode": 493,
      "uid": 1001,
      "gid": 1001,
      "entries": [
        ["conf", 488, 1001, 1001],
        ["conf/root.key", 384, 0, 0]
      ]
    },
    {
      "name": "registration.env",
      "dest": "/var/lib/gitea-runner/registration.env",
      "mode": 384,
      "uid": 0,
      "gid": 0,
      "runner": true,
      "note": "a \u003cnote\u003e \u0026 \"quotes\" — kept\n"
    },
    {
      "name": "empty",
      "dest": "/x/empty",
      "tree": true,
      "mode": 0,
      "uid": 0,
      "gid": 0,
      "entries": []
    },
    {
      "name": "gitea-runner.service",
      "dest": "gitea-runner.service",
      "mode": 420,
      "uid": 0,
      "gid": 0,
      "runner": true,
      "unit": true
    }
  ]
})");
  // Reads the encoder's own output back, so the two directions cannot drift apart in the fields
  // compared below.
  auto back = decodeManifest(encodeManifest(m));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  // An ASSERT, because the indexing below needs the four items to exist.
  ASSERT_EQ(back->Files.size(), 4u);
  // The note holds <, >, &, quotes, a dash and a newline, so this shows that the escapes decode to
  // the original text.
  EXPECT_EQ(back->Files[1].Note, m.Files[1].Note);
  EXPECT_EQ(back->Files[0].Mode, 0755u);
  EXPECT_EQ(back->Files[0].Entries, m.Files[0].Entries);
  EXPECT_FALSE(back->Files[1].Entries.has_value());  // no entries recorded is not an empty tree
  // The other half of the distinction: a list written as [] comes back as a present, empty one.
  EXPECT_EQ(back->Files[2].Entries, std::vector<treeEntry>{});
  EXPECT_TRUE(back->Files[3].Unit);
}

// Four kinds of character in one string: a control character, 0x7F, a byte that is not UTF-8 and a
// line separator.
TEST(Manifest, EscapesLikeGo) {
  // The length is 1 + 1 + 1 + 3 = 6 bytes, as U+2028 takes three in UTF-8.
  backupManifest m{.Schema = 2, .Created = std::string("\x01\x7f\xff\u2028", 6)};
  std::string out = encodeManifest(m);
  // The middle piece is an ordinary literal and so holds the byte 0x7F itself, which must pass
  // through unescaped. The raw pieces around it hold the escapes as text.
  EXPECT_NE(out.find(R"("created": "\u0001)" "\x7f" R"(\ufffd\u2028",)"), std::string::npos) << out;
  // A manifest without files has an empty array on one line, not a null or a missing key.
  EXPECT_NE(out.find(R"("files": [])"), std::string::npos);
}

// A manifest of n object members: the top level's three, the rest spread
// over file entries of at most a thousand unknown keys each.
std::string members(int n) {
  std::string out = R"({"schema": 2, "created": "", "files": [)";
  // Takes off schema, created and files. For 10000 this leaves 9997: nine entries with 1000 keys
  // and a last one with 997.
  n -= 3;
  for (int file = 0; n > 0; ++file) {
    out += file == 0 ? "{" : ",{";
    // Both counters move together, so an entry ends at 1000 keys or when n runs out. Numbering
    // restarts in each entry, so a key is not repeated within its object, and no "x" key matches a
    // field, so the decoder ignores them and only the count matters.
    for (int k = 0; k < 1000 && n > 0; ++k, --n) out += fmt::format(R"({}"x{}": 0)", k == 0 ? "" : ",", k);
    out += "}";
  }
  return out + "]}";
}

// For a case that must decode, the loop checks only that it does; the values of one such text are
// looked at after it.
TEST(Manifest, Decoding) {
  struct Case {
    std::string name;
    std::string json;
    std::string wantErr;  // empty: decodes
  };
  // The refused numbers sit just past a limit or are of the wrong form: 4294967296 is one more
  // than a uint32 holds, while 1e999 and 400 nines are beyond a double and fail in the parser,
  // before a field is known, so their message names none. Byte positions count from 1, which puts
  // the stray x of "{} x" at 4. The pair of member counts, 10000 and 10001, fixes the bound from
  // both sides.
  const std::vector<Case> cases = {
      {"unknown keys ignored, missing ones zero",
       R"({"extra": [1, {"x": null}], "files": [{"name": "app.ini", "other": 1}]})", ""},
      {"keys match without regard to case", R"({"SCHEMA": 1, "Files": [{"NAME": "x", "Mode": 7}]})", ""},
      {"null leaves the zero value", R"({"schema": null, "files": [null, {"mode": null}]})", ""},
      {"top-level null", "null", ""},
      {"no JSON", "schema = 2", "invalid JSON at byte 1"},
      {"cut short", R"({"schema": 2, "files": [{"name": "app.i)", "unexpected end of JSON input"},
      {"trailing garbage", "{} x", "invalid JSON at byte 4"},
      {"mode beyond 32 bits", R"({"files": [{"mode": 4294967296}]})",
       "json: cannot unmarshal number 4294967296 into Go struct field backupManifest.files.mode of type uint32"},
      {"negative uid", R"({"files": [{"uid": -1}]})",
       "json: cannot unmarshal number -1 into Go struct field backupManifest.files.uid of type uint32"},
      {"fractional gid", R"({"files": [{"gid": 1.5}]})",
       "json: cannot unmarshal number 1.5 into Go struct field backupManifest.files.gid of type uint32"},
      {"string where a number belongs", R"({"schema": "2"})",
       "json: cannot unmarshal string into Go struct field backupManifest.schema of type int"},
      {"files not a list", R"({"files": {}})",
       "json: cannot unmarshal object into Go struct field backupManifest.files of type []core.backupFile"},
      {"a list at the top", "[]",
       "json: cannot unmarshal array into Go value of type core.backupManifest"},
      {"number beyond a double", R"({"schema": 1e999})", "invalid JSON: a number out of range"},
      {"integer beyond a double", R"({"files": [{"uid": )" + std::string(400, '9') + "}]}",
       "invalid JSON: a number out of range"},
      {"nested too deep", R"({"extra": )" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "JSON nested deeper than 512 levels"},
      {"members at the bound", members(10000), ""},
      {"members beyond the bound", members(10001), "JSON with more than 10000 object members"},
      {"entries", R"({"files": [{"entries": [["a", 420, 0, 0], ["b/c", 384, 1, 2]]}]})", ""},
      {"entries not a list", R"({"files": [{"entries": {}}]})",
       "json: cannot unmarshal object into Go struct field backupManifest.files.entries of type [][4]any"},
      {"an entry short of its owner", R"({"files": [{"entries": [["a", 420, 0]]}]})",
       "json: cannot unmarshal array into Go struct field backupManifest.files.entries of type [4]any"},
      {"an entry with a negative uid", R"({"files": [{"entries": [["a", 420, -1, 0]]}]})",
       "json: cannot unmarshal number -1 into Go struct field backupManifest.files.entries of type uint32"},
      {"an entry's path not a string", R"({"files": [{"entries": [[1, 420, 0, 0]]}]})",
       "json: cannot unmarshal number 1 into Go struct field backupManifest.files.entries of type string"},
  };
  for (const Case& c : cases) {
    // Adds the case's name to a failure, which would otherwise show only the shared line of the
    // loop.
    SCOPED_TRACE(c.name);
    auto m = decodeManifest(c.json);
    if (c.wantErr.empty()) {
      EXPECT_TRUE(m.has_value()) << m.error().Message();
    } else {
      // The error may be read only when there is one, so this must stop the test before the next
      // line.
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error().Message(), c.wantErr);
    }
  }
  // The same text as the case about letter case above, decoded again to show that the values reach
  // their fields and are not passed over as unknown keys.
  auto m = decodeManifest(R"({"SCHEMA": 1, "Files": [{"NAME": "x", "Mode": 7}]})");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Schema, 1);
  ASSERT_EQ(m->Files.size(), 1u);
  EXPECT_EQ(m->Files[0].Name, "x");
  EXPECT_EQ(m->Files[0].Mode, 7u);
}

// The joins cover a doubled and a trailing slash, the root as a base, a climb above the root, a
// relative base and an empty one.
TEST(Manifest, GoPaths) {
  struct Case {
    std::string a, b, join;
  };
  for (const Case& c : std::vector<Case>{
           {"/mnt//gitea/", "custom", "/mnt/gitea/custom"},
           {"/var/lib/gitea", "custom", "/var/lib/gitea/custom"},
           {"/", "custom", "/custom"},
           {"/a/../../b", ".runner", "/b/.runner"},
           {"rel/./x", "config.yaml", "rel/x/config.yaml"},
           {"", "custom", "custom"},
       }) {
    // In "/a/../../b" the second ".." has nothing left to remove and is dropped at the root, which
    // gives "/b/.runner". The empty base must give the relative "custom", not "/custom".
    EXPECT_EQ(goJoin(c.a, c.b), c.join) << c.a;
  }
  EXPECT_EQ(goClean(""), ".");
  // Without a root there is nothing to stop at, so the leading ".." elements are kept, unlike in
  // the rooted case above.
  EXPECT_EQ(goClean("../../x"), "../../x");
  EXPECT_EQ(goBase("/etc/gitea/app.ini"), "app.ini");
  EXPECT_EQ(goBase("/"), "/");
}

// Several cases break more than one rule, so the expected messages also fix the order of the
// checks in checkManifest.
TEST(Manifest, ChecksEveryItem) {
  // Saved copies are looked up here by item name, so what is created below decides which cases get
  // as far as the checks on the copy.
  testkit::TempDir dir;
  dir.Write("app.ini", "x");
  dir.Write("gitea-runner.service", "x");
  std::filesystem::create_directory(dir.Path("custom"));
  std::filesystem::create_directory(dir.Path("adir"));
  // The link itself is what gets examined, so the result does not depend on its target or on the
  // rights of the user running the test.
  std::filesystem::create_symlink("/etc/shadow", dir.Path("shadow"));
  std::filesystem::create_symlink("/", dir.Path("root"));

  // A valid item put first in most cases, which is why their messages say "item 2".
  const backupFile app{.Name = "app.ini", .Dest = "/etc/gitea/app.ini", .Mode = 0640};
  struct Case {
    std::string name;
    backupFile item;
    std::string wantErr;  // empty: passes
  };
  // Names and destinations are tested before the disk, so cases such as "x" need no saved copy,
  // and "entries of a file" fails on its entries although secrets.ini does not exist here.
  // "destination elsewhere" reuses the name app.ini and stops at the duplicate; "adir" with
  // /etc/passwd is the case that reaches the test of the last element. The NUL case gives its
  // length, 7 + 1 + 1 = 9, as the string would otherwise end after "app.ini".
  const std::vector<Case> cases = {
      {"a file", app, ""},
      {"the custom tree", {.Name = "custom", .Dest = "/var/lib/gitea/custom", .Tree = true}, ""},
      {"a unit", {.Name = "gitea-runner.service", .Dest = "gitea-runner.service", .Unit = true}, ""},
      {"a climbing name", {.Name = "../../../etc/shadow", .Dest = "/etc/shadow"},
       R"(item 2 ("../../../etc/shadow"): the name is not one path element)"},
      {"a name with a NUL", {.Name = std::string("app.ini\0x", 9), .Dest = "/etc/app.ini"},
       R"(item 2 ("app.ini\x00x"): the name is not one path element)"},
      {"dot dot", {.Name = "..", .Dest = "/etc/.."}, R"(item 2 (".."): the name is not one path element)"},
      {"the manifest's name", {.Name = "manifest.json", .Dest = "/etc/manifest.json"},
       R"(item 2 ("manifest.json"): the name is the manifest's own)"},
      {"a name twice", {.Name = "app.ini", .Dest = "/tmp/app.ini"},
       R"(item 2 ("app.ini"): the name is used by an earlier item)"},
      {"destination /", {.Name = "custom", .Dest = "/", .Tree = true},
       R"(item 2 ("custom"): the destination is /)"},
      {"relative destination", {.Name = "x", .Dest = "etc/x"},
       R"(item 2 ("x"): the destination is not an absolute, clean path)"},
      {"unclean destination", {.Name = "x", .Dest = "/etc/../x"},
       R"(item 2 ("x"): the destination is not an absolute, clean path)"},
      {"destination elsewhere", {.Name = "app.ini", .Dest = "/etc/gitea/app.ini2"},
       R"(item 2 ("app.ini"): the name is used by an earlier item)"},
      {"destination not ending in the name", {.Name = "adir", .Dest = "/etc/passwd"},
       R"(item 2 ("adir"): the destination does not end in the name)"},
      {"a unit with a path", {.Name = "gitea-runner.service", .Dest = "/etc/systemd/system/gitea-runner.service", .Unit = true},
       R"(item 2 ("gitea-runner.service"): a unit's destination must be its bare unit name)"},
      {"a unit tree", {.Name = "gitea-runner.service", .Dest = "gitea-runner.service", .Tree = true, .Unit = true},
       R"(item 2 ("gitea-runner.service"): a unit cannot be a tree)"},
      {"a tree other than custom", {.Name = "adir", .Dest = "/etc/adir", .Tree = true},
       R"(item 2 ("adir"): only the custom directory can be a tree)"},
      {"a file copy that is a link", {.Name = "shadow", .Dest = "/etc/shadow"},
       R"(item 2 ("shadow"): the saved copy is not a regular file)"},
      {"a file copy that is a directory", {.Name = "adir", .Dest = "/etc/adir"},
       R"(item 2 ("adir"): the saved copy is not a regular file)"},
      {"a tree copy that is a file", {.Name = "custom", .Dest = "/var/lib/gitea/custom", .Tree = true},
       ""},
      {"the custom tree with entries",
       {.Name = "custom", .Dest = "/var/lib/gitea/custom", .Tree = true,
        .Entries = std::vector<treeEntry>{{"conf"}, {"conf/app.ini"}, {".hidden"}}},
       ""},
      {"entries of a file", {.Name = "secrets.ini", .Dest = "/etc/gitea/secrets.ini", .Entries = std::vector<treeEntry>{}},
       R"(item 2 ("secrets.ini"): only a tree has entries)"},
      {"an entry climbing out", {.Name = "custom", .Dest = "/var/lib/gitea/custom", .Tree = true,
                                 .Entries = std::vector<treeEntry>{{"conf"}, {"../../../etc/shadow"}}},
       R"(item 2 ("custom"): the entry "../../../etc/shadow" is not a clean path below the tree)"},
      {"an absolute entry", {.Name = "custom", .Dest = "/var/lib/gitea/custom", .Tree = true,
                             .Entries = std::vector<treeEntry>{{"/etc/shadow"}}},
       R"(item 2 ("custom"): the entry "/etc/shadow" is not a clean path below the tree)"},
      {"an unclean entry", {.Name = "custom", .Dest = "/var/lib/gitea/custom", .Tree = true,
                            .Entries = std::vector<treeEntry>{{"a/../b"}}},
       R"(item 2 ("custom"): the entry "a/../b" is not a clean path below the tree)"},
      {"the top as an entry", {.Name = "custom", .Dest = "/var/lib/gitea/custom", .Tree = true,
                               .Entries = std::vector<treeEntry>{{"."}}},
       R"(item 2 ("custom"): the entry "." is not a clean path below the tree)"},
      {"a missing copy", {.Name = "secrets.ini", .Dest = "/etc/gitea/secrets.ini"},
       "item 2 (\"secrets.ini\"): saved copy: lstat " + dir.Path("secrets.ini").string() +
           ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backupManifest m{.Schema = 2, .Files = {app, c.item}};
    // The "a file" item is app itself, and after app it would be refused as a second use of the
    // name, so it is checked alone.
    if (c.name == "a file" || c.name == "a tree copy that is a file") m.Files = {c.item};
    if (c.name == "a name twice" || c.name == "destination elsewhere") m.Files = {app, c.item};
    auto s = checkManifest(m, dir.path());
    if (c.wantErr.empty()) {
      EXPECT_TRUE(s.has_value()) << s.error().Message();
    } else {
      ASSERT_FALSE(s.has_value());
      // The whole message is compared, item number and quoted name included; base::Quote shows the
      // NUL as \x00.
      EXPECT_EQ(s.error().Message(), c.wantErr);
    }
  }
  // With no items there is no item to number, so this message stands without the "item" prefix.
  EXPECT_EQ(checkManifest({.Schema = 2}, dir.path()).error().Message(), "the manifest lists no items");
  // A linked custom root is saved as the link it was; a regular file is not a tree.
  EXPECT_TRUE(checkManifest({.Files = {{.Name = "custom", .Dest = "/x/custom", .Tree = true}}}, dir.path()));
  // A second directory is needed because custom in the first one is already a directory.
  dir.Write("c2/custom", "file");
  // The item is alone in its manifest, so it is number 1. Its name, destination and kind are
  // valid, which leaves the type of the saved copy as the only reason to refuse it.
  EXPECT_EQ(checkManifest({.Files = {{.Name = "custom", .Dest = "/x/custom", .Tree = true}}}, dir.Path("c2"))
                .error()
                .Message(),
            R"(item 1 ("custom"): the saved copy is not a directory)");
}

}  // namespace
}  // namespace hovrel::core
