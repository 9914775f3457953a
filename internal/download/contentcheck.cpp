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

#include "internal/base/cryptoapi.hpp"
#include "internal/download/signature.hpp"

namespace hovrel::download {
namespace {

// A check thread that has caught up sleeps until the file crosses the next
// multiple of this (or the content ends): one wake-up per MiB rather than one
// per network read.
constexpr int64_t kWakeBytes = 1 << 20;
// What the digest reads at a time: small enough to be hashed while it is
// still in the processor's cache.
constexpr std::size_t kDigestReadBytes = 64 << 10;

// SHA-256 through libcrypto, which is opened on first use.
class Sha256 {
 public:
  static base::Result<std::unique_ptr<Sha256>> New() {
    auto lib = base::Crypto();
    if (!lib) return base::Failf("sha256: {}", lib.error());
    EVP_MD_CTX* ctx = (*lib)->EVP_MD_CTX_new();
    if (ctx == nullptr) return base::Failf("sha256: out of memory");
    return std::unique_ptr<Sha256>(new Sha256(**lib, ctx));
  }
  ~Sha256() { lib_.EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Reset() { lib_.EVP_DigestInit_ex(ctx_, lib_.EVP_sha256(), nullptr); }
  void Update(const char* data, std::size_t n) { lib_.EVP_DigestUpdate(ctx_, data, n); }
  std::string Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    lib_.EVP_DigestFinal_ex(ctx_, md, &len);
    std::string out;
    for (unsigned int i = 0; i < len; ++i) fmt::format_to(std::back_inserter(out), "{:02x}", md[i]);
    return out;
  }

 private:
  Sha256(const base::CryptoApi& lib, EVP_MD_CTX* ctx) : lib_(lib), ctx_(ctx) { Reset(); }
  const base::CryptoApi& lib_;
  EVP_MD_CTX* ctx_;
};

}  // namespace

// One pass of a check thread over the content from byte zero, reading what
// the transfer has written so far and waiting for more.
class ContentCheck::Follower {
 public:
  enum class State { More, Restarted, Ended, Abandoned, Failed };

  explicit Follower(ContentCheck& c) : c_(c) {
    std::lock_guard lock(c_.mu_);
    generation_ = c_.generation_;
    if (c_.abandoned_) state_ = State::Abandoned;
  }

  State state() const { return state_; }
  base::Error& error() { return error_; }

  // Waits, reading nothing, until the state is no longer More.
  void Settle() {
    std::unique_lock lock(c_.mu_);
    c_.grew_.wait(lock, [&] {
      if (state_ == State::More && c_.abandoned_) state_ = State::Abandoned;
      if (state_ == State::More && c_.generation_ != generation_) state_ = State::Restarted;
      if (state_ == State::More && c_.ended_) state_ = State::Ended;
      return state_ != State::More;
    });
  }

  // Up to len bytes of content into buf; 0 once the state is no longer More.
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
      } else if (c_.size_ / kWakeBytes > pos_ / kWakeBytes || (c_.ended_ && c_.size_ > pos_)) {
        return c_.size_;
      } else if (c_.ended_) {
        state_ = State::Ended;
      }
      if (state_ != State::More) return pos_;
      ++c_.waiting_;
      c_.grew_.wait(lock);
      --c_.waiting_;
    }
  }

  ContentCheck& c_;
  uint64_t generation_ = 0;
  int64_t pos_ = 0;
  State state_ = State::More;
  base::Error error_;
};

namespace {

std::shared_ptr<const PendingChecks> settled(const std::string& signature,
                                             const std::vector<std::string>& publicKeys) {
  auto checks = std::make_shared<PendingChecks>();
  checks->Settle(Checks{.Signature = signature, .PublicKeys = publicKeys});
  return checks;
}

}  // namespace

ContentCheck::ContentCheck(int fd, std::string path, bool digest, const std::string& signature,
                           const std::vector<std::string>& publicKeys)
    : ContentCheck(fd, std::move(path), digest, !signature.empty(), settled(signature, publicKeys)) {}

