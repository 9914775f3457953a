#include "internal/cli/execute.hpp"

#include <condition_variable>
#include <csignal>
#include <mutex>

#include <gtest/gtest.h>

#include "internal/cli/fakes_test.hpp"

namespace hovrel::cli {
namespace {

using namespace std::chrono_literals;

// Blocks until ctx ends or limit passes; true when it ended.
bool waitDone(const base::Context& ctx, std::chrono::milliseconds limit = 30s) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, ctx.Token(), limit, [] { return false; });
  return ctx.Done();
}

void priorHandler(int) {}

sighandler_t disposition(int sig) {
  struct sigaction cur {};
  sigaction(sig, nullptr, &cur);
  return cur.sa_handler;
}

TEST(SignalContextTest, FirstSignalCancelsAndLaterOnesChangeNothing) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    // Whatever was there before comes back afterwards.
    struct sigaction prior {};
    prior.sa_handler = priorHandler;
    struct sigaction before {};
    sigaction(sig, &prior, &before);
    {
      SignalContext sc;
      EXPECT_FALSE(sc.Ctx().Done());
      EXPECT_NE(disposition(sig), priorHandler);
      ASSERT_EQ(raise(sig), 0);
      ASSERT_TRUE(waitDone(sc.Ctx()));
      EXPECT_TRUE(sc.Ctx().Err()->IsCancelled());
      // Still caught: with the default action back, these would end the
      // test binary.
      EXPECT_NE(disposition(sig), SIG_DFL);
      for (int later : {SIGINT, SIGTERM, SIGHUP}) ASSERT_EQ(raise(later), 0);
      EXPECT_TRUE(sc.Ctx().Err()->IsCancelled());
    }
    EXPECT_EQ(disposition(sig), priorHandler);
    sigaction(sig, &before, nullptr);
  }
}

// Each run starts armed again, whatever the one before it received.
TEST(SignalContextTest, NextContextIsCancelledByItsOwnFirstSignal) {
  struct sigaction prior {};
  prior.sa_handler = priorHandler;
  struct sigaction before {};
  sigaction(SIGINT, &prior, &before);
  {
    SignalContext first;
    ASSERT_EQ(raise(SIGINT), 0);
    ASSERT_TRUE(waitDone(first.Ctx()));
  }
  {
    SignalContext second;
    EXPECT_FALSE(waitDone(second.Ctx(), std::chrono::milliseconds(50)));
    ASSERT_EQ(raise(SIGINT), 0);
    EXPECT_TRUE(waitDone(second.Ctx()));
  }
  sigaction(SIGINT, &before, nullptr);
}

// Started under nohup: the hang-up stays ignored and cancels nothing, while
// an interrupt still cancels and does not un-ignore the hang-up.
TEST(SignalContextTest, HangUpIgnoredByTheCallerStaysIgnored) {
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  struct sigaction before {};
  sigaction(SIGHUP, &ign, &before);
  {
    SignalContext sc;
    EXPECT_EQ(disposition(SIGHUP), SIG_IGN);
    ASSERT_EQ(raise(SIGHUP), 0);
    EXPECT_FALSE(waitDone(sc.Ctx(), std::chrono::milliseconds(200)));
    ASSERT_EQ(raise(SIGINT), 0);
    ASSERT_TRUE(waitDone(sc.Ctx()));
    EXPECT_EQ(disposition(SIGHUP), SIG_IGN);
  }
  EXPECT_EQ(disposition(SIGHUP), SIG_IGN);
  sigaction(SIGHUP, &before, nullptr);
}

TEST(SignalContextTest, NoSignalNoCancel) {
  base::Context ctx = base::Context::Background();
  {
    SignalContext sc;
    ctx = sc.Ctx();
  }
  EXPECT_FALSE(ctx.Done());
}

TEST(IgnoreSIGPIPETest, ClosedPipeIsAWriteError) {
  IgnoreSIGPIPE();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  FdOutput out(fds[1], "/dev/stdout");
  base::Status s = out.Write("x");
  close(fds[1]);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "write /dev/stdout: broken pipe");
  EXPECT_FALSE(out.IsTerminal());
}

// An error often quotes what git wrote or Gitea printed.
TEST(ExitStatusTest, PrintsTheErrorWithItsControlsEscaped) {
  StringOutput err;
  EXPECT_EQ(ExitStatus(base::Failf("gitea --version: exit status 1\nstderr: \x1b]0;t\x07\x1b[2K"), err), 1);
  EXPECT_EQ(err.text, "error: gitea --version: exit status 1\nstderr: \\x1b]0;t\\a\\x1b[2K\n");
  StringOutput none;
  EXPECT_EQ(ExitStatus(base::Ok(), none), 0);
  EXPECT_EQ(none.text, "");
}

}  // namespace
}  // namespace hovrel::cli
