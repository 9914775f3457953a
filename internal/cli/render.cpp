/*
 * Turns the event queue of a running operation into text on an Output and a single status for the
 * command. RenderEvents pulls events one by one and passes them to an EventWriter, which formats
 * them and remembers the open progress line, the last percentage printed and the first write
 * error. The first Failed ends the loop; otherwise Finish decides the result once the queue has
 * closed.
 */
#include "internal/cli/render.hpp"

#include <algorithm>
#include <optional>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "internal/base/gotext.hpp"
#include "internal/base/terminaltext.hpp"

namespace hovrel::cli {

namespace {

class EventWriter {
 public:
  explicit EventWriter(Output& out) : out_(out), terminal_(out.IsTerminal()) {}

  // The Failed error when one arrived.
  std::optional<base::Error> Handle(const core::Event& ev) {
    return std::visit(
        [&](const auto& e) -> std::optional<base::Error> {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, core::Progress>) {
            if (terminal_) {
              // The carriage return with no newline lets the next percentage overwrite this one,
              // so the line stays open until endProgress.
              write(fmt::format("\r    {}", FormatProgress(e.Stage, e.Current, e.Total)));
              progressOpen_ = true;
            } else {
              progressPlain(e.Stage, e.Current, e.Total);
            }
            return std::nullopt;
          }
          // Runs for anything but Progress, so an open line gets its newline before other text, or
          // before a failure is returned.
          endProgress();
          if constexpr (std::is_same_v<T, core::StageStarted>) {
            lastPct_ = 0;
            bytesShown_ = false;
            write(fmt::format("==> {}\n", base::TerminalLine(e.Name)));
          } else if constexpr (std::is_same_v<T, core::LogLine>) {
            write(fmt::format("    {}\n", base::TerminalText(e.Msg)));
          } else if constexpr (std::is_same_v<T, core::Warning>) {
            write(fmt::format("    warning: {}\n", base::TerminalText(e.Msg)));
          } else if constexpr (std::is_same_v<T, core::StageDone>) {
            write(fmt::format("    done in {}\n", FormatStageDuration(e.Duration)));
          } else if constexpr (std::is_same_v<T, core::Done>) {
            write(fmt::format("{}\n", base::TerminalText(e.Summary)));
          } else if constexpr (std::is_same_v<T, core::Failed>) {
            // Not printed here; the error leaves through RenderEvents as the command's result.
            return e.Err;
          }
          return std::nullopt;
        },
        ev);
  }

  base::Status Finish() {
    if (writeErr_) return base::Fail(*writeErr_);
    return base::Ok();
  }

 private:
  void write(std::string_view s) {
    if (writeErr_) return;
    if (auto st = out_.Write(s); !st) writeErr_ = st.error();
  }

  void endProgress() {
    if (!progressOpen_) return;
    write("\n");
    progressOpen_ = false;
  }

  // Off a terminal a rewritten line would pile up in a log, so only every
  // further 10 per cent (and the end) is printed, or the byte count once when
  // the size is unknown.
  void progressPlain(const std::string& stage, int64_t current, int64_t total) {
    if (total <= 0) {
      if (bytesShown_) return;
      write(fmt::format("    {}\n", FormatProgress(stage, current, total)));
      bytesShown_ = true;
      return;
    }
    int64_t pct = std::min<int64_t>(current * 100 / total, 100);
    // Having printed 95, a 100 fails the first test (105 is needed) but passes the second; a
    // repeated 100 passes neither.
    if (pct >= lastPct_ + 10 || (pct == 100 && lastPct_ != 100)) {
      write(fmt::format("    {}: {}%\n", base::TerminalLine(stage), pct));
      lastPct_ = pct;
    }
  }

  Output& out_;
  const bool terminal_;
  std::optional<base::Error> writeErr_;
  bool progressOpen_ = false;
  int64_t lastPct_ = 0;
  bool bytesShown_ = false;
};

// Halves away from zero, as Go's Duration.Round does.
std::chrono::nanoseconds roundToMillisecond(std::chrono::nanoseconds d) {
  constexpr int64_t m = 1'000'000;
  int64_t n = d.count();
  int64_t r = n % m;
  if (n < 0) {
    // The remainder takes the sign of n, so it is made positive first. For -1,400,000 ns it
    // becomes 400,000, whose double is below a millisecond, giving -1,000,000; a remainder of
    // 500,000 would move away from zero.
    r = -r;
    return std::chrono::nanoseconds(r + r < m ? n + r : n - m + r);
  }
  return std::chrono::nanoseconds(r + r < m ? n - r : n + m - r);
}

}  // namespace

std::string FormatProgress(const std::string& stage, int64_t current, int64_t total) {
  if (total > 0) return fmt::format("{}: {}%", base::TerminalLine(stage), current * 100 / total);
  return fmt::format("{}: {} bytes", base::TerminalLine(stage), current);
}

std::string FormatStageDuration(std::chrono::nanoseconds d) {
  return base::GoDuration(roundToMillisecond(d));
}

base::Status RenderEvents(Output& out, base::Result<core::EventQueue> events) {
  if (!events) return events.error();
  EventWriter w(out);
  while (std::optional<core::Event> ev = events->Recv()) {
    // Returning here skips Finish, so an operation's failure outranks an earlier write error.
    if (auto failed = w.Handle(*ev)) return base::Fail(std::move(*failed));
  }
  return w.Finish();
}

}  // namespace hovrel::cli
