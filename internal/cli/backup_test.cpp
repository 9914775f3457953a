/*
 * Runs the backup, backup list and restore commands from their argument lists through the real
 * parser and command table, with RecordingOperations in place of the real operations. The tests
 * check which operation was called with which options, the exact error of a refusal and the exact
 * text printed. No backup is taken and nothing on the host is changed.
 */
#include <gtest/gtest.h>

#include "internal/cli/commands.hpp"
#include "internal/cli/execute.hpp"
#include "internal/cli/fakes_test.hpp"
#include "internal/cli/parse.hpp"

namespace hovrel::cli {
namespace {

// Expected paths when --data-dir is given: only WorkDir moves, while binary, config, secrets and
// log directory keep their defaults.
std::optional<core::Paths> dataDir(std::string dir) {
  core::Paths p = core::DefaultPaths();
  p.WorkDir = std::move(dir);
  return p;
}

// Presence is compared first, because the fields may be read only when both sides hold a value. A
// failed ASSERT returns from this helper alone; the calling test goes on.
void expectSamePaths(const std::optional<core::Paths>& got, const std::optional<core::Paths>& want) {
  ASSERT_EQ(got.has_value(), want.has_value());
  if (!want) return;
  EXPECT_EQ(got->Binary, want->Binary);
  EXPECT_EQ(got->Config, want->Config);
  EXPECT_EQ(got->Secrets, want->Secrets);
  EXPECT_EQ(got->WorkDir, want->WorkDir);
  EXPECT_EQ(got->LogDir, want->LogDir);
}

TEST(BackupCommandsTest, OptionsAndRefusals) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string wantErr;  // empty: the operation is called
    std::string wantOp;
    int keep = 0;
    std::string id;
    std::optional<core::Paths> paths;
  };
  // Fields left off at the end of a case keep their defaults: keep 0, no id and no paths, which is
  // what a call without flags must pass on. "/mnt//gitea/" is expected back with its double and
  // trailing slashes, so the command may not tidy the path.
  const std::vector<Case> cases = {
      {"backup with defaults", {"backup"}, "", "Backup"},
      {"keep and data dir", {"backup", "--keep", "3", "--data-dir", "/mnt/gitea"}, "", "Backup", 3, "",
       dataDir("/mnt/gitea")},
      {"keep passed unchanged", {"backup", "--keep=-1"}, "", "Backup", -1},
      {"backup with a relative data dir", {"backup", "--data-dir", "data"},
       "--data-dir must be an absolute path, got \"data\""},
      {"restore without --yes", {"restore", "abc"},
       "hovrel restore stops Gitea and replaces its binary and config; pass --yes to proceed"},
      {"the confirmation before a relative data dir", {"restore", "abc", "--data-dir", "data"},
       "hovrel restore stops Gitea and replaces its binary and config; pass --yes to proceed"},
      {"restore with a relative data dir", {"restore", "abc", "-y", "--data-dir", "data"},
       "--data-dir must be an absolute path, got \"data\""},
      {"restore", {"restore", "20261217T074000Z-1", "--yes"}, "", "Restore", 0, "20261217T074000Z-1"},
      {"restore with a data dir", {"restore", "x", "--yes", "--data-dir", "/mnt//gitea/"}, "", "Restore", 0, "x",
       dataDir("/mnt//gitea/")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandRun run;
    const auto* call = RunExpectingOneCall(run, c.args, c.wantErr, c.wantOp);
    // A null call means there are no options to look at, as in the refusal cases, so the checks
    // below run only for operations that were reached.
    if (!call) continue;
    if (c.wantOp == "Backup") {
      EXPECT_EQ(call->Opts<core::BackupOpts>().Keep, c.keep);
      expectSamePaths(call->Opts<core::BackupOpts>().Paths, c.paths);
    } else {
      EXPECT_EQ(call->Opts<core::RestoreOpts>().ID, c.id);
      expectSamePaths(call->Opts<core::RestoreOpts>().Paths, c.paths);
    }
    EXPECT_EQ(run.out.text, "ok\n");
  }
}

TEST(BackupCommandsTest, ParserRefusals) {
  const std::vector<std::vector<std::string>> cases = {
      {"backup", "lst"},                 // any word but list
      {"restore"},                       // no id
      {"restore", "a", "b", "--yes"},    // two ids
      {"backup", "list", "extra"},
      {"backup", "--keep", "many"},
  };
  // Each case must fail before any operation runs. The two-id case carries --yes, so a missing
  // confirmation cannot be what stops it.
  for (const auto& args : cases) {
    RecordingOperations ops;
    StringOutput out;
    base::Status s = cli::Run(base::Context::Background(), CommandTree(), args, ops, out);
    EXPECT_FALSE(s.has_value()) << args.back();
    EXPECT_TRUE(ops.calls.empty());
  }
}

TEST(BackupCommandsTest, List) {
  {
    RecordingOperations ops;
    StringOutput out;
    ASSERT_TRUE(cli::Run(base::Context::Background(), CommandTree(), {"backup", "list"}, ops, out));
    EXPECT_EQ(out.text, "no backups yet — create one with `hovrel backup`\n");
  }
  {
    RecordingOperations ops;
    // The columns follow from the widest cells: the first ID has 27 characters and the second 18,
    // so the second is followed by 27 + 2 - 18 = 11 blanks. ITEMS is last and gets no padding.
    ops.backups = std::vector<core::BackupInfo>{
        {"20261217T074512Z-3141592653", "2026-12-17T07:45:12Z", 8},
        {"20261216T000000Z-7", "2026-12-16T00:00:00Z", 12},
    };
    StringOutput out;
    ASSERT_TRUE(cli::Run(base::Context::Background(), CommandTree(), {"backup", "list"}, ops, out));
    EXPECT_EQ(out.text,
              "ID                           CREATED               ITEMS\n"
              "20261217T074512Z-3141592653  2026-12-17T07:45:12Z  8\n"
              "20261216T000000Z-7           2026-12-16T00:00:00Z  12\n");
    EXPECT_EQ(ops.calls[0].op, "ListBackups");
  }
  {
    RecordingOperations ops;
    // The operation's error must come out word for word, with no prefix added by the command.
    ops.backups = base::Fail(base::Error("core: decoding manifest of x: unexpected end of JSON input"));
    StringOutput out;
    auto s = cli::Run(base::Context::Background(), CommandTree(), {"backup", "list"}, ops, out);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(), "core: decoding manifest of x: unexpected end of JSON input");
  }
  {
    RecordingOperations ops;
    ops.backups = std::vector<core::BackupInfo>{{"a", "b", 1}};
    StringOutput out;
    // Makes the very first write fail. The listing itself succeeds, so the error can only come
    // from the output and must become the command's result.
    out.FailFrom(0);
    auto s = cli::Run(base::Context::Background(), CommandTree(), {"backup", "list"}, ops, out);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(), "write /dev/stdout: broken pipe");
  }
}

}  // namespace
}  // namespace hovrel::cli
