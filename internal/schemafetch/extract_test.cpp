/*
 * Runs ExtractAppExampleINI on archives built in memory and written to a temporary directory. The
 * tests cover which entry is picked, where a long one is cut and which message each kind of bad
 * input gives. Failures reported by libarchive are compared by prefix, as the rest of the text is
 * the library's own.
 */
#include "internal/schemafetch/extract.hpp"

#include <gtest/gtest.h>

#include "internal/schemafetch/tarball_test_helpers.hpp"
#include "internal/testkit/tempdir.hpp"

namespace hovrel::schemafetch {
namespace {

TEST(ExtractAppExampleINI, FindsTheEntryUnderAnyTopLevelDirectory) {
  struct Case {
    std::string name;
    std::vector<TarEntry> entries;
    std::string want;
  };
  // The second archive also holds a name that goes on after the wanted path and, at its end,
  // another full match. The first match must win, so "second" must not come back.
  const Case cases[] = {
      {"at the top", {{"custom/conf/app.example.ini", "top"}}, "top"},
      {"below the source directory",
       {{"gitea-src-1.27.0/README.md", "readme"},
        {"gitea-src-1.27.0/docs/custom/conf/app.example.ini.sample", "sample"},
        {"gitea-src-1.27.0/custom/conf/app.example.ini", "[server]\nAPP_NAME = x\n"},
        {"gitea-src-1.27.0/other/custom/conf/app.example.ini", "second"}},
       "[server]\nAPP_NAME = x\n"},
  };
  testkit::TempDir dir;
  for (const auto& tc : cases) {
    auto path = dir.Write(tc.name + ".tar.gz", TarGz(tc.entries));
    auto ini = ExtractAppExampleINI(path.string());
    ASSERT_TRUE(ini) << tc.name << ": " << ini.error().Message();
    EXPECT_EQ(*ini, tc.want) << tc.name;
  }
}

TEST(ExtractAppExampleINI, CutsALongEntryAtTheCap) {
  testkit::TempDir dir;
  std::string big(kMaxEntryBytes + 10, 'x');
  // The last byte to be kept is y and its neighbours are x, so a cut one byte early or late would
  // not end in y.
  big[kMaxEntryBytes - 1] = 'y';
  auto path = dir.Write("big.tar.gz", TarGz({{"src/custom/conf/app.example.ini", big}}));
  auto ini = ExtractAppExampleINI(path.string());
  ASSERT_TRUE(ini) << ini.error().Message();
  EXPECT_EQ(ini->size(), kMaxEntryBytes);
  EXPECT_EQ(ini->back(), 'y');
}

TEST(ExtractAppExampleINI, Failures) {
  testkit::TempDir dir;
  // Incompressible, so that cutting the archive in half cuts the entry's data.
  std::string noise(1 << 20, '\0');
  uint32_t x = 12345;
  // Each step wraps modulo 2^32 and keeps the top eight bits. The fixed seed gives the same bytes
  // on every run.
  for (auto& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  const std::string good = TarGz({{"gitea/custom/conf/app.example.ini", noise}});
  struct Case {
    std::string name, content, want;
    bool prefixOnly;
  };
  // In the first case one name has text after the wanted path and the other has no slash before
  // it. "cut short" keeps the gzip and tar headers, so it fails only while the entry's data is
  // read.
  const Case cases[] = {
      {"no such entry", TarGz({{"docs/custom/conf/app.example.ini.sample", "x"}, {"xcustom/conf/app.example.ini", "y"}}),
       "schemafetch: entry custom/conf/app.example.ini not found in tarball", false},
      {"no entries at all", TarGz({}), "schemafetch: entry custom/conf/app.example.ini not found in tarball", false},
      {"empty stream", Gzip(""), "schemafetch: entry custom/conf/app.example.ini not found in tarball", false},
      {"not gzip", "plain text, not an archive", "gzip: ", true},
      {"gzip without tar", Gzip(std::string(2000, 'z')), "tar: ", true},
      {"cut short", good.substr(0, good.size() / 2), "reading entry: ", true},
  };
  for (const auto& tc : cases) {
    auto path = dir.Write(tc.name, tc.content);
    auto ini = ExtractAppExampleINI(path.string());
    ASSERT_FALSE(ini) << tc.name;
    if (tc.prefixOnly) {
      EXPECT_TRUE(ini.error().Message().starts_with(tc.want)) << tc.name << ": " << ini.error().Message();
    } else {
      EXPECT_EQ(ini.error().Message(), tc.want) << tc.name;
    }
  }

  // Opening comes before any format check, so the system's error reaches the caller and still
  // counts as not found.
  auto missing = ExtractAppExampleINI(dir.Path("missing.tar.gz").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + dir.Path("missing.tar.gz").string() + ": no such file or directory");
  EXPECT_TRUE(missing.error().IsNotFound());
}

}  // namespace
}  // namespace hovrel::schemafetch