ContentCheck::ContentCheck(int fd, std::string path, bool digest, bool signature,
                           std::shared_ptr<const PendingChecks> checks)
    : fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)),
      path_(std::move(path)),
      digest_(digest),
      signature_(signature),
      checks_(std::move(checks)) {
  if (fd_ < 0) {
    // Without a descriptor of their own the checks cannot follow the file;
    // they fail rather than passing unchecked content.
    setup_ = base::Failf("reading back {} for the checks: {}", path_,
                         base::Error::FromErrno(errno, "dup", path_));
    return;
  }
  if (digest_) digestThread_ = std::thread([this] { runDigest(); });
  if (signature_) signatureThread_ = std::thread([this] { runSignature(); });
}

ContentCheck::~ContentCheck() {
  {
    std::lock_guard lock(mu_);
    abandoned_ = true;
  }
  grew_.notify_all();
  abandon_.request_stop();
  for (std::thread* t : {&digestThread_, &signatureThread_}) {
    if (t->joinable()) t->join();
  }
  if (fd_ >= 0) ::close(fd_);
}

void ContentCheck::Wrote(std::size_t n) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    const int64_t size = size_ + static_cast<int64_t>(n);
    wake = waiting_ > 0 && size / kWakeBytes != size_ / kWakeBytes;
    size_ = size;
  }
  if (wake) grew_.notify_all();
}

void ContentCheck::Restart() {
  {
    std::lock_guard lock(mu_);
    ++generation_;
    size_ = 0;
  }
  grew_.notify_all();
}

CheckResult ContentCheck::Finish() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  grew_.notify_all();
  for (std::thread* t : {&digestThread_, &signatureThread_}) {
    if (t->joinable()) t->join();
  }
  CheckResult r;
  for (base::Status* st : {&setup_, &digestRead_, &signatureRead_}) {
    if (!*st) {
      r.read = std::move(*st);
      break;
    }
  }
  r.sha256 = std::move(sha256_);
  r.signature = std::move(signatureResult_);
  return r;
}

void ContentCheck::runDigest() {
  auto made = Sha256::New();
  if (!made) {
    digestRead_ = made.error();
    return;
  }
  Sha256& sha = **made;
  auto block = std::make_unique<char[]>(kDigestReadBytes);
  for (;;) {  // one pass per start from byte zero
    sha.Reset();
    Follower f(*this);
    while (std::size_t n = f.Read(block.get(), kDigestReadBytes)) sha.Update(block.get(), n);
    switch (f.state()) {
      case Follower::State::Restarted:
        continue;
      case Follower::State::Failed:
        digestRead_ = base::Fail(std::move(f.error()));
        return;
      case Follower::State::Ended:
        sha256_ = sha.Hex();
        return;
      default:
        return;
    }
  }
}

void ContentCheck::runSignature() {
  auto checks = checks_->Wait(abandon_.get_token());
  // Abandoned, or no checks to come (the download then fails on their
  // error), or nothing to verify.
  if (!checks || !*checks || (*checks)->Signature.empty()) return;
  const std::string& signature = (*checks)->Signature;
  const std::vector<std::string>& publicKeys = (*checks)->PublicKeys;
  for (;;) {  // one pass per start from byte zero
    Follower f(*this);
    ContentReader read = [&](char* buf, std::size_t len, std::size_t* got) {
      *got = f.Read(buf, len);
      return *got > 0 || f.state() == Follower::State::Ended;
    };
    base::Status verified = VerifyDetachedSignature(read, signature, publicKeys);
    if (verified && f.state() != Follower::State::Ended) {
      verified = base::Failf("gpg signature verification failed: the check ended before the content");
    }
    // A check that stopped early still has to see the content end: should it
    // start again from byte zero instead, the check runs again over it.
    f.Settle();
    switch (f.state()) {
      case Follower::State::Restarted:
        continue;
      case Follower::State::Failed:
        signatureRead_ = base::Fail(std::move(f.error()));
        return;
      case Follower::State::Ended:
        signatureResult_ = std::move(verified);
        return;
      default:
        return;
    }
  }
}

}  // namespace hovrel::download
