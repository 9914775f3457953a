#include "internal/runner/registration.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "internal/testkit/tempdir.hpp"

namespace hovrel::runner {
namespace {

TEST(ReadUUID, NotRegisteredIsTheBareNotExistError) {
  testkit::TempDir tmp;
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
    EXPECT_FALSE(got.error().IsNotFound());
  }
}

TEST(ReadUUID, UnreadableFileIsWrapped) {
  testkit::TempDir tmp;
  std::filesystem::create_directory(tmp.Path(".runner"));
  auto got = ReadUUID(tmp.path().string());
  ASSERT_FALSE(got);
  std::string path = tmp.Path(".runner").string();
  EXPECT_EQ(got.error().Message(),
            fmt::format("runner: reading {0}: read {0}: is a directory", path));
}

}  // namespace
}  // namespace hovrel::runner
