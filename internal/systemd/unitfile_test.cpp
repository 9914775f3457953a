/*
 * Runs a manager's unit and drop-in file operations against a temporary directory, then calls
 * AtomicWriteUnitFile directly for two of its failure paths. The fixture gives each test a fresh
 * root and a manager whose bus opener fails the test if it is used. Results are checked on disk as
 * well as through the returned status: contents, modes and a sorted listing of what exists. The
 * refusal and failure tests rely on that listing to show that an error left nothing behind.
 */
#include "internal/systemd/unitfile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "internal/systemd/manager.hpp"
#include "internal/testkit/tempdir.hpp"

namespace hovrel::systemd {
namespace {

namespace fs = std::filesystem;
using service::Scope;

// Success maps to an empty string, so comparing with an expected message also fails when the
// operation wrongly succeeds.
std::string errText(const base::Status& s) { return s ? "" : s.error().Message(); }

// Every entry under root, relative, sorted: what a failed operation must not
// have changed.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  // Directories are listed too, so a leftover empty one shows up. A root that does not exist makes
  // the iterator throw, so an empty result also proves that root itself is there.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out.push_back(fs::relative(e.path(), root).string());
  }
  // Directory iteration order is unspecified; without the sort, comparisons with a literal list
  // could fail at random.
  std::sort(out.begin(), out.end());
  return out;
}

// File operations never touch the bus.
BusOpener noBus() {
  return [](Scope) -> base::Result<BusPtr> {
    // ADD_FAILURE records the failure without returning, which a lambda with a return value needs;
    // the error below then lets the manager finish its call.
    ADD_FAILURE() << "a file operation opened a bus connection";
    return base::Fail(base::Error("no bus in this test"));
  };
}

class UnitFileTest : public ::testing::Test {
 protected:
  // Declaration order matters: systemDir is built from root and mgr from systemDir, and
  // destruction in reverse order drops the manager before the directory it works in.
  testkit::TempDir root;
  fs::path systemDir = root.Path("etc/systemd/system");
  std::unique_ptr<DbusManager> mgr =
      NewManager({.systemUnitDir = systemDir.string(), .userUnitDir = "", .openBus = noBus()});
};

TEST_F(UnitFileTest, DeployReadAndRemoveAUnit) {
  // Under this umask a plain create with 0644 would give 0600, so the mode check below passes only
  // if the mode is set explicitly.
  testkit::UmaskGuard umask(077);
  ASSERT_TRUE(mgr->DeployUnit("gitea.service", "[Unit]\nA=1\n", Scope::System));
  ASSERT_TRUE(mgr->DeployUnit("gitea.service", "[Unit]\nA=2\n", Scope::System));
  EXPECT_EQ(root.Read("etc/systemd/system/gitea.service"), "[Unit]\nA=2\n");
  EXPECT_EQ(root.Mode("etc/systemd/system/gitea.service"), 0644u);
  EXPECT_EQ(tree(systemDir), std::vector<std::string>{"gitea.service"}) << "no temp file left";

  auto content = mgr->ReadUnit("gitea.service", Scope::System);
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, "[Unit]\nA=2\n");

  ASSERT_TRUE(mgr->RemoveUnit("gitea.service", Scope::System));
  EXPECT_FALSE(root.Exists("etc/systemd/system/gitea.service"));
  EXPECT_TRUE(mgr->RemoveUnit("gitea.service", Scope::System)) << "absent counts as removed";

  auto missing = mgr->ReadUnit("gitea.service", Scope::System);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound());
  EXPECT_EQ(missing.error().Message(), "systemd: reading unit gitea.service: open " +
                                           (systemDir / "gitea.service").string() +
                                           ": no such file or directory");
}

