#pragma once
// Test doubles shared by the command-line tests: an output that keeps what is
// written; the recording operations come from the test kit.

#include <optional>
#include <string>
#include <vector>

#include "internal/cli/output.hpp"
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

}  // namespace hovrel::cli
