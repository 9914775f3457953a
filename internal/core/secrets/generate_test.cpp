// Generating, checking and summarising the secrets file.

#include <sys/stat.h>

#include "internal/core/secrets/fixture_test.hpp"
#include "internal/secrets/file.hpp"

namespace hovrel::core {
namespace {

// Drives the operations end to end over a temporary root. Both helpers start an operation and
// drain its queue to the end, so a test sees the whole event sequence, failure line included. A
// test that needs a broken host changes the fixture's fields before calling them.
class GenerateTest : public SecretsCoreTest {
 protected:
  std::vector<Event> generate(bool force = false) {
    auto q = core()->GenerateSecrets(Context::Background(), {.Force = force});
    return Drain(q);
  }
  std::vector<Event> check() {
    auto q = core()->CheckSecrets(Context::Background());
    return Drain(q);
  }
};

// Three runs on one path: the file is created, a plain rerun is refused, a forced rerun replaces
// it. Each run depends on what the one before left on disk.
TEST_F(GenerateTest, EventSequences) {
  const std::string p = paths_.Secrets;
  // Log lines inside a stage are indented by four spaces; the closing "done" line carries the
  // string the operation returned.
  const std::vector<std::string> fresh = {
      "==> preflight", "<== preflight",
      "==> generate",  "    generated 4 secrets via gitea generate secret",
      "<== generate",  "==> write",
      "    " + p + " written (mode 0640)", "<== write",
      "done 4 secrets written to " + p,
  };
  EXPECT_EQ(EventLines(generate()), fresh);
  EXPECT_EQ(root_.Mode("etc/gitea/secrets.ini"), 0640);
  // Reads the file back through the parser, so writer and reader must agree on all the values.
  EXPECT_EQ(*secrets::Read(p), gen_->values);
  // Owner and group are the ids the write stage looks up and hands to secrets::Write.
  EXPECT_EQ(ownerAndMode("etc/gitea/secrets.ini"), "4242:4243 640");
  const std::string first = root_.Read("etc/gitea/secrets.ini");

  // A second run without Force fails in preflight and leaves the file as it was.
  EXPECT_EQ(EventLines(generate()),
            (std::vector<std::string>{
                "==> preflight",
                "failed core: " + p +
                    " already exists — pass --force to overwrite (this invalidates every session, 2FA "
                    "binding and OAuth grant on the instance)"}));
  EXPECT_EQ(root_.Read("etc/gitea/secrets.ini"), first);
  // Still 1 after two runs: the refusal in preflight ends the second before the generator is
  // asked.
  EXPECT_EQ(gen_->calls, 1);

  // Force: the warning-level line names the path; no copy of the old file is kept.
  gen_->values.SecretKey = "other-key";
  // The key was changed just above, so the new content can be told from the first run's.
  auto forced = EventLines(generate(true));
  std::vector<std::string> want = fresh;
  // Index 1 is right behind "==> preflight": the line is logged while that stage is still open.
  want.insert(want.begin() + 1, "    (warn) " + p + " exists; --force given — will overwrite");
  EXPECT_EQ(forced, want);
  EXPECT_EQ(secrets::Read(p)->SecretKey, "other-key");
  // Exactly one entry, so neither a backup nor a leftover temporary file may stay beside it.
  EXPECT_EQ(DirEntries(root_.Under("/etc/gitea")), std::vector<std::string>{"secrets.ini"});
}

TEST_F(GenerateTest, Failures) {
  const std::string p = paths_.Secrets;
  gen_->fail = base::Errorf("secrets: gitea generate secret SECRET_KEY: exit status 1");
  EXPECT_EQ(EventLines(generate()),
            (std::vector<std::string>{"==> preflight", "<== preflight", "==> generate",
                                      "failed core: generating secrets: secrets: gitea generate secret "
                                      "SECRET_KEY: exit status 1"}));
  EXPECT_FALSE(root_.Exists("etc/gitea/secrets.ini"));

  // Without Gitea's account nothing is written: the file would be root's.
  gen_->fail.reset();
  // The account is looked up in the write stage, ahead of secrets::Write. All three stages
  // therefore start, yet no file appears.
  noGitUser_ = true;
  auto ev = generate();
  EXPECT_EQ(StagesStarted(ev), (std::vector<std::string>{"preflight", "generate", "write"}));
  EXPECT_EQ(Outcome(ev), "failed: core: chowning " + p + ": looking up the git user: user: unknown user git");
  EXPECT_FALSE(root_.Exists("etc/gitea/secrets.ini"));
}

TEST_F(GenerateTest, LockFirstThenGenerator) {
  withGenerator_ = false;
  EXPECT_EQ(EventLines(generate()),
            std::vector<std::string>{"failed core: GenerateSecrets called with no SecretsGenerator configured"});
  // The generator is still missing here, so getting the lock's message instead proves that the
  // lock is tried before the operation's body runs.
  auto lock = holdLock();
  auto ev = EventLines(generate());
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(ev[0].starts_with("failed core: acquiring lock: state: ")) << ev[0];
}

TEST_F(GenerateTest, UnexaminablePathIsNotAbsent) {
  // A loop of links: stat fails with ELOOP, which must not pass for "absent".
  fs::create_directories(root_.Under("/etc/gitea"));
  // The relative target resolves in the link's own directory, so the link points at itself. A
  // dangling link would give ENOENT and count as absent.
  fs::create_symlink("secrets.ini", paths_.Secrets);
  auto ev = generate();
  EXPECT_EQ(StagesStarted(ev), std::vector<std::string>{"preflight"});
  EXPECT_TRUE(Outcome(ev).starts_with("failed: core: examining " + paths_.Secrets + ": ")) << Outcome(ev);
  EXPECT_EQ(gen_->calls, 0);
  // The name is still the link: the refused run replaced nothing.
  EXPECT_TRUE(fs::is_symlink(paths_.Secrets));
}

TEST_F(GenerateTest, CheckAndInspect) {
  const std::string p = paths_.Secrets;
  // No file.
  EXPECT_EQ(EventLines(check()), (std::vector<std::string>{
                                "==> check",
                                "failed core: " + p + " does not exist — run `hovrel secrets generate` first"}));
  SecretsInspection none = core()->InspectSecrets();
  EXPECT_EQ(none.Path, p);
  EXPECT_FALSE(none.Present);
  EXPECT_EQ(none.Managed, 0);
  // Total stays 4 without a file, so the summary can show 0 of 4.
  EXPECT_EQ(none.Total, 4);
  EXPECT_TRUE(none.Notes.empty());

  // Empty SECRET_KEY and a placeholder JWT_SECRET: two warnings in key order.
  root_.Write("etc/gitea/secrets.ini", secretsText({"", "tok", "changeme", "lfs"}), 0640);
  auto ev = EventLines(check());
  ASSERT_EQ(ev.size(), 5u) << EventText(check());
  EXPECT_EQ(ev[0], "==> check");
  EXPECT_EQ(ev[1], "warn [security] SECRET_KEY is empty (run `hovrel secrets generate`)");
  EXPECT_TRUE(ev[2].starts_with("warn [oauth2] JWT_SECRET is a stub placeholder")) << ev[2];
  EXPECT_EQ(ev[3], "<== check");
  EXPECT_EQ(ev[4], "done 2 problem(s) found — see warnings");
  SecretsInspection two = core()->InspectSecrets();
  EXPECT_TRUE(two.Present);
  // Managed is Total less the problems found: 4 - 2 = 2.
  EXPECT_EQ(two.Managed, 2);
  EXPECT_EQ(two.Total, 4);

  root_.Write("etc/gitea/secrets.ini", secretsText({"k", "tok", "jwt", "lfs"}), 0640);
  EXPECT_EQ(EventLines(check()), (std::vector<std::string>{"==> check",
                                                      "    all 4 secrets present and non-stub in " + p,
                                                      "<== check", "done secrets OK"}));
  EXPECT_EQ(core()->InspectSecrets().Managed, 4);
}

TEST_F(GenerateTest, SomethingOtherThanAFileAtThePath) {
  const std::string p = paths_.Secrets;
  fs::create_directories(root_.Under("/etc/gitea"));
  struct Case {
    std::string name;
    std::function<void()> make;
  } cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(p.c_str(), 0640), 0); }},
      {"directory", [&] { fs::create_directory(p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's object; mkfifo would fail on a name already taken.
    fs::remove_all(p);
    c.make();
    // Returns at once: a FIFO without a writer must not block the read.
    auto ev = EventLines(check());
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[1], "failed core: reading " + p + ": secrets: reading " + p + ": open " + p +
                         ": not a regular file");
    SecretsInspection insp = core()->InspectSecrets();
    EXPECT_FALSE(insp.Present);
    // Unlike a missing file, this leaves a note. The prefix is doubled because InspectSecrets puts
    // its own "secrets: " before an error that already has one.
    EXPECT_EQ(insp.Notes, std::vector<std::string>{"secrets: secrets: reading " + p + ": open " + p +
                                                   ": not a regular file"});
  }
}

}  // namespace
}  // namespace hovrel::core
