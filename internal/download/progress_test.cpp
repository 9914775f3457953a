/*
 * Drives ProgressCounter with fixed byte counts and compares the full list of (done, total) pairs
 * its callback received. The cases cover a known size, a resumed attempt and an unknown size, the
 * last with a hand-moved clock so that no test has to sleep.
 */
#include "internal/download/progress.hpp"

#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace hovrel::download {
namespace {

using namespace std::chrono_literals;
using Reports = std::vector<std::pair<int64_t, int64_t>>;

TEST(ProgressCounter, KnownSizeReportsEachWholePercent) {
  Reports got;
  ProgressCounter p(0, 10000, [&](int64_t done, int64_t total) { got.emplace_back(done, total); });
  for (int i = 0; i < 100; ++i) p.Add(100);
  p.Finish();
  ASSERT_EQ(got.size(), 100u);
  EXPECT_EQ(got.front(), std::make_pair(int64_t{100}, int64_t{10000}));
  EXPECT_EQ(got.back(), std::make_pair(int64_t{10000}, int64_t{10000}));
}

TEST(ProgressCounter, ResumedAttemptCountsBytesAlreadyInTheFile) {
  Reports got;
  ProgressCounter p(5000, 10000, [&](int64_t done, int64_t total) { got.emplace_back(done, total); });
  p.Add(10);  // 50%: new to this attempt, so reported
  // 5050 of 10000 is still 50%, so this one is withheld; the next Add reaches 5100, which is 51%.
  p.Add(40);
  p.Add(50);
  p.Add(4900);
  EXPECT_EQ(got, (Reports{{5010, 10000}, {5100, 10000}, {10000, 10000}}));
}

TEST(ProgressCounter, UnknownSizeReportsAtMostOncePerInterval) {
  Reports got;
  base::Clock::time_point now{};
  ProgressCounter p(0, -1, [&](int64_t done, int64_t total) { got.emplace_back(done, total); }, 200ms,
                    [&] { return now; });
  p.Add(10);  // the first report is never held back
  now += 50ms;
  p.Add(10);
  now += 100ms;
  p.Add(10);
  now += 60ms;
  p.Add(10);  // 210 ms after the first
  now += 10ms;
  // Only 10 ms after the report of 40, so it is held until Finish.
  p.Add(10);
  p.Finish();  // the end of the body is always reported
  EXPECT_EQ(got, (Reports{{10, -1}, {40, -1}, {50, -1}}));
}

}  // namespace
}  // namespace hovrel::download
