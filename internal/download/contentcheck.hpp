#pragma once
// The checks of a download's content (SHA-256 and the detached signature) run
// while it is written, so that they finish with the transfer instead of
// costing further passes over the file afterwards. Each has a thread of its
// own that follows the file, reading back what has landed in it: the page
// cache is the buffer between the writer and the checks, so the transfer
// never waits for them and never does their work, and memory does not grow
// however far behind they fall.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.hpp"

namespace hovrel::download {

struct CheckResult {
  base::Status read;  // reading the content back failed; the others then mean nothing
  std::string sha256;  // lower-case hex; empty when no digest was asked for
  base::Status signature;  // Ok when no signature was asked for
};

class ContentCheck {
 public:
  // fd is the file the content is written to (duplicated here, so it may be
  // closed before Finish); path names it in errors. A signature is checked
  // when it is non-empty, against publicKeys only.
  ContentCheck(int fd, std::string path, bool digest, std::string signature,
               std::vector<std::string> publicKeys);
  // Abandons the checks.
  ~ContentCheck();
  ContentCheck(const ContentCheck&) = delete;
  ContentCheck& operator=(const ContentCheck&) = delete;

  // n bytes have just been appended to the file; until the next Restart they
  // are never rewritten.
  void Wrote(std::size_t n);
  // The content starts again from its first byte; call it before the file
  // is cut back, so that nothing read from the old content is kept.
  void Restart();
  // The content is complete; waits for the checks.
  CheckResult Finish();

 private:
  class Follower;
  void runDigest();
  void runSignature();

  int fd_ = -1;
  std::string path_;
  bool digest_;
  std::string signature_;
  std::vector<std::string> publicKeys_;
  base::Status setup_ = base::Ok();
  // Each written by its own thread, read once that has been joined.
  base::Status digestRead_ = base::Ok();
  std::string sha256_;
  base::Status signatureRead_ = base::Ok();
  base::Status signatureResult_ = base::Ok();

  // Shared with the signature thread.
  std::mutex mu_;
  std::condition_variable grew_;
  int64_t size_ = 0;
  uint64_t generation_ = 0;  // counts Restarts
  bool ended_ = false;
  bool abandoned_ = false;
  int waiting_ = 0;  // check threads asleep until the file grows

  std::thread digestThread_;
  std::thread signatureThread_;
};

}  // namespace hovrel::download
