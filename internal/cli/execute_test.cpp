#include "internal/cli/execute.hpp"

#include <csignal>
#include <thread>

#include <gtest/gtest.h>

namespace hovrel::cli {
namespace {

using namespace std::chrono_literals;

bool waitDone(const base::Context& ctx) {
  for (int i = 0; i < 5000 && !ctx.Done(); ++i) std::this_thread::sleep_for(1ms);
  return ctx.Done();
}

sighandler_t disposition(int sig) {
  struct sigaction cur {};
  sigaction(sig, nullptr, &cur);
  return cur.sa_handler;
}

TEST(SignalContextTest, FirstSignalCancelsAndHandsTheNextToTheDefaultAction) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    // Whatever was there before comes back afterwards.
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    struct sigaction before {};
    sigaction(sig, &ign, &before);
    {
      SignalContext sc;
      EXPECT_FALSE(sc.Ctx().Done());
      EXPECT_NE(disposition(sig), SIG_IGN);
      ASSERT_EQ(raise(sig), 0);
      ASSERT_TRUE(waitDone(sc.Ctx()));
      EXPECT_TRUE(sc.Ctx().Err()->IsCancelled());
      EXPECT_EQ(disposition(sig), SIG_DFL);
    }
    EXPECT_EQ(disposition(sig), SIG_IGN);
    sigaction(sig, &before, nullptr);
  }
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

}  // namespace
}  // namespace hovrel::cli
