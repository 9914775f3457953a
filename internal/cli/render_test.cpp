/*
 * Checks the exact text and the resulting status of RenderEvents, and the two formatting helpers
 * on their own. Most stream cases are rows of one table, fed from a prepared queue into an
 * in-memory output. The cases about timing and blocking use a real bounded queue with a second
 * thread, and join that thread before they read what it shares with the test.
 */
#include "internal/cli/render.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/cli/fakes_test.hpp"

namespace hovrel::cli {
namespace {

using namespace std::chrono_literals;
using core::Event;

Event started(std::string n) { return core::StageStarted{std::move(n)}; }
// The stage is fixed, so expected progress lines name \"download\" even in cases where another
// stage was started.
Event progress(int64_t cur, int64_t total) { return core::Progress{"download", cur, total}; }

struct Case {
  std::string name;
  bool terminal;
  std::vector<Event> events;
  // Everything written, byte for byte, including carriage returns and the newline that closes a
  // progress line.
  std::string want;
  std::string wantErr;  // empty: success
};

// Each row drives one event sequence through a fresh writer, so no percentage or open line carries
// over from the row before.
TEST(RenderEventsTest, Streams) {
  const std::vector<Case> cases = {
      {"a whole install-like stream",
       false,
       {started("preflight"), core::LogLine{core::Level::Info, "ok: git found"},
        core::LogLine{core::Level::Warn, "retrying"}, core::Warning{"disk is nearly full"},
        core::StageDone{"preflight", 1234400us}, core::Done{"Gitea 1.26.1 installed"}},
       "==> preflight\n    ok: git found\n    retrying\n    warning: disk is nearly full\n"
       "    done in 1.234s\nGitea 1.26.1 installed\n",
       ""},
      {"plain progress every further 10 per cent, 100 always",
       false,
       {started("download"), progress(50, 1000), progress(120, 1000), progress(250, 1000),
        progress(999, 1000), progress(1000, 1000)},
       "==> download\n    download: 12%\n    download: 25%\n    download: 99%\n"
       "    download: 100%\n",
       ""},
      {"plain 95 then 100",
       false,
       {progress(95, 100), progress(100, 100)},
       "    download: 95%\n    download: 100%\n",
       ""},
      {"plain progress beyond the total is capped and printed once",
       false,
       {progress(2000, 1000), progress(3000, 1000)},
       "    download: 100%\n",
       ""},
      {"plain unknown size prints the byte count once per stage",
       false,
       {started("download"), progress(4096, 0), progress(8192, -1), started("again"),
        progress(10, 0)},
       "==> download\n    download: 4096 bytes\n==> again\n    download: 10 bytes\n",
       ""},
      {"a new stage starts the percentages again",
       false,
       {started("a"), progress(50, 100), started("b"), progress(20, 100)},
       "==> a\n    download: 50%\n==> b\n    download: 20%\n",
       ""},
      {"terminal rewrites one line and ends it before the next line",
       true,
       {started("download"), progress(10, 100), progress(11, 100), progress(150, 100),
        core::StageDone{"download", 250ms}},
       "==> download\n\r    download: 10%\r    download: 11%\r    download: 150%\n"
       "    done in 250ms\n",
       ""},
      {"terminal unknown size",
       true,
       {progress(4096, 0), core::Done{"done"}},
       "\r    download: 4096 bytes\ndone\n",
       ""},
      {"terminal progress line closed before a failure",
       true,
       {progress(5, 10), core::Failed{base::Error("download: boom")}},
       "\r    download: 50%\n",
       "download: boom"},
      {"failed ends the stream; later events are not read",
       false,
       {started("a"), core::LogLine{core::Level::Info, "x"}, core::Failed{base::Error("e")},
        started("never")},
       "==> a\n    x\n",
       "e"},
      {"a queue that closes without a final event is a success", false, {started("a")},
       "==> a\n", ""},
      {"what git wrote or Gitea printed reaches the terminal with its controls escaped",
       true,
       {core::LogLine{core::Level::Info, "unit:\n\tExecStart=\x1b]52;c;aGk=\x07"},
        core::Warning{"gitea: \x1b[2K\rfake"}, core::Done{"v\u009b1.0"}},
       "    unit:\n\tExecStart=\\x1b]52;c;aGk=\\a\n    warning: gitea: \\x1b[2K\\rfake\nv\\u009b1.0\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringOutput out(c.terminal);
    base::Status s = RenderEvents(out, QueueOf(c.events));
    // Compared before the status, so that rows ending in a failure also prove what was printed up
    // to it.
    EXPECT_EQ(out.text, c.want);
    if (c.wantErr.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a success.
      EXPECT_TRUE(s.has_value()) << s.error().Message();
    } else {
      // An assertion rather than an expectation, because the next line reads an error that exists
      // only when the status failed.
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().Message(), c.wantErr);
    }
  }
}

// An output another thread can wait on while the renderer writes to it.
class WatchedOutput final : public Output {
 public:
  explicit WatchedOutput(bool terminal) : terminal_(terminal) {}
  base::Status Write(std::string_view s) override {
    {
      // The inner block releases the mutex before the notification, so a woken waiter need not
      // block on it again.
      std::lock_guard l(mu_);
      text_ += s;
    }
    cv_.notify_all();
    return base::Ok();
  }
  bool IsTerminal() const override { return terminal_; }
  // Whether the text ends with tail within a deadline no healthy run nears.
  bool WaitEndsWith(const std::string& tail) {
    std::unique_lock l(mu_);
    // The predicate is checked under the lock before sleeping as well as after each wake-up, so
    // text written before the wait began is not missed. The result is false if the tail has still
    // not appeared after ten seconds.
    return cv_.wait_for(l, 10s, [&] { return text_.ends_with(tail); });
  }
  std::string Text() {
    // Returns a copy made under the lock, since the renderer may still be appending.
    std::lock_guard l(mu_);
    return text_;
  }