TEST_F(UnitFileTest, DropInsLiveInTheUnitsDotDDirectory) {
  // Pins the umask so that the directory check does not depend on the environment: 0755 masked
  // with 022 is still 0755.
  testkit::UmaskGuard umask(022);
  ASSERT_TRUE(mgr->DeployDropIn("gitea.service", "50-operator", "[Service]\nX=1\n", Scope::System));
  EXPECT_EQ(root.Read("etc/systemd/system/gitea.service.d/50-operator.conf"), "[Service]\nX=1\n");
  EXPECT_EQ(root.Mode("etc/systemd/system/gitea.service.d/50-operator.conf"), 0644u);
  EXPECT_EQ(root.Mode("etc/systemd/system/gitea.service.d"), 0755u);
  auto read = mgr->ReadDropIn("gitea.service", "50-operator", Scope::System);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(*read, "[Service]\nX=1\n");
  auto absent = mgr->ReadDropIn("gitea.service", "50-hovrel-caps", Scope::System);
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().IsNotFound()) << absent.error().Message();
  EXPECT_TRUE(absent.error().Message().starts_with(
      "systemd: reading drop-in 50-hovrel-caps for gitea.service: open "))
      << absent.error().Message();

  // The directory stays while another drop-in needs it.
  ASSERT_TRUE(mgr->DeployDropIn("gitea.service", "50-hovrel-caps", "[Service]\n", Scope::System));
  ASSERT_TRUE(mgr->RemoveDropIn("gitea.service", "50-hovrel-caps", Scope::System));
  EXPECT_EQ(tree(systemDir),
            (std::vector<std::string>{"gitea.service.d", "gitea.service.d/50-operator.conf"}));
  ASSERT_TRUE(mgr->RemoveDropIn("gitea.service", "50-operator", Scope::System));
  // Removing the last drop-in takes gitea.service.d with it but leaves systemDir. The repeated
  // removal below therefore succeeds with the whole directory gone, not just the file.
  EXPECT_TRUE(tree(systemDir).empty());
  EXPECT_TRUE(mgr->RemoveDropIn("gitea.service", "50-operator", Scope::System));
}

