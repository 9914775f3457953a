#include "internal/download/contentcheck.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <memory>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "internal/download/signature.hpp"

namespace hovrel::download {
namespace {

// The check thread sleeps until this much more has been written (or the
// content ends): one wake-up per MiB rather than one per network read.
constexpr int64_t kWakeBytes = 1 << 20;
// What the digest reads at a time once the signature check has stopped
// reading (or when there is none).
constexpr std::size_t kReadBytes = 256 << 10;

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { Reset(); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Reset() { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  void Update(const char* data, std::size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  std::string Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    std::string out;
    for (unsigned int i = 0; i < len; ++i) fmt::format_to(std::back_inserter(out), "{:02x}", md[i]);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace

// One pass of the check thread over the content from byte zero, reading what
// the transfer has written so far and waiting for more.
class ContentCheck::Follower {
 public:
  enum class State { More, Restarted, Ended, Abandoned, Failed };

  Follower(ContentCheck& c, Sha256* sha) : c_(c), sha_(sha) {
    std::lock_guard lock(c_.mu_);
    generation_ = c_.generation_;
    if (c_.abandoned_) state_ = State::Abandoned;
  }

  State state() const { return state_; }
  base::Error& error() { return error_; }

  // Up to len bytes of content into buf, each also fed to the digest; 0 once
  // the state is no longer More.
  std::size_t Read(char* buf, std::size_t len) {
    if (state_ != State::More) return 0;
    const int64_t end = available();
    if (state_ != State::More) return 0;
    const auto want = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(len), end - pos_));
    ssize_t n = 0;
    do {
      n = ::pread(c_.fd_, buf, want, pos_);
    } while (n < 0 && errno == EINTR);
    const int err = errno;
    {
      std::lock_guard lock(c_.mu_);
      // Whatever was read while the file was being cut back is not content.
      if (c_.abandoned_) return stop(State::Abandoned);
      if (c_.generation_ != generation_) return stop(State::Restarted);
    }
    if (n < 0) {
      error_ = base::Errorf("reading back {} for the checks: {}", c_.path_,
                            base::Error::FromErrno(err, "read", c_.path_));
      return stop(State::Failed);
    }
    if (n == 0) {
      error_ = base::Errorf("reading back {} for the checks: {} bytes written, file ends at {}",
                            c_.path_, end, pos_);
      return stop(State::Failed);
    }
    if (sha_ != nullptr) sha_->Update(buf, static_cast<std::size_t>(n));
    pos_ += n;
    return static_cast<std::size_t>(n);
  }

 private:
  std::size_t stop(State s) {
    state_ = s;
    return 0;
  }

  // The end of what may be read now: past pos_ while the state stays More.
  int64_t available() {
    std::unique_lock lock(c_.mu_);
    for (;;) {
      if (c_.abandoned_) {
        state_ = State::Abandoned;
      } else if (c_.generation_ != generation_) {
        state_ = State::Restarted;
      } else if (c_.size_ - pos_ >= kWakeBytes || (c_.ended_ && c_.size_ > pos_)) {
        return c_.size_;
      } else if (c_.ended_) {
        state_ = State::Ended;
      }
      if (state_ != State::More) return pos_;
      c_.waitingAt_ = pos_;
      c_.grew_.wait(lock);
      c_.waitingAt_ = -1;
    }
  }

  ContentCheck& c_;
  Sha256* sha_;
  uint64_t generation_ = 0;
  int64_t pos_ = 0;
  State state_ = State::More;
  base::Error error_;
};

ContentCheck::ContentCheck(int fd, std::string path, bool digest, std::string signature,
                           std::vector<std::string> publicKeys)
    : fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)),
      path_(std::move(path)),
      digest_(digest),
      signature_(std::move(signature)),
      publicKeys_(std::move(publicKeys)) {
  if (fd_ < 0) {
    // Without a descriptor of its own the check cannot follow the file; it
    // fails rather than passing unchecked content.
    result_.read = base::Failf("reading back {} for the checks: {}", path_,
                               base::Error::FromErrno(errno, "dup", path_));
    return;
  }
  thread_ = std::thread([this] { run(); });
}

ContentCheck::~ContentCheck() {
  {
    std::lock_guard lock(mu_);
    abandoned_ = true;
  }
  grew_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

void ContentCheck::Grew(int64_t size) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    size_ = size;
    wake = waitingAt_ >= 0 && size_ - waitingAt_ >= kWakeBytes;
  }
  if (wake) grew_.notify_one();
}

void ContentCheck::Restart() {
  {
    std::lock_guard lock(mu_);
    ++generation_;
    size_ = 0;
  }
  grew_.notify_one();
}

CheckResult ContentCheck::Finish() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  grew_.notify_one();
  if (thread_.joinable()) thread_.join();
  return std::move(result_);
}

void ContentCheck::run() {
  Sha256 sha;
  auto block = std::make_unique<char[]>(kReadBytes);
  for (;;) {  // one pass per start from byte zero
    sha.Reset();
    Follower f(*this, digest_ ? &sha : nullptr);
    ContentReader read = [&](char* buf, std::size_t len, std::size_t* got) {
      *got = f.Read(buf, len);
      return *got > 0 || f.state() == Follower::State::Ended;
    };

    base::Status signature = base::Ok();
    if (!signature_.empty()) {
      signature = VerifyDetachedSignature(read, signature_, publicKeys_);
      if (signature && f.state() != Follower::State::Ended) {
        signature = base::Failf("gpg signature verification failed: the check ended before the content");
      }
    }
    // Whatever the signature check did not read still counts for the digest.
    while (f.Read(block.get(), kReadBytes) > 0) {
    }
    switch (f.state()) {
      case Follower::State::Abandoned:
        return;
      case Follower::State::Restarted:
        continue;
      case Follower::State::Failed:
        result_.read = base::Fail(std::move(f.error()));
        return;
      default:
        break;
    }
    result_.signature = std::move(signature);
    if (digest_) result_.sha256 = sha.Hex();
    return;
  }
}

}  // namespace hovrel::download
