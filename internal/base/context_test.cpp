/*
 * Checks how contexts end, for which reason, and how that spreads from parent to child but not
 * back. Cancelling works on the calling thread, so those tests look at the result at once;
 * deadlines fire on a timer thread, so those tests block in waitDone or SleepFor first. Long
 * timeouts such as 1h stand for "not during this test", and short ones of 5ms are expected to run
 * out.
 */
#include "internal/base/context.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace hovrel::base {
namespace {

using namespace std::chrono_literals;

// Blocks until ctx ends, giving up after a bound no healthy run comes near.
bool waitDone(const Context& ctx) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The stop token ends the wait early; the predicate never does. After 10s the result is false,
  // so a context that fails to end fails the test instead of hanging it.
  cv.wait_for(lock, ctx.Token(), 10s, [] { return false; });
  return ctx.Done();
}

TEST(ContextTest, BackgroundNeverEnds) {
  const auto ctx = Context::Background();
  EXPECT_FALSE(ctx.Done());
  EXPECT_EQ(ctx.Err(), std::nullopt);
  EXPECT_TRUE(ctx.Check().has_value());
  EXPECT_EQ(ctx.Deadline(), std::nullopt);
  EXPECT_EQ(ctx.Remaining(), std::nullopt);
}

TEST(ContextTest, CancelEndsAsCancelled) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(ctx.Done());
  cancel();
  cancel();
  ASSERT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Token().stop_requested());
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_TRUE(ctx.Err()->Is(kCancelled));
  EXPECT_FALSE(ctx.Err()->Is(kDeadlineExceeded));
  EXPECT_EQ(ctx.Err()->Message(), "context canceled");
  EXPECT_FALSE(ctx.Check().has_value());
}

TEST(ContextTest, CancellationRecognisedThroughWrapping) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // Formatting an Error into another must carry its identity along, not just its text; the last
  // check wraps twice.
  const Error e = Errorf("op: {}", *ctx.Err());
  EXPECT_EQ(e.Message(), "op: context canceled");
  EXPECT_TRUE(e.IsCancelled());
  EXPECT_TRUE(Errorf("outer: {}", e).Is(kCancelled));
}

TEST(ContextTest, TimeoutEndsAsDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5ms);
  ASSERT_TRUE(waitDone(ctx));
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_TRUE(ctx.Err()->Is(kDeadlineExceeded));
  EXPECT_FALSE(ctx.Err()->Is(kCancelled));
  // IsCancelled covers both ways of ending, while Is(kCancelled) above tells them apart.
  EXPECT_TRUE(ctx.Err()->IsCancelled());
  EXPECT_EQ(ctx.Err()->Message(), "context deadline exceeded");
  EXPECT_EQ(ctx.Remaining(), Clock::duration::zero());
  // Cancelling after the deadline keeps the first reason.
  cancel();
  EXPECT_TRUE(ctx.Err()->Is(kDeadlineExceeded));
}

TEST(ContextTest, PastDeadlineEndsAtOnce) {
  auto [ctx, cancel] = WithDeadline(Context::Background(), Clock::now() - 1s);
  // Even a deadline already past is handled by the timer thread, so the context may still be
  // running when WithDeadline returns.
  ASSERT_TRUE(waitDone(ctx));
  EXPECT_TRUE(ctx.Err()->Is(kDeadlineExceeded));
}

TEST(ContextTest, CancelBeforeDeadlineEndsAsCancelled) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1h);
  // The timer has an hour to go, but the cancel wakes it, so joining it at the end of the test
  // takes no such time.
  cancel();
  ASSERT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Err()->Is(kCancelled));
}

TEST(ContextTest, ChildEndsWithParentsReason) {
  {
    auto [parent, cancelParent] = WithCancel(Context::Background());
    auto [child, cancelChild] = WithCancel(parent);
    auto [grandchild, cancelGrandchild] = WithTimeout(child, 1h);
    // No waiting is needed: the cancel runs the child's callback, which in turn runs the
    // grandchild's, before it returns. The grandchild's own timer is still an hour away, so its
    // reason can only come from above.
    cancelParent();
    ASSERT_TRUE(child.Done());
    ASSERT_TRUE(grandchild.Done());
    EXPECT_TRUE(child.Err()->Is(kCancelled));
    EXPECT_TRUE(grandchild.Err()->Is(kCancelled));
  }
  {
    auto [parent, cancelParent] = WithTimeout(Context::Background(), 5ms);
    auto [child, cancelChild] = WithCancel(parent);
    ASSERT_TRUE(waitDone(child));
    EXPECT_TRUE(child.Err()->Is(kDeadlineExceeded));
  }
}

TEST(ContextTest, ChildOfEndedParentStartsEnded) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  cancelParent();
  // The parent's reason is taken over during construction, so the child is done before anyone can
  // use it.
  auto [child, cancelChild] = WithTimeout(parent, 1h);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err()->Is(kCancelled));
}

TEST(ContextTest, CancellingChildLeavesParentRunning) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [sibling, cancelSibling] = WithCancel(parent);
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());
  EXPECT_EQ(parent.Err(), std::nullopt);
}

TEST(ContextTest, ChildDeadlineNeverLaterThanParents) {
  auto [parent, cancelParent] = WithTimeout(Context::Background(), 1h);
  ASSERT_TRUE(parent.Deadline().has_value());
  // Asking for 10h under a parent with 1h gives exactly the parent's time point, not a second one
  // computed from now. Asking for 1min is sooner and is kept.
  auto [later, c1] = WithTimeout(parent, 10h);
  EXPECT_EQ(later.Deadline(), parent.Deadline());
  auto [plain, c2] = WithCancel(parent);
  EXPECT_EQ(plain.Deadline(), parent.Deadline());
  auto [sooner, c3] = WithTimeout(parent, 1min);
  ASSERT_TRUE(sooner.Deadline().has_value());
  EXPECT_LT(*sooner.Deadline(), *parent.Deadline());
  EXPECT_LE(*sooner.Remaining(), 1min);
  EXPECT_GT(*sooner.Remaining(), Clock::duration::zero());
}

TEST(ContextTest, SleepForWakesOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  const auto start = Clock::now();
  const Status st = SleepFor(ctx, 1h);
  // A loose bound: the cancel comes after about 10ms, and 30s leaves room for a slow machine while
  // staying far below the hour asked for.
  EXPECT_LT(Clock::now() - start, 30s);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(kCancelled));
}

TEST(ContextTest, SleepForOutcomes) {
  EXPECT_TRUE(SleepFor(Context::Background(), 1ms).has_value());

  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  // A context that has already ended returns its error without sleeping.
  const Status st = SleepFor(ended, 1h);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(kCancelled));

  auto [timed, cancelTimed] = WithTimeout(Context::Background(), 5ms);
  const Status late = SleepFor(timed, 1h);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().Is(kDeadlineExceeded));
}

// The cancel function holds no reference to its context: once the last
// handle goes, the context's state goes with it, and a late cancel finds
// nothing to end.
TEST(ContextTest, CancelOutlivesContext) {
  CancelFunc cancel;
  std::stop_token token;
  {
    auto [ctx, c] = WithTimeout(Context::Background(), 1h);
    cancel = c;
    token = ctx.Token();
    EXPECT_TRUE(token.stop_possible());
  }
  // A token reports stop_possible() as false once no stop source is left and no stop was
  // requested, so this shows that the state is gone although `cancel` still exists.
  EXPECT_FALSE(token.stop_possible()) << "the cancel function kept the context alive";
  cancel();
  EXPECT_FALSE(token.stop_requested());
}

}  // namespace
}  // namespace hovrel::base