 private:
  const bool terminal_;
  // Guards text_, which the renderer thread appends to while the test thread reads it.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

// A download's burst (one event per whole percent, half of the file at
// once) and then a stall, into a queue of an operation's usual 16: the line
// renderer shows the last percent while the transfer is stalled, not when it
// ends, on a terminal and in a file alike.
TEST(RenderEventsTest, ABurstOfProgressShowsItsLastPercentWhileTheTransferStalls) {
  struct PCase {
    std::string name;
    bool terminal;
    std::string wantTail;
  };
  // The byte counts sent below are rounded up. At 50 per cent of 7,969,177 that gives 3,984,589,
  // which the renderer's integer division turns back into 50; rounding down would give 3,984,588
  // and show 49.
  const std::vector<PCase> cases = {
      {"terminal: the line rewritten in place", true, "\r    download: 50%"},
      {"file: every further 10 per cent", false, "    download: 40%\n    download: 50%\n"},
  };
  for (const PCase& c : cases) {
    SCOPED_TRACE(c.name);
    // With room for 16 events and 51 sent before the stall, the sender depends on the renderer
    // draining the queue as it goes.
    auto [tx, rx] = base::MakeQueue<Event>(16);
    WatchedOutput out(c.terminal);
    base::Status result;
    // The receiver is moved into the thread, while out and result are captured by reference and so
    // must outlive the join.
    std::thread renderer([&, rx = std::move(rx)]() mutable { result = RenderEvents(out, std::move(rx)); });
    tx.Send(started("download"));
    // The first byte count at each percent, as the download reports it.
    for (int pct = 1; pct <= 50; ++pct) tx.Send(progress((int64_t{7'969'177} * pct + 99) / 100, 7'969'177));

    // Checked while the queue is open and no final event has been sent, so the last percentage
    // cannot owe its appearance to the stream ending.
    EXPECT_TRUE(out.WaitEndsWith(c.wantTail)) << out.Text();

    tx.Send(core::Failed{base::Error("context canceled")});
    tx.Close();
    // The join must come before result is read, because the renderer thread assigns it.
    renderer.join();
    EXPECT_FALSE(result.has_value());
  }
}

// A cancellation wrapped in another message must still be recognised as one after passing through
// the event and the returned status.
TEST(RenderEventsTest, FailedKeepsItsCause) {
  base::Error cause = base::Error::FromSentinel(base::kCancelled);
  StringOutput out;
  base::Status s = RenderEvents(out, QueueOf({core::Failed{base::Errorf("core: x: {}", cause)}}));
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().IsCancelled());
}

TEST(RenderEventsTest, WriteErrorSilencesOutputButEventsAreStillRead) {
  // The worker sends 22 events through two places, so its join below would hang if the renderer
  // stopped reading at the write error.
  auto [tx, rx] = base::MakeQueue<Event>(2);
  // More events than the queue holds: the worker only finishes when the
  // renderer keeps reading after the failed write.
  std::thread worker([tx = std::move(tx)]() mutable {
    tx.Send(started("a"));
    for (int i = 0; i < 20; ++i) tx.Send(core::LogLine{core::Level::Info, "line"});
    tx.Send(core::Done{"done"});
  });
  StringOutput out;
  // Counting starts at zero: the stage line is written, and the next write fails.
  out.FailFrom(1);
  base::Status s = RenderEvents(out, std::move(rx));
  worker.join();
  EXPECT_EQ(out.text, "==> a\n");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "write /dev/stdout: broken pipe");
}

// Here the very first write fails, yet the operation's own error is the one returned.
TEST(RenderEventsTest, FailedAfterWriteErrorWins) {
  StringOutput out;
  out.FailFrom(0);
  base::Status s = RenderEvents(out, QueueOf({started("a"), core::Failed{base::Error("op")}}));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "op");
}

