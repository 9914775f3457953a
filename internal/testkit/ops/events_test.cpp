/*
 * Pins the text forms that other tests compare whole runs against, using hand-built events and no
 * running operation. EventLine is checked for each kind of event, and the list helpers for what
 * they drop or add: progress lines, causes of a failure, stages without a duration. A change of
 * wording in events.hpp should show up here first.
 */
#include "internal/testkit/ops/events.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace hovrel::testkit {
namespace {

using namespace std::chrono_literals;

TEST(EventLine, EachKind) {
  struct Case {
    std::string name;
    core::Event event;
    std::string want;
  };
  // The 3s on the finished stage must not appear in its line. The failed case expects the cause
  // once, already part of the message.
  const std::vector<Case> cases = {
      {"stage started", core::StageStarted{"download"}, "==> download"},
      {"stage done", core::StageDone{"download", 3s}, "<== download"},
      {"progress", core::Progress{"download", 3, 10}, "progress download 3/10"},
      {"log at info", core::LogLine{core::Level::Info, "fetched"}, "    fetched"},
      {"log at warn", core::LogLine{core::Level::Warn, "slow"}, "    (warn) slow"},
      {"log at debug", core::LogLine{core::Level::Debug, "bytes"}, "    (debug) bytes"},
      {"log at error", core::LogLine{core::Level::Error, "bad"}, "    (error) bad"},
      {"warning", core::Warning{"rolling back"}, "warn rolling back"},
      {"done", core::Done{"installed"}, "done installed"},
      {"failed", core::Failed{base::Errorf("core: x: {}", base::Error("cause"))}, "failed core: x: cause"},
  };
  for (const Case& c : cases) {
    // Names the failing case, since all of them share one expectation.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EventLine(c.event), c.want);
  }
}

TEST(EventLines, LeaveOutProgress) {
  const std::vector<core::Event> run = {core::StageStarted{"download"}, core::Progress{"download", 1, 2},
                                        core::StageDone{"download"}, core::Done{"ok"}};
  EXPECT_EQ(EventLines(run), (std::vector<std::string>{"==> download", "<== download", "done ok"}));
}

TEST(EventText, EveryLineAndEveryCause) {
  const std::vector<core::Event> run = {
      core::Progress{"download", 1, 2},
      core::Failed{base::Errorf("core: outer: {}", base::Errorf("middle: {}", base::Error("inner")))}};
  // The failure's own line comes first, then one line per cause from the outside in, so "inner"
  // shows up three times.
  EXPECT_EQ(EventText(run),
            "progress download 1/2\nfailed core: outer: middle: inner\nmiddle: inner\ninner\n");
}

TEST(TimedStages, OnlyThoseWithADuration) {
  // A StageDone built without a duration holds zero and is left out; 1ns is the smallest that
  // counts.
  const std::vector<core::Event> run = {core::StageDone{"untimed"}, core::StageDone{"timed", 1ns}};
  EXPECT_EQ(TimedStages(run), std::vector<std::string>{"timed"});
}

}  // namespace
}  // namespace hovrel::testkit
