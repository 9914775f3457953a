#pragma once
// Test doubles shared by the command-line tests: an output that keeps what is
// written; the recording operations come from the test kit.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/cli/commands.hpp"
#include "internal/cli/output.hpp"
#include "internal/cli/parse.hpp"
#include "internal/testkit/ops/recording.hpp"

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

using testkit::QueueOf;
using testkit::RecordingOperations;

// What one command line run against fresh recording operations left.
struct CommandResult {
  base::Status status;
  std::string out;
  std::vector<RecordingOperations::Call> calls;
};

inline CommandResult runCLI(const std::vector<std::string>& args) {
  RecordingOperations ops;
  StringOutput out;
  base::Status s = cli::Run(base::Context::Background(), CommandTree(), args, ops, out);
  return {s, out.text, ops.calls};
}

// One command line run against fresh recording operations.
struct CommandRun {
  RecordingOperations ops;
  StringOutput out;
};

// Runs args through the command tree. With wantErr set it expects exactly
// that refusal, no operation called and nothing written, and gives nullptr;
// otherwise it expects success with one call of wantOp and gives that call.
inline const RecordingOperations::Call* RunExpectingOneCall(CommandRun& run, const std::vector<std::string>& args,
                                                            const std::string& wantErr, const std::string& wantOp) {
  base::Status s = cli::Run(base::Context::Background(), CommandTree(), args, run.ops, run.out);
  if (!wantErr.empty()) {
    EXPECT_EQ(s.has_value() ? std::string("(success)") : s.error().Message(), wantErr);
    EXPECT_TRUE(run.ops.calls.empty()) << "refused, yet " << run.ops.calls.front().op << " was called";
    EXPECT_EQ(run.out.text, "");
    return nullptr;
  }
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(run.ops.calls.size(), 1u);
  if (!s || run.ops.calls.size() != 1) return nullptr;
  EXPECT_EQ(run.ops.calls[0].op, wantOp);
  return &run.ops.calls[0];
}

}  // namespace hovrel::cli
