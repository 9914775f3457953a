#pragma once
// Test doubles shared by the command-line tests: an output that keeps what is
// written, and Operations that record what each command asked for.

#include <optional>
#include <string>
#include <vector>

#include "internal/base/queue.hpp"
#include "internal/cli/operations.hpp"
#include "internal/cli/output.hpp"

namespace hovrel::cli {

class StringOutput final : public Output {
 public:
  explicit StringOutput(bool terminal = false) : terminal_(terminal) {}

  // From the n-th write on (counting from 0), writes fail.
  void FailFrom(int n) { failFrom_ = n; }

  base::Status Write(std::string_view s) override {
    if (failFrom_ && writes_++ >= *failFrom_) {
      return base::Fail(base::Error("write /dev/stdout: broken pipe"));
    }
    text += s;
    return base::Ok();
  }
  bool IsTerminal() const override { return terminal_; }

  std::string text;

 private:
  bool terminal_;
  std::optional<int> failFrom_;
  int writes_ = 0;
};

// A queue already holding events and closed, as a finished operation leaves it.
inline core::EventQueue QueueOf(const std::vector<core::Event>& events) {
  auto [tx, rx] = base::MakeQueue<core::Event>(events.size() + 1);
  for (const core::Event& e : events) tx.Send(e);
  return rx;
}

class RecordingOperations final : public Operations {
 public:
  struct Call {
    std::string op;
    core::InstallOpts install;
    base::Context ctx;
  };

  core::EventQueue InstallGitea(const base::Context& ctx, core::InstallOpts opts) override {
    calls.push_back({"InstallGitea", std::move(opts), ctx});
    return QueueOf(events);
  }
  core::EventQueue UpgradeGitea(const base::Context& ctx, core::InstallOpts opts) override {
    calls.push_back({"UpgradeGitea", std::move(opts), ctx});
    return QueueOf(events);
  }

  // What every operation's queue delivers.
  std::vector<core::Event> events{core::Done{"ok"}};
  std::vector<Call> calls;
};

}  // namespace hovrel::cli
