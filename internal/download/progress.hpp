#pragma once
// Turns the byte counts of one download attempt into OnProgress calls: one per
// whole percent when the size is known, otherwise at most one per interval, so
// a fast transfer does not flood the operation's event queue.

#include <chrono>
#include <cstdint>
#include <functional>

#include "internal/base/context.hpp"

namespace hovrel::download {

class ProgressCounter {
 public:
  using Report = std::function<void(int64_t done, int64_t total)>;
  using Now = std::function<base::Clock::time_point()>;

  // base: bytes already in the file before this attempt; total: the expected
  // full size, <= 0 when unknown. A null now means the steady clock.
  ProgressCounter(int64_t base, int64_t total, Report report,
                  std::chrono::milliseconds interval = std::chrono::milliseconds(200), Now now = {});

  // n bytes arrived; force reports even within the same percent or interval.
  void Add(int64_t n, bool force = false);
  // The body ended (or failed): reports what arrived since the last report.
  void Finish();

 private:
  void report(bool force);

  int64_t base_;
  int64_t total_;
  Report report_;
  std::chrono::milliseconds interval_;
  Now now_;
  int64_t current_ = 0;
  int64_t reported_ = -1;  // done of the last report
  int64_t lastPct_ = 0;
  bool reportedOnce_ = false;
  base::Clock::time_point lastReportAt_{};
};

}  // namespace hovrel::download
