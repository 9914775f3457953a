/*
 * Checks how ReadUUID takes the uuid from a runner's registration file and how it words each
 * refusal. The table tests give each case its own temporary work directory and compare the whole
 * message, with the path filled in. The tests split by outcome: absence gives a bare not-found
 * error, bad content an error that leaves out the token, and a path that is no small, singly
 * linked regular file a reading error.
 */
#include "internal/runner/registration.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "internal/testkit/tempdir.hpp"

namespace hovrel::runner {
namespace {

TEST(ReadUUID, NotRegisteredIsTheBareNotExistError) {
  testkit::TempDir tmp;
  // The empty string returns before any path is built; the second directory exists but holds no
  // registration file. Both must end in the same error.
  for (const std::string& dir : {std::string(), tmp.path().string()}) {
    SCOPED_TRACE(dir);
    auto got = ReadUUID(dir);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().IsNotFound());
    EXPECT_EQ(got.error().Errno(), ENOENT);
    EXPECT_EQ(got.error().Message(), "no such file or directory");
  }
}

TEST(ReadUUID, ReadsTheUUIDAndRefusesBrokenFiles) {
  const std::string secret = "a1b2c3-runner-token-d4e5";
  // In the "broken JSON" row the second line has two blanks, the six characters of the quoted key
  // and a blank, so the 5 is at column 10. The "cut short" row has 10 characters and then the 24
  // of the token; the end is one past these 34, at column 35.
  struct Case {
    std::string name, content, want, err;  // err: "{}" stands for the path
  } cases[] = {
      {"registered",
       R"({"id":7,"uuid":"0f1e2d3c-aaaa","name":"r1","token":")" + secret + R"(","labels":["x"]})",
       "0f1e2d3c-aaaa", ""},
      {"empty uuid", R"({"uuid":"","token":")" + secret + R"("})", "",
       "runner: {} has no uuid field"},
      {"missing uuid", R"({"token":")" + secret + R"("})", "", "runner: {} has no uuid field"},
      {"null uuid", R"({"uuid":null})", "", "runner: {} has no uuid field"},
      {"broken JSON", "{\"token\":\"" + secret + "\",\n  \"uuid\" 5}", "",
       "runner: parsing {}: invalid JSON at line 2, column 10"},
      {"cut short", "{\"token\":\"" + secret, "",
       "runner: parsing {}: unexpected end of JSON input at line 1, column 35"},
      {"not an object", "[\"" + secret + "\"]", "",
       "runner: parsing {}: JSON array where an object belongs"},
      {"uuid not a string", R"({"uuid":12})", "",
       "runner: parsing {}: JSON number where the uuid string belongs"},
      {"number beyond a double", R"({"uuid":"0f1e","token":")" + secret + R"(","id":1e999})", "",
       "runner: parsing {}: JSON number out of range"},
      {"huge integer", R"({"uuid":"0f1e","id":)" + std::string(400, '9') + "}", "",
       "runner: parsing {}: JSON number out of range"},
      {"nested too deep", R"({"uuid":"0f1e","labels":)" + std::string(100000, '[') + "}", "",
       "runner: parsing {}: JSON nested deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir tmp;
    tmp.Write(".runner", c.content, 0600);
    std::string path = tmp.Path(".runner").string();
    auto got = ReadUUID(tmp.path().string());
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), fmt::format(fmt::runtime(c.err), path));
    EXPECT_EQ(got.error().Message().find(secret), std::string::npos);
    // Callers take not-found as "not registered", so a damaged file must not look like a missing
    // one.
    EXPECT_FALSE(got.error().IsNotFound());
  }
}

TEST(ReadUUID, WhatIsNoSmallRegularFileIsRefusedUnread) {
  // Well-formed JSON with a uuid, so only its size, just over 2 MiB against a bound of 1 MiB, can
  // cause the refusal.
  const std::string big = R"({"uuid":"0f1e","pad":")" + std::string(2 << 20, 'x') + R"("})";
  struct Case {
    std::string name;
    std::function<void(testkit::TempDir&, const std::string&)> make;
    std::string err;  // "{0}" stands for the path
  } cases[] = {
      {"directory",
       [](testkit::TempDir&, const std::string& p) { std::filesystem::create_directory(p); },
       "runner: reading {0}: open {0}: not a regular file"},
      // Opening a FIFO for reading would wait for a writer for ever.
      {"fifo", [](testkit::TempDir&, const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "runner: reading {0}: open {0}: not a regular file"},
      {"beyond the size bound", [&](testkit::TempDir& t, const std::string&) { t.Write(".runner", big, 0600); },
       "runner: reading {0}: read {0}: file exceeds 1048576 bytes"},
      // Another runner's registration, which `runner reconfigure` would
      // otherwise delete from Gitea.
      {"link to another registration",
       [](testkit::TempDir& t, const std::string& p) {
         // The target is a valid registration: if the link were followed, ReadUUID would succeed
         // and return the other runner's uuid.
         auto other = t.Write("other/.runner", R"({"uuid":"someone-else"})", 0600);
         ASSERT_EQ(::symlink(other.c_str(), p.c_str()), 0);
       },
       "runner: reading {0}: open {0}: too many levels of symbolic links"},
      {"hard link to another registration",
       [](testkit::TempDir& t, const std::string& p) {
         // Both names share one inode, which is otherwise an ordinary small file; only its link
         // count of 2 tells it apart.
         auto other = t.Write("other/.runner", R"({"uuid":"someone-else"})", 0600);
         ASSERT_EQ(::link(other.c_str(), p.c_str()), 0);
       },
       "runner: reading {0}: open {0}: file has 2 hard links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir tmp;
    const std::string path = tmp.Path(".runner").string();
    // A failed ASSERT inside make leaves only that lambda and the loop goes on; if nothing was
    // created, the not-found check below fails as well.
    c.make(tmp, path);
    auto got = ReadUUID(tmp.path().string());
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().IsNotFound());
    EXPECT_EQ(got.error().Message(), fmt::format(fmt::runtime(c.err), path));
  }
}

}  // namespace
}  // namespace hovrel::runner
