#pragma once
// The checks of a download's content run while it is written, so that they
// finish with the transfer instead of costing further passes over the file
// afterwards. The digest is taken on the writing thread from the bytes just
// received, still in the processor's cache. The signature check needs a
// thread of its own (librnp pulls the content), which follows the file,
// reading back what has landed in it: the page cache is the buffer between
// the two, so the transfer never waits for the check, and memory does not
// grow however far behind it falls.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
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

  // data has just been appended to the file; until the next Restart it is
  // never rewritten. Wrote, Restart and Finish never run at the same time.
  void Wrote(std::string_view data);
  // The content starts again from its first byte; call it before the file
  // is cut back, so that nothing read from the old content is kept.
  void Restart();
  // The content is complete; waits for the checks.
  CheckResult Finish();

 private:
  class Sha256;
  class Follower;
  void runSignature();

  int fd_ = -1;
  std::string path_;
  std::unique_ptr<Sha256> sha_;  // null when no digest was asked for
  std::string signature_;
  std::vector<std::string> publicKeys_;
  base::Status setup_ = base::Ok();
  base::Status signatureRead_ = base::Ok();
  base::Status signatureResult_ = base::Ok();

  // Shared with the signature thread.
  std::mutex mu_;
  std::condition_variable grew_;
  int64_t size_ = 0;
  uint64_t generation_ = 0;  // counts Restarts
  bool ended_ = false;
  bool abandoned_ = false;
  bool waiting_ = false;  // the signature thread is asleep until the file grows

  std::thread signatureThread_;
};

}  // namespace hovrel::download
