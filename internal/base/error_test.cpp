/*
 * Checks that an Error keeps its identity while layers of text are wrapped round it. The tests
 * build chains with Errorf, Wrap, FromErrno and FromSentinel, then ask the outermost object for
 * its text and search the chain for an errno or a sentinel. Cause steps one level in and Root goes
 * to the innermost error. The last tests cover the Result and Status helpers and MapMessages,
 * which rewrites the texts of a chain.
 */
#include "internal/base/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace hovrel::base {
namespace {

inline constexpr Sentinel kLocked{"state: locked"};
// Has the same text as kLocked, so a lookup that compared texts instead of addresses would let
// Is(kLookalike) succeed and fail the tests below.
inline constexpr Sentinel kLookalike{"state: locked"};

TEST(ErrorTest, ErrnoFoundThreeLevelsDown) {
  const Error e = Errorf("a: {}", Errorf("b: {}", Error::FromErrno(ENOENT, "open", "/x")));
  EXPECT_EQ(e.Message(), "a: b: open /x: no such file or directory");
  EXPECT_TRUE(e.IsNotFound());
  EXPECT_TRUE(e.HasErrno(ENOENT));
  EXPECT_FALSE(e.HasErrno(EACCES));
  // Errno reads the number of this one object, so the outer layer gives 0, while HasErrno above
  // searches the chain down to the root.
  EXPECT_EQ(e.Errno(), 0);
  EXPECT_EQ(e.Root().Errno(), ENOENT);
  EXPECT_EQ(e.Root().Message(), "open /x: no such file or directory");
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Message(), "b: open /x: no such file or directory");
}

TEST(ErrorTest, SentinelFoundThreeLevelsDownByIdentity) {
  const Error e = Errorf("a: {}", Errorf("b: {}", Error::FromSentinel(kLocked)));
  EXPECT_EQ(e.Message(), "a: b: state: locked");
  EXPECT_TRUE(e.Is(kLocked));
  // Same text, different sentinel.
  EXPECT_FALSE(e.Is(kLookalike));
  EXPECT_FALSE(e.IsCancelled());
  EXPECT_FALSE(e.IsNotFound());
}

TEST(ErrorTest, SentinelWithOwnMessage) {
  const Error e = Error::FromSentinel(kLocked, "state: another install in progress");
  EXPECT_EQ(e.Message(), "state: another install in progress");
  EXPECT_TRUE(e.Is(kLocked));
  EXPECT_EQ(e.SentinelId(), &kLocked);
}

TEST(ErrorTest, FirstErrorArgumentIsTheCause) {
  const Error first = Error::FromErrno(EACCES, "open", "/a");
  const Error second = Error::FromSentinel(kLocked);
  // Both errors give their text to the message, but the first alone is linked as the cause, so the
  // sentinel in second can't be found through e.
  const Error e = Errorf("{} then {}", first, second);
  EXPECT_EQ(e.Message(), "open /a: permission denied then state: locked");
  EXPECT_TRUE(e.HasErrno(EACCES));
  EXPECT_FALSE(e.Is(kLocked));
}

TEST(ErrorTest, PlainMessagesHaveNoIdentity) {
  const Error e = Errorf("config: {} is not a number", "x");
  EXPECT_EQ(e.Message(), "config: x is not a number");
  EXPECT_EQ(e.Cause(), nullptr);
  EXPECT_EQ(&e.Root(), &e);
  EXPECT_FALSE(e.IsNotFound());
  EXPECT_FALSE(e.IsCancelled());
}

TEST(ErrorTest, CauseOutlivesTheOriginal) {
  Error e;
  {
    Error inner = Error::FromErrno(ENOENT);
    // Wrap takes the finished message and adds no cause text itself. inner is destroyed at the end
    // of this block, so e must hold the cause in a way that outlives it.
    e = inner.Wrap("stat: " + inner.Message());
  }
  EXPECT_EQ(e.Message(), "stat: no such file or directory");
  EXPECT_TRUE(e.IsNotFound());
  EXPECT_EQ(e.Root().Message(), "no such file or directory");
}

TEST(ErrorTest, WrapWithASentinelKeepsTheCausesIdentities) {
  const Error cancelled = Error::FromSentinel(kCancelled);
  // The new layer has its own sentinel over the cancelled cause, giving the chain Errorf layer,
  // kLocked, kCancelled. Both sentinels must be found, though the text mentions just the
  // cancellation.
  const Error e = Errorf("a: {}", cancelled.Wrap(kLocked, cancelled.Message()));
  EXPECT_EQ(e.Message(), "a: context canceled");
  EXPECT_TRUE(e.Is(kLocked));
  EXPECT_FALSE(e.Is(kLookalike));
  EXPECT_TRUE(e.IsCancelled());
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->SentinelId(), &kLocked);
  EXPECT_EQ(e.Root().SentinelId(), &kCancelled);
}

TEST(ErrorTest, CancellationSentinels) {
  EXPECT_EQ(Error::FromSentinel(kCancelled).Message(), "context canceled");
  EXPECT_EQ(Error::FromSentinel(kDeadlineExceeded).Message(), "context deadline exceeded");
  EXPECT_TRUE(Errorf("x: {}", Error::FromSentinel(kCancelled)).IsCancelled());
  EXPECT_TRUE(Errorf("x: {}", Error::FromSentinel(kDeadlineExceeded)).IsCancelled());
}

TEST(ErrorTest, ResultHelpers) {
  auto parse = [](bool ok) -> Result<int> {
    if (!ok) return Failf("parse: {}", Error::FromErrno(EINVAL));
    return 42;
  };
  EXPECT_EQ(parse(true), 42);
  const auto bad = parse(false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "parse: invalid argument");
  EXPECT_TRUE(bad.error().HasErrno(EINVAL));

  const Status ok = Ok();
  EXPECT_TRUE(ok.has_value());
  const Status failed = Fail(Error("boom"));
  EXPECT_EQ(fmt::format("[{}]", failed.error()), "[boom]");
}

}  // namespace
}  // namespace hovrel::base

namespace hovrel::base {
namespace {

TEST(ErrorTest, MapMessagesEditsTheWholeChainAndKeepsIdentities) {
  Error inner = Error::FromSentinel(kCancelled, "secret-x gone");
  Error mid = Errorf("io: {}", Error::FromErrno(ENOENT, "open", "/secret-x"));
  Error outer = Errorf("top secret-x: {}", Errorf("mid: {}", inner));
  auto scrub = [](const std::string& m) {
    std::string s = m;
    // Starting again from the front comes to an end because the replacement does not contain the
    // searched text; 8 is the length of that text.
    for (auto p = s.find("secret-x"); p != std::string::npos; p = s.find("secret-x")) {
      s.replace(p, 8, "[r]");
    }
    return s;
  };
  // Each layer here reports the text of those below it, so the inner words recur in the outer
  // message and the edit has to reach the causes too.
  Error got = outer.MapMessages(scrub);
  EXPECT_EQ(got.Message(), "top [r]: mid: [r] gone");
  ASSERT_NE(got.Cause(), nullptr);
  EXPECT_EQ(got.Cause()->Message(), "mid: [r] gone");
  EXPECT_TRUE(got.Is(kCancelled));
  EXPECT_EQ(got.Root().Message(), "[r] gone");
  Error m2 = mid.MapMessages(scrub);
  EXPECT_TRUE(m2.IsNotFound());
  EXPECT_EQ(m2.Cause()->Message(), "open /[r]: no such file or directory");
  EXPECT_EQ(outer.Message(), "top secret-x: mid: secret-x gone") << "the original is unchanged";
}

}  // namespace
}  // namespace hovrel::base