TEST_F(UnitFileTest, UserScopeWithoutADirectoryTouchesNothing) {
  // The read operations return a different result type, so their lambdas drop the content and keep
  // only the error, letting one loop check the six operations.
  const std::vector<std::pair<std::string, std::function<base::Status()>>> ops = {
      {"DeployUnit", [&] { return mgr->DeployUnit("gitea.service", "x", Scope::User); }},
      {"RemoveUnit", [&] { return mgr->RemoveUnit("gitea.service", Scope::User); }},
      {"ReadUnit",
       [&]() -> base::Status {
         auto r = mgr->ReadUnit("gitea.service", Scope::User);
         return r ? base::Ok() : base::Fail(r.error());
       }},
      {"DeployDropIn",
       [&] { return mgr->DeployDropIn("gitea.service", "50-operator", "x", Scope::User); }},
      {"RemoveDropIn",
       [&] { return mgr->RemoveDropIn("gitea.service", "50-operator", Scope::User); }},
      {"ReadDropIn",
       [&]() -> base::Status {
         auto r = mgr->ReadDropIn("gitea.service", "50-operator", Scope::User);
         return r ? base::Ok() : base::Fail(r.error());
       }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    EXPECT_EQ(errText(op()), "systemd: no unit directory for the requested scope");
  }
  // Lists from root rather than systemDir because systemDir is still only a path here; not even
  // its parent etc may have been created.
  EXPECT_TRUE(tree(root.path()).empty());
}

TEST_F(UnitFileTest, NamesThatCouldLeaveTheDirectoryAreRefused) {
  struct Case {
    std::string unit;
    std::string dropIn;
    std::string want;
  };
  // Each row has one bad name and one valid one, so the expected message shows which was refused.
  // In the last row the newline is expected back as a backslash and an n, keeping the error on one
  // line.
  const std::vector<Case> cases = {
      {"../../x", "50-operator", "systemd: invalid unit name \"../../x\""},
      {"../gitea.service", "50-operator", "systemd: invalid unit name \"../gitea.service\""},
      {"sub/gitea.service", "50-operator", "systemd: invalid unit name \"sub/gitea.service\""},
      {"..service", "50-operator", "systemd: invalid unit name \"..service\""},
      {"gitea", "50-operator", "systemd: invalid unit name \"gitea\""},
      {"", "50-operator", "systemd: invalid unit name \"\""},
      {"gitea.service", "../../x", "systemd: invalid drop-in name \"../../x\""},
      {"gitea.service", "a/b", "systemd: invalid drop-in name \"a/b\""},
      {"gitea.service", "..", "systemd: invalid drop-in name \"..\""},
      {"gitea.service", "", "systemd: invalid drop-in name \"\""},
      {"gitea.service", "x\n[Service]", "systemd: invalid drop-in name \"x\\n[Service]\""},
  };
  // The reason after the name is the validator's own; the name is the contract.
  auto refused = [](const std::string& got, const std::string& want) {
    // Requiring the colon and space means a reason must follow the name. An empty string, which
    // stands for success, never matches.
    return got.starts_with(want + ": ") ? testing::AssertionSuccess()
                                        : testing::AssertionFailure() << got;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unit + " / " + c.dropIn);
    EXPECT_TRUE(refused(errText(mgr->DeployDropIn(c.unit, c.dropIn, "x", Scope::System)), c.want));
    EXPECT_TRUE(refused(errText(mgr->RemoveDropIn(c.unit, c.dropIn, Scope::System)), c.want));
    auto readBack = mgr->ReadDropIn(c.unit, c.dropIn, Scope::System);
    EXPECT_TRUE(refused(readBack ? "" : readBack.error().Message(), c.want));
    // Rows with a bad drop-in name carry a valid unit name, which DeployUnit would accept and
    // write, breaking the empty listing at the end.
    if (c.want.find("unit name") != std::string::npos) {
      EXPECT_TRUE(refused(errText(mgr->DeployUnit(c.unit, "x", Scope::System)), c.want));
      EXPECT_TRUE(refused(errText(mgr->RemoveUnit(c.unit, Scope::System)), c.want));
      auto read = mgr->ReadUnit(c.unit, Scope::System);
      EXPECT_TRUE(refused(read ? "" : read.error().Message(), c.want));
    }
  }
  // Starts at root to catch escapes: from etc/systemd/system, the unit name ../../x would land at
  // etc/x, outside systemDir but still inside this listing.
  EXPECT_TRUE(tree(root.path()).empty()) << "nothing may be written";
}

TEST(AtomicWriteUnitFile, FailuresLeaveNoTraces) {
  testkit::TempDir root;
  // A file where the directory should be.
  root.Write("blocked", "");
  // The message names two paths: the directory that was asked for, and the component where mkdir
  // actually failed.
  auto st = AtomicWriteUnitFile(root.Path("blocked/sub"), "gitea.service", "x");
  EXPECT_EQ(errText(st), "systemd: creating " + root.Path("blocked/sub").string() + ": mkdir " +
                             root.Path("blocked").string() + ": not a directory");

  // A non-empty directory where the file should go: the rename fails.
  root.Write("units/gitea.service/keep", "");
  st = AtomicWriteUnitFile(root.Path("units"), "gitea.service", "x");
  ASSERT_FALSE(st);
  std::string target = root.Path("units/gitea.service").string();
  // The temporary name ends in a random part, so only the text before and after it can be
  // compared.
  EXPECT_TRUE(st.error().Message().starts_with("systemd: installing " + target + ": rename " +
                                               root.Path("units/.gitea.service.").string()))
      << st.error().Message();
  EXPECT_TRUE(st.error().Message().ends_with(" " + target + ": is a directory"))
      << st.error().Message();
  // By the time the rename fails the temporary file has been written, so this listing shows it was
  // removed and the blocking directory kept its content.
  EXPECT_EQ(tree(root.Path("units")),
            (std::vector<std::string>{"gitea.service", "gitea.service/keep"}));
}

}  // namespace
}  // namespace hovrel::systemd
