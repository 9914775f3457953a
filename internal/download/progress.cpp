/*
 * Accumulates the bytes of one attempt and thins out the callback: Add passes each positive count
 * to report, which withholds it by percent or by time, and Finish forces out whatever was withheld
 * last.
 */
#include "internal/download/progress.hpp"

#include <utility>

namespace hovrel::download {

ProgressCounter::ProgressCounter(int64_t base, int64_t total, Report report,
                                 std::chrono::milliseconds interval, Now now)
    : base_(base), total_(total), report_(std::move(report)), interval_(interval), now_(std::move(now)) {
  if (!now_) now_ = [] { return base::Clock::now(); };
}

void ProgressCounter::Add(int64_t n, bool force) {
  if (n <= 0) return;
  current_ += n;
  report(force || (total_ > 0 && base_ + current_ >= total_));
}

void ProgressCounter::Finish() {
  if (current_ > 0 && base_ + current_ != reported_) report(true);
}

void ProgressCounter::report(bool force) {
  const int64_t done = base_ + current_;
  if (total_ > 0) {
    const int64_t pct = done * 100 / total_;
    // lastPct_ starts at 0, so a fresh 10000-byte transfer stays silent until 100 bytes make 1%,
    // unless forced.
    if (!force && pct == lastPct_) return;
    lastPct_ = pct;
  } else {
    const auto now = now_();
    if (!force && reportedOnce_ && now - lastReportAt_ < interval_) return;
    lastReportAt_ = now;
  }
  reportedOnce_ = true;
  reported_ = done;
  report_(done, total_);
}

}  // namespace hovrel::download
