#include "internal/download/contentcheck.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "internal/testkit/pgp.hpp"
#include "internal/testkit/sha256.hpp"
#include "internal/testkit/tempdir.hpp"

namespace hovrel::download {
namespace {

using namespace std::chrono_literals;

// Content past the check thread's wake-up step, so that it reads while the
// writing goes on as well as at the end.
std::string content() {
  std::string s(3 << 20, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 131) >> 7);
  return s;
}

class File {
 public:
  explicit File(const std::string& path, int flags = O_RDWR) : path_(path) {
    fd_ = ::open(path.c_str(), flags | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }
  ~File() { ::close(fd_); }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Appends data in network-sized pieces, telling check about each.
  void Write(ContentCheck& check, std::string_view data, std::chrono::milliseconds pause = 0ms) {
    for (std::size_t i = 0; i < data.size(); i += 16384) {
      std::string_view piece = data.substr(i, 16384);
      ASSERT_EQ(::pwrite(fd_, piece.data(), piece.size(), size_), static_cast<ssize_t>(piece.size()));
      size_ += static_cast<off_t>(piece.size());
      check.Wrote(piece.size());
      if (pause > 0ms && i % (1 << 20) == 0) std::this_thread::sleep_for(pause);
    }
  }
  void StartOver(ContentCheck& check) {
    check.Restart();
    ASSERT_EQ(::ftruncate(fd_, 0), 0);
    size_ = 0;
  }

 private:
  std::string path_;
  int fd_ = -1;
  off_t size_ = 0;
};

TEST(ContentCheck, FollowsTheFileThroughRestarts) {
  testkit::TempDir dir;
  const testkit::PgpKey key = testkit::MakePgpKey();
  const std::string want = content();
  const std::string signature = testkit::DetachSign(key, want);
  std::string other = want;
  other[other.size() / 2] ^= 1;

  struct Case {
    std::string name;
    // What is written before the final, complete content; each part is
    // followed by a restart from byte zero.
    std::vector<std::string> abandoned;
    std::string final;
    bool good;
  };
  const std::vector<Case> cases = {
      {"written in one go", {}, want, true},
      {"after a restart over other bytes", {other.substr(0, 2 << 20)}, want, true},
      {"after two restarts, one past the end", {other, want.substr(0, 1000)}, want, true},
      {"one changed byte", {}, other, false},
      {"cut short", {}, want.substr(0, want.size() - 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    File f(dir.Path("file").string());
    ContentCheck check(f.fd(), f.path(), true, signature, {key.armoredPublic});
    for (const std::string& part : c.abandoned) {
      f.Write(check, part, 5ms);
      f.StartOver(check);
    }
    f.Write(check, c.final, 5ms);
    CheckResult r = check.Finish();
    ASSERT_TRUE(r.read) << r.read.error().Message();
    EXPECT_EQ(r.sha256 == testkit::Sha256Hex(want), c.good);
    EXPECT_EQ(r.signature.has_value(), c.good) << (r.signature ? "" : r.signature.error().Message());
  }
}

// A signature refused before any content is read still waits for the end,
// and the digest still covers everything.
TEST(ContentCheck, EarlyRefusalWaitsForTheContent) {
  testkit::TempDir dir;
  const testkit::PgpKey key = testkit::MakePgpKey();
  const std::string want = content();
  File f(dir.Path("file").string());
  ContentCheck check(f.fd(), f.path(), true, "not a signature", {key.armoredPublic});
  f.Write(check, want.substr(0, 1 << 20), 5ms);
  f.StartOver(check);
  f.Write(check, want, 5ms);
  CheckResult r = check.Finish();
  ASSERT_TRUE(r.read) << r.read.error().Message();
  EXPECT_EQ(r.sha256, testkit::Sha256Hex(want));
  EXPECT_FALSE(r.signature);
}

// Content the check cannot read back must fail it, never pass it unread.
TEST(ContentCheck, UnreadableFileFailsTheCheck) {
  testkit::TempDir dir;
  const testkit::PgpKey key = testkit::MakePgpKey();
  const std::string want = content();
  File f(dir.Path("file").string(), O_WRONLY);
  ContentCheck check(f.fd(), f.path(), false, testkit::DetachSign(key, want), {key.armoredPublic});
  f.Write(check, want);
  CheckResult r = check.Finish();
  ASSERT_FALSE(r.read);
  EXPECT_NE(r.read.error().Message().find("reading back " + f.path() + " for the checks"), std::string::npos)
      << r.read.error().Message();
}

std::size_t entriesIn(const char* dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// A download given up half way must not leave the check threads waiting for
// content that never comes, or for checks still on their way, nor keep the
// file open.
TEST(ContentCheck, AbandonedCheckReturns) {
  struct Scene {
    testkit::TempDir dir;
    testkit::PgpKey key = testkit::MakePgpKey();
    std::string want = content();
    std::size_t threadsBefore = 0, threadsAfter = 0, fdsBefore = 0, fdsAfter = 0;
  };
  using Make = std::function<std::unique_ptr<ContentCheck>(Scene&, const File&)>;
  const std::vector<std::pair<std::string, Make>> cases = {
      {"checks known",
       [](Scene& s, const File& f) {
         return std::make_unique<ContentCheck>(f.fd(), f.path(), true, testkit::DetachSign(s.key, s.want),
                                               std::vector<std::string>{s.key.armoredPublic});
       }},
      {"checks still on their way",
       [](Scene&, const File& f) {
         return std::make_unique<ContentCheck>(f.fd(), f.path(), true, true, std::make_shared<PendingChecks>());
       }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    // Shared with the abandoning thread, which outlives the test if it hangs.
    auto scene = std::make_shared<Scene>();
    auto returned = std::make_shared<std::promise<void>>();
    auto done = returned->get_future();
    std::thread abandoning([scene, returned, make] {
      Scene& s = *scene;
      File f(s.dir.Path("file").string());
      s.threadsBefore = entriesIn("/proc/self/task");
      s.fdsBefore = entriesIn("/proc/self/fd");
      {
        std::unique_ptr<ContentCheck> check = make(s, f);
        f.Write(*check, s.want.substr(0, 1 << 20));
      }
      s.threadsAfter = entriesIn("/proc/self/task");
      s.fdsAfter = entriesIn("/proc/self/fd");
      returned->set_value();
    });
    if (done.wait_for(10s) != std::future_status::ready) {
      abandoning.detach();
      FAIL() << "abandoning the check did not return";
    }
    abandoning.join();
    EXPECT_EQ(scene->threadsAfter, scene->threadsBefore) << "a check thread is still running";
    EXPECT_EQ(scene->fdsAfter, scene->fdsBefore) << "the check kept a descriptor open";
  }
}

// A signature that arrives while the content is written, or after, is
// checked over all of it from byte zero; checks that fail to arrive leave
// the failing to whoever gave up on them.
TEST(ContentCheck, ChecksThatSettleLate) {
  testkit::TempDir dir;
  const testkit::PgpKey key = testkit::MakePgpKey();
  const std::string want = content();
  std::string other = want;
  other[other.size() / 2] ^= 1;
  struct Case {
    std::string name;
    std::size_t settleAfter;  // bytes written before the checks settle
    bool arrive;  // false: they settle with an error
    std::string written;
    bool good;
  };
  const std::vector<Case> cases = {
      {"during the writing", 1 << 20, true, want, true},
      {"after the writing", want.size(), true, want, true},
      {"during the writing, over other bytes", 1 << 20, true, other, false},
      {"never", 1 << 20, false, want, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    File f(dir.Path("file").string());
    auto checks = std::make_shared<PendingChecks>();
    ContentCheck check(f.fd(), f.path(), true, true, checks);
    f.Write(check, c.written.substr(0, c.settleAfter), 5ms);
    if (c.arrive) {
      checks->Settle(Checks{.Signature = testkit::DetachSign(key, want), .PublicKeys = {key.armoredPublic}});
    } else {
      checks->Settle(base::Fail(base::Error("no signature")));
    }
    f.Write(check, std::string_view(c.written).substr(c.settleAfter), 5ms);
    CheckResult r = check.Finish();
    ASSERT_TRUE(r.read) << r.read.error().Message();
    EXPECT_EQ(r.sha256, testkit::Sha256Hex(c.written));
    EXPECT_EQ(r.signature.has_value(), c.good) << (r.signature ? "" : r.signature.error().Message());
  }
}

}  // namespace
}  // namespace hovrel::download
