// A progress screen at 100x30 fed 100,000 log events of 80 characters: the
// time to take one event and to draw one frame at 100,000 lines against the
// same at 1,000 lines in the same run, and the resident memory the log
// costs per byte of its text. Exits 1 when a figure is over its bound.
//   hovrel_tui_progress_bench [EVENTS]

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "internal/tui/progress.hpp"

using namespace hovrel;
using Clock = std::chrono::steady_clock;

namespace {

long rssKB() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long kb = 0;
      in >> kb;
      return kb;
    }
    in.ignore(1 << 12, '\n');
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::stoi(argv[1]) : 100'000;
  const int window = 1'000;  // events timed at each end
  tui::Env env{tui::DefaultKeys(), nullptr, nullptr, base::Context::Background()};
  auto [tx, rx] = base::MakeQueue<core::Event>(1);
  tui::OpProgressScreen s(env, "Bench", [rx = rx](const base::Context&) -> base::Result<core::EventQueue> { return rx; });
  tui::Cmd init = s.Init();
  s.Update(init.cmds[0].fn());
  s.Update(uikit::WindowSizeMsg{100, 30});

  const std::string text(76, 'x');  // "    " + 76 = 80 characters a line
  auto feed = [&](int n) {
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) s.Update(tui::OpEventMsg{s.Id(), {core::LogLine{core::Level::Info, text}}});
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
  };
  auto draw = [&](int n) {
    size_t sink = 0;
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) sink += s.View().size();
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
    return sink ? ns : 0;
  };

  double updateLow = feed(window);
  double viewLow = draw(200);
  long rssLow = rssKB();
  feed(events - 2 * window);
  double updateHigh = feed(window);
  double viewHigh = draw(200);
  long rssHigh = rssKB();

  double textBytes = double(events - window) * 80;
  double perByte = double(rssHigh - rssLow) * 1024 / textBytes;
  fmt::print("update per event: {:.0f} ns at {} lines, {:.0f} ns at {} lines ({:.2f}x)\n", updateLow, window,
             updateHigh, events, updateHigh / updateLow);
  fmt::print("view per frame:   {:.0f} ns at {} lines, {:.0f} ns at {} lines ({:.2f}x)\n", viewLow, window, viewHigh,
             events, viewHigh / viewLow);
  fmt::print("resident growth:  {} KiB for {:.0f} bytes of log text ({:.2f} bytes a byte)\n", rssHigh - rssLow,
             textBytes, perByte);
  bool ok = updateHigh <= 1.2 * updateLow && viewHigh <= 1.2 * viewLow && perByte <= 4;
  fmt::print("{}\n", ok ? "within bounds" : "OVER A BOUND");
  return ok ? 0 : 1;
}
