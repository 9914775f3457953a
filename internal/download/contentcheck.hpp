#pragma once
// The checks of a download's content (SHA-256 and the detached signature) run
// on a thread of their own over the very bytes written to the file, so that
// they finish with the transfer instead of costing further passes over the
// file afterwards.

#include <cstddef>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/queue.hpp"

namespace hovrel::download {

struct CheckResult {
  std::string sha256;  // lower-case hex; empty when no digest was asked for
  base::Status digest;  // Ok unless the digest could not be taken at all
  base::Status signature;  // Ok when no signature was asked for
};

class ContentCheck {
 public:
  // A signature is checked when it is non-empty, against publicKeys only.
  ContentCheck(bool digest, std::string signature, std::vector<std::string> publicKeys);
  // Abandons the checks.
  ~ContentCheck();
  ContentCheck(const ContentCheck&) = delete;
  ContentCheck& operator=(const ContentCheck&) = delete;

  // More content; blocks while the checks are far behind, so memory stays
  // bounded whatever the speed of the network.
  void Append(std::string_view data);
  // The content starts again from its first byte.
  void Restart();
  // The content is complete; waits for the checks.
  CheckResult Finish();

 private:
  struct Item {
    enum class Kind { Data, Restart, End } kind;
    std::string data;
  };
  void run(base::Receiver<Item> rx);

  bool digest_;
  std::string signature_;
  std::vector<std::string> publicKeys_;
  base::Sender<Item> tx_;
  CheckResult result_;
  std::thread thread_;
};

}  // namespace hovrel::download
