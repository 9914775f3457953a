/*
 * Runs the secret generator against a shell script that stands in for Gitea's executable, and
 * checks the values, the error texts and how far each run got. A typical test builds the script
 * with fakeGitea, hands its path and an account function to New, then calls Generate. The script
 * appends its arguments to a file beside itself, and calls() reads that file back. The log matters
 * as much as the result, since it shows which keys were asked for before a failure ended the run.
 */
#include "internal/secrets/generator.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/testkit/root.hpp"
#include "internal/testkit/tempdir.hpp"

namespace hovrel::secrets {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Gitea's executable where only root can change it: run as this process.
base::Result<std::optional<base::Credential>> asRoot() { return std::optional<base::Credential>(); }

// A stand-in for Gitea's executable: logs each call and prints a padded value
// per key, unless a case given by the test handles that key.
class GenerateTest : public ::testing::Test {
 protected:
  // perKey holds whole sh case arms, each ended by ";;". They go ahead of the "*" arm because sh
  // takes the first match. Arguments other than "generate secret" exit with 9, so a wrong command
  // line fails the test. The path is the same on each call, bin/gitea.
  std::string fakeGitea(std::string_view perKey) {
    std::string script = "#!/bin/sh\n"
                         "echo \"$@\" >> \"$(dirname \"$0\")/calls\"\n"
                         "[ \"$1 $2\" = \"generate secret\" ] || exit 9\n"
                         "case \"$3\" in\n" +
                         std::string(perKey) +
                         "  *) printf '  %s-value\\n\\n' \"$3\" ;;\n"
                         "esac\n";
    return tmp.Write("bin/gitea", script, 0755).string();
  }
  // Empty when the script never ran, since its first call creates the log.
  std::string calls() { return tmp.Exists("bin/calls") ? tmp.Read("bin/calls") : ""; }

  testkit::TempDir tmp;
  base::Context ctx = base::Context::Background();
};

TEST_F(GenerateTest, OneRunPerKeyInOrder) {
  auto gen = New(fakeGitea(""), asRoot);
  auto got = gen->Generate(ctx);
  ASSERT_TRUE(got) << got.error().Message();
  // The script prints "  SECRET_KEY-value" and a blank line, so equality here also proves that the
  // padding is trimmed.
  EXPECT_EQ(*got, (Secrets{"SECRET_KEY-value", "INTERNAL_TOKEN-value", "JWT_SECRET-value",
                           "LFS_JWT_SECRET-value"}));
  EXPECT_EQ(calls(),
            "generate secret SECRET_KEY\n"
            "generate secret INTERNAL_TOKEN\n"
            "generate secret JWT_SECRET\n"
            "generate secret LFS_JWT_SECRET\n");
}

TEST_F(GenerateTest, StopsAtFailingCommand) {
  auto bin = fakeGitea("  JWT_SECRET) echo partial-secret; echo '  no database  ' >&2; exit 3 ;;\n");
  auto got = New(bin, asRoot)->Generate(ctx);
  ASSERT_FALSE(got);
  // The message carries the exit status and the trimmed stderr. What the command wrote to stdout
  // may be part of a secret and must stay out of it.
  EXPECT_EQ(got.error().Message(),
            "secrets: " + bin + " generate secret JWT_SECRET: exit status 3\nstderr: no database");
  EXPECT_THAT(got.error().Message(), Not(HasSubstr("partial-secret")));
  // JWT_SECRET is third of four, so the fourth key must not be asked for.
  EXPECT_THAT(calls(), Not(HasSubstr("LFS_JWT_SECRET")));
}

TEST_F(GenerateTest, FailureWithoutStderr) {
  auto bin = fakeGitea("  SECRET_KEY) exit 1 ;;\n");
  auto got = New(bin, asRoot)->Generate(ctx);
  ASSERT_FALSE(got);
  // With nothing on stderr the message ends at the exit status, without an empty "stderr:" line.
  EXPECT_EQ(got.error().Message(), "secrets: " + bin + " generate secret SECRET_KEY: exit status 1");
  EXPECT_EQ(calls(), "generate secret SECRET_KEY\n");
}

TEST_F(GenerateTest, BlankOutputIsAnError) {
  // Exit status 0 with only a space, newlines and a tab: nothing is left after trimming.
  auto bin = fakeGitea("  INTERNAL_TOKEN) printf ' \\n\\t\\n' ;;\n");
  auto got = New(bin, asRoot)->Generate(ctx);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "secrets: " + bin + " generate secret INTERNAL_TOKEN returned empty output");
  // This text is also part of "LFS_JWT_SECRET", so one check rules out both later keys.
  EXPECT_THAT(calls(), Not(HasSubstr("JWT_SECRET")));
}

TEST_F(GenerateTest, MissingOrEmptyBinary) {
  auto empty = New("", asRoot)->Generate(ctx);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "secrets: New called with empty binary path");

  auto missing = New(tmp.Path("nowhere/gitea").string(), asRoot)->Generate(ctx);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound()) << missing.error().Message();
}

TEST_F(GenerateTest, CancelledContextStopsTheRun) {
  auto bin = fakeGitea("  SECRET_KEY) sleep 30 ;;\n");
  auto [c, cancel] = base::WithCancel(ctx);
  // Cancelled before Generate starts, so the script's 30 second sleep must not be waited out.
  cancel();
  auto got = New(bin, asRoot)->Generate(c);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().IsCancelled()) << got.error().Message();
}

// An executable another account can change runs as the account it is
// given, or not at all.
TEST_F(GenerateTest, RunsAsTheAccountItIsGivenOrNotAtAll) {
  if (!testkit::RunsAsRoot("the account Gitea's generator runs as")) GTEST_SKIP() << "needs root";
  auto bin = fakeGitea("");
  // The account can reach and run it, and log its calls.
  for (const auto& dir : {tmp.path(), tmp.Path("bin")}) {
    // Uid 65534 has to pass through both directories and create the log file in bin.
    std::filesystem::permissions(dir, std::filesystem::perms(0777));
  }
  auto asNobody = [] { return std::optional<base::Credential>(base::Credential{.Uid = 65534, .Gid = 65534}); };
  // The generated value is the uid the script runs under, so the result itself tells the account.
  const std::string probe = "  SECRET_KEY) id -u ;;\n";
  auto got = New(fakeGitea(probe), asNobody)->Generate(ctx);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Get("SECRET_KEY"), "65534");

  ::unlink(tmp.Path("bin/calls").c_str());
  auto refused = New(bin, [] {
                   return base::Result<std::optional<base::Credential>>(base::Failf(
                       "{} can be changed by an account other than root, so it runs only as git: that account is root", "gitea"));
                 })->Generate(ctx);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "secrets: gitea can be changed by an account other than root, so it runs only as git: that account is root");
  // The log of the earlier run was removed above, so an empty one proves that the refused run
  // started nothing.
  EXPECT_EQ(calls(), "");
}

}  // namespace
}  // namespace hovrel::secrets
