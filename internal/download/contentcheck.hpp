#pragma once
// The checks of a download's content (SHA-256 and the detached signature) run
// while it is written, so that they finish with the transfer instead of
// costing further passes over the file afterwards. Each has a thread of its
// own that follows the file, reading back what has landed in it: the page
// cache is the buffer between the writer and the checks, so the transfer
// never waits for them and never does their work, and memory does not grow
// however far behind they fall. The same holds for a signature that arrives
// only after the transfer began: its check then starts from byte zero of
// what has landed so far.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/download/fetcher.hpp"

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
  ContentCheck(int fd, std::string path, bool digest, const std::string& signature,
               const std::vector<std::string>& publicKeys);
  // The same with the signature and keys taken from checks once they have
  // settled; signature says whether to wait for them at all. Checks that
  // settle with an error, or with no signature, leave the signature Ok.
  ContentCheck(int fd, std::string path, bool digest, bool signature,
               std::shared_ptr<const PendingChecks> checks);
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
  // The content is complete, and pending checks have settled; waits for the
  // checks.
  CheckResult Finish();

 private:
  class Follower;
  void runDigest();
  void runSignature();

  int fd_ = -1;
  std::string path_;
  bool digest_;
  bool signature_;
  std::shared_ptr<const PendingChecks> checks_;
  // Ends a wait for pending checks when the download is given up.
  std::stop_source abandon_;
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
