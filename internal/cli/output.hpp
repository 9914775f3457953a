#pragma once
// Where a command writes: standard output in production, a buffer in tests.
// Whether it is a terminal is asked of the writer, so tests choose either
// answer without a real terminal.

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace hovrel::cli {

class Output {
 public:
  virtual ~Output() = default;
  // All of s, or the error of the write that failed.
  virtual base::Status Write(std::string_view s) = 0;
  virtual bool IsTerminal() const = 0;
};

// An open descriptor; name ("/dev/stdout") goes into write errors.
class FdOutput final : public Output {
 public:
  FdOutput(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  base::Status Write(std::string_view s) override;
  bool IsTerminal() const override;

 private:
  int fd_;
  std::string name_;
};

}  // namespace hovrel::cli
