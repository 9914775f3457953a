/*
 * Signals one pipe twice from a real shell and checks that a wait succeeds after a signal and
 * times out when none is pending.
 */
#include "internal/testkit/startsignal.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "internal/testkit/tempdir.hpp"

namespace hovrel::testkit {
namespace {

using namespace std::chrono_literals;

TEST(StartSignal, WaitsForEachSignal) {
  TempDir dir;
  StartSignal started(dir.Path("started"));
  EXPECT_FALSE(started.Wait(10ms)) << "nobody has signalled";
  const std::string signal = "sh -c \"" + started.ShellLine() + "\"";
  // The echo does not block, because started holds the pipe's read end open.
  ASSERT_EQ(std::system(signal.c_str()), 0);
  EXPECT_TRUE(started.Wait(10s));
  EXPECT_FALSE(started.Wait(10ms)) << "the signal was taken";
  ASSERT_EQ(std::system(signal.c_str()), 0);
  EXPECT_TRUE(started.Wait(10s));
}

}  // namespace
}  // namespace hovrel::testkit
