// The terminal UI over a scripted fake core, for the tmux test: it opens on a
// progress screen (or a screen that throws, or the main menu) so the test
// can check what every way out leaves on the terminal.
//   hovrel_tui_fixture progress|throw|menu PIDFILE

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include "internal/testkit/ops/recording.hpp"
#include "internal/tui/app.hpp"
#include "internal/tui/progress.hpp"

using namespace hovrel;

namespace {

// Gives the test an exception raised inside Update while the UI owns the terminal. Every message
// other than the "x" key returns an empty Step, which leaves this screen in place.
class ThrowingScreen final : public tui::Screen {
 public:
  std::vector<tui::Binding> Bindings() const override { return {}; }
  tui::Cmd Init() override { return {}; }
  std::string Title() const override { return "hovrel — Throwing"; }
  tui::Step Update(const tui::Msg& msg) override {
    if (tui::KeyOf(msg) == "x") throw std::runtime_error("boom");
    return {};
  }
  std::string View() const override { return "press x to throw\n"; }
};

}  // namespace

int main(int argc, char** argv) {
  // Both arguments are required; a usage error exits with 2, which keeps it apart from a failed
  // run, which exits with 1.
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s progress|throw|menu PIDFILE\n", argv[0]);
    return 2;
  }
  std::string mode = argv[1];
  // The temporary stream closes at the end of this statement, so the process id is in the file
  // before the UI starts.
  std::ofstream(argv[2]) << ::getpid() << "\n";

  testkit::RecordingOperations ops;
  ops.inspection.BinaryPresent = true;
  ops.inspection.BinaryVersion = "1.24.2";
  ops.inspection.Active = true;
  ops.inspection.ConfigPresent = true;
  ops.inspection.ConfigPath = "/etc/gitea/app.ini";
  // Progress runs from 1 MiB to 2 MiB of 4 MiB, a quarter and then half. The log line holds
  // double-width characters, and the "wait" stage is started without a matching StageDone.
  ops.scripts["InstallGitea"] = {
      .events = {core::StageStarted{"download"}, core::Progress{"download", 1 << 20, 4 << 20},
                 core::Progress{"download", 2 << 20, 4 << 20}, core::StageDone{"download", std::chrono::milliseconds(1500)},
                 core::LogLine{core::Level::Info, "中文 名前 check ok"}, core::Warning{"disk nearly full"},
                 core::StageStarted{"wait"}},
      .holdUntilCancelled = true,
      .pace = std::chrono::milliseconds(20),
  };

  tui::RunOptions opts;
  // Any mode other than "progress" and "throw" leaves First unset, "menu" included.
  if (mode == "progress") {
    // Both lambdas hold ops by reference, which works because ops lives in main until after
    // RunWith has returned.
    opts.First = [&ops](const tui::Env& env) -> std::unique_ptr<tui::Screen> {
      return std::make_unique<tui::OpProgressScreen>(env, "Scripted op", [&ops](const base::Context& ctx) {
        return ops.InstallGitea(ctx, core::InstallOpts{});
      });
    };
  } else if (mode == "throw") {
    opts.First = [](const tui::Env&) -> std::unique_ptr<tui::Screen> { return std::make_unique<ThrowingScreen>(); };
  }
  auto s = tui::RunWith(ops, base::Context::Background(), opts);
  if (!s) {
    std::fprintf(stderr, "error: %s\n", s.error().Message().c_str());
    return 1;
  }
  return 0;
}