TEST(RenderEventsTest, WorkerStillSendingAfterFailedDoesNotHang) {
  // One place only, so the late warnings outnumber what the queue could hold once the renderer has
  // returned.
  auto [tx, rx] = base::MakeQueue<Event>(1);
  std::thread worker([tx = std::move(tx)]() mutable {
    tx.Send(core::Failed{base::Error("boom")});
    // Against the contract, but a worker must never block on a consumer that left.
    for (int i = 0; i < 10; ++i) tx.Send(core::Warning{"late"});
  });
  StringOutput out;
  base::Status s = RenderEvents(out, std::move(rx));
  // Returning from this join is the point of the test: the sends after Failed must finish with
  // nobody reading.
  worker.join();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "boom");
  EXPECT_EQ(out.text, "");
}

// Covers both sides of the half: 1,234,400 us goes down to 1.234s and 1,234,500 us up to 1.235s.
// The negative rows show halves moving away from zero, -1.5 ms becoming -2ms.
TEST(FormatStageDurationTest, RoundsToTheMillisecond) {
  struct DCase {
    std::chrono::nanoseconds in;
    std::string want;
  };
  const std::vector<DCase> cases = {
      {0ns, "0s"},
      {400us, "0s"},
      {500us, "1ms"},
      {250ms, "250ms"},
      {1234400us, "1.234s"},
      {1234500us, "1.235s"},
      {2s, "2s"},
      {61500ms, "1m1.5s"},
      {1h, "1h0m0s"},
      {-1500us, "-2ms"},
      {-1400us, "-1ms"},
  };
  for (const DCase& c : cases) {
    EXPECT_EQ(FormatStageDuration(c.in), c.want) << c.in.count() << "ns";
  }
}

// Percentages are truncated, so 1 of 3 gives 33, and are not capped, so 300 of 100 gives 300. A
// total of zero or below switches to the byte count.
TEST(FormatProgressTest, PercentOrBytes) {
  EXPECT_EQ(FormatProgress("download", 1, 3), "download: 33%");
  EXPECT_EQ(FormatProgress("download", 300, 100), "download: 300%");
  EXPECT_EQ(FormatProgress("download", 7, 0), "download: 7 bytes");
  EXPECT_EQ(FormatProgress("download", 7, -1), "download: 7 bytes");
}

}  // namespace
}  // namespace hovrel::cli
