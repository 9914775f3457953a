/*
 * Downloads one URL into a temporary file in a bounded number of attempts and releases the path
 * after the requested checks pass. Fetch creates the file, ties the content checks to it and loops
 * over attempt, which streams the response on a copy thread while the calling thread watches for
 * stalls. What an attempt learned about ranges decides whether the next one continues at the
 * file's current size or begins at zero. Once the transfer succeeds, the order is: duplicate the
 * descriptor if wanted, close, wait for pending checks, finish the content check, keep the file.
 * An earlier return leaves removal to the TempFile destructor.
 */
#include "internal/download/fetcher.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "internal/base/gotext.hpp"
#include "internal/download/contentcheck.hpp"
#include "internal/download/progress.hpp"

namespace hovrel::download {
namespace {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Failf;
using base::Result;
using base::Status;

// The download's file: the content checks follow it as it grows, so a resumed
// attempt continues them instead of reading the file again.
class TempFile {
 public:
  TempFile() = default;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    // An empty path_ means Create never succeeded, so there is nothing to remove.
    if (kept_ || path_.empty()) return;
    // A held directory is addressed through its descriptor, and device and inode must match those
    // recorded at creation. If another file now stands under the name, it stays.
    if (held_ == nullptr) {
      ::unlink(path_.c_str());
    } else if (struct stat now {}; ::fstatat(held_->Descriptor(), name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                                   now.st_dev == made_.st_dev && now.st_ino == made_.st_ino) {
      ::unlinkat(held_->Descriptor(), name_.c_str(), 0);
    }
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // In dir, or in the held directory when one is given.
  Status Create(const std::string& dir, const base::Dir* held) {
    // With a held directory, d serves just the messages and the returned path; the open itself
    // goes through the descriptor.
    std::string d = held != nullptr ? held->Path().string() : dir;
    if (d.empty()) {
      const char* tmp = std::getenv("TMPDIR");
      d = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    }
    // A taken name draws a new number. Another open error, such as a missing directory, ends the
    // loop at once because a new name would not cure it.
    for (int tries = 0; tries < 10000; ++tries) {
      uint32_t r = 0;
      if (::getrandom(&r, sizeof r, 0) != sizeof r) r = static_cast<uint32_t>(::random());
      std::string base = fmt::format("hovrel-download-{}", r);
      std::string name = fmt::format("{}/{}", d, base);
      // O_EXCL makes the open fail on an existing name, so uniqueness rests on the kernel and not
      // on the random number. O_CLOEXEC keeps the descriptor out of programs started meanwhile.
      constexpr int kFlags = O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
      int fd = held != nullptr ? ::openat(held->Descriptor(), base.c_str(), kFlags, 0600)
                               : ::open(name.c_str(), kFlags, 0600);
      if (fd < 0 && errno == EEXIST) continue;
      if (fd < 0) return Fail(Error::FromErrno(errno, "open", name));
      // The umask may only narrow 0600; the file is ours to write, nobody else's.
      ::fchmod(fd, 0600);
      ::fstat(fd, &made_);
      // The members are set after the open succeeded, so a failed Create leaves nothing for the
      // destructor to close or unlink.
      fd_ = fd;
      held_ = held;
      name_ = std::move(base);
      path_ = std::move(name);
      return base::Ok();
    }
    return Failf("open {}/hovrel-download-*: too many name clashes", d);
  }

  int Fd() const { return fd_; }
  const std::string& Path() const { return path_; }
  int64_t Size() const { return size_; }
  void UseCheck(ContentCheck* c) { check_ = c; }

  // Appends at size_ by explicit offset, so no seek is needed after StartOver. A short write
  // loops: if 4096 of 16384 bytes are taken, size_ grows by 4096 and the remaining 12288 follow.
  // The check hears of bytes once they are in the file.
  Status Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::pwrite(fd_, data.data(), data.size(), size_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Error::FromErrno(errno, "write", path_));
      if (check_ != nullptr) check_->Wrote(static_cast<size_t>(n));
      size_ += n;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return base::Ok();
  }

  // Back to an empty file and fresh checks, for a transfer from byte zero.
  Status StartOver() {
    if (check_ != nullptr) check_->Restart();
    if (::ftruncate(fd_, 0) != 0) {
      return Failf("truncating temp file for a non-resumable retry: {}",
                   Error::FromErrno(errno, "truncate", path_));
    }
    // Cleared after the truncation succeeded, so on failure size_ still gives the file's length.
    size_ = 0;
    return base::Ok();
  }

  // The descriptor is given up before the close, so the destructor cannot close the same number
  // again even when close reports an error. Fd() is -1 afterwards.
  Status Close() {
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return Fail(Error::FromErrno(errno, "close", path_));
    return base::Ok();
  }

  // Turns off the removal in the destructor; without this call the file vanishes when Fetch
  // returns.
  void Keep() { kept_ = true; }

 private:
  int fd_ = -1;
  const base::Dir* held_ = nullptr;
  std::string name_;
  // Taken by fstat from the new descriptor; the destructor compares it with what the name refers
  // to later.
  struct stat made_ {};
  std::string path_;
  // Bytes written since creation or the last StartOver: the next write position, and the offset a
  // resumed attempt asks for.
  int64_t size_ = 0;
  // Not owned, and null when no check was asked for.
  ContentCheck* check_ = nullptr;
  bool kept_ = false;
};

// Watches the copy thread: the caller waits for the transfer to end, and gives
// up once no byte has arrived for the stall time-out.
class Watchdog {
 public:
  // The clock starts at construction, so waiting for the first response counts towards the stall
  // limit too.
  Watchdog() : last_(now()) {}

  // Called on the copy thread. Relaxed order is enough because no other data is published through
  // these two values. It wakes nobody; Wait looks at last_ when its deadline passes.
  void Activity(size_t n) {
    received_.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
    last_.store(now(), std::memory_order_relaxed);
  }
  void Done() {
    {
      // Setting the flag under the mutex keeps the waiter from missing it between testing done_
      // and going to sleep.
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }
  // True when the transfer ended, false on a stall.
  bool Wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    for (;;) {
      // The deadline counts from the last activity and is worked out again after each time-out.
      // With a limit of 30 s and a chunk at 20 s, the wait ends at 30 s, finds 10 s of idleness
      // and continues until 50 s.
      auto deadline = base::Clock::time_point(base::Clock::duration(last_.load())) + limit;
      if (cv_.wait_until(lock, deadline, [&] { return done_; })) return true;
      auto idle = base::Clock::now() - base::Clock::time_point(base::Clock::duration(last_.load()));
      if (idle >= limit) return false;
    }
  }
  int64_t Received() const { return received_.load(); }

 private:
  static base::Clock::rep now() { return base::Clock::now().time_since_epoch().count(); }

  std::atomic<int64_t> received_{0};
  std::atomic<base::Clock::rep> last_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// The defaults are also the failure value: a start of -1 equals neither a resume offset nor zero,
// so a 206 with an unreadable header is refused.
struct ContentRange {
  int64_t start = -1;  // -1 when the header is missing or unreadable
  int64_t size = -1;  // -1 when "*" or unreadable
};

// Takes a whole string of decimal digits. Empty text, a sign such as "+5", trailing characters, a
// negative number or an overflow gives nullopt.
std::optional<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// "bytes START-END/SIZE"
ContentRange parseContentRange(std::string_view v) {
  if (!v.starts_with("bytes ")) return {};
  v.remove_prefix(6);
  auto dash = v.find('-');
  auto slash = v.rfind('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return {};
  auto start = parseInt(v.substr(0, dash));
  if (!start) return {};
  ContentRange cr{.start = *start};
  if (auto size = parseInt(v.substr(slash + 1)); size && *size > 0) cr.size = *size;
  return cr;
}

// Compares hex digests. Different lengths are unequal, so a digest with a trailing blank does not
// match. The unsigned char parameters keep tolower's argument in its permitted range.
bool equalFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
    return std::tolower(x) == std::tolower(y);
  });
}

// No err means the body arrived; the last three flags together decide whether the next attempt may
// resume.
struct AttemptResult {
  std::optional<Error> err;
  bool final = false;  // no retry can help (a 4xx)
  bool offeredRanges = false;  // the response said "Accept-Ranges: bytes"
  bool restarted = false;  // the file was rewritten from byte zero
  bool startOver = false;  // the next attempt must begin at byte zero
};

class HttpFetcher final : public Fetcher {
 public:
  HttpFetcher(std::shared_ptr<base::HttpClient> client, FetcherTiming timing)
      : client_(std::move(client)), timing_(timing) {}

  Result<std::string> Fetch(const base::Context& ctx, const std::string& url,
                            const FetchOpts& opts) override;

 private:
  AttemptResult attempt(const base::Context& ctx, const std::string& url, int64_t offset,
                        TempFile& file, const FetchOpts& opts);

  std::shared_ptr<base::HttpClient> client_;
  FetcherTiming timing_;
};

Result<std::string> HttpFetcher::Fetch(const base::Context& ctx, const std::string& url,
                                       const FetchOpts& opts) {
  TempFile file;
  if (auto st = file.Create(opts.DestDir, opts.DestHeld); !st) {
    return Failf("download: creating temp file: {}", st.error());
  }
  // Declared after file and so destroyed before it; file holds a bare pointer to the check.
  std::optional<ContentCheck> check;
  if (opts.Pending) {
    file.UseCheck(&check.emplace(file.Fd(), file.Path(), true, true, opts.Pending));
  } else if (!opts.SHA256.empty() || !opts.Signature.empty()) {
    file.UseCheck(&check.emplace(file.Fd(), file.Path(), !opts.SHA256.empty(), opts.Signature,
                                 opts.PublicKeys));
  }

  bool resume = false;
  int attempts = 0;
  std::optional<Error> lastErr;
  for (int n = 1; n <= kMaxAttempts; ++n) {
    if (auto err = ctx.Err()) return Failf("download: {}: {}", url, *err);
    const int64_t offset = resume ? file.Size() : 0;
    if (n > 1) {
      // Reported before the pause, so a callback can still cancel the wait that follows.
      if (opts.OnRetry) opts.OnRetry(n, kMaxAttempts, offset);
      if (auto st = base::SleepFor(ctx, timing_.retryPause); !st) {
        return Failf("download: {}: {}", url, st.error());
      }
    }
    attempts = n;
    AttemptResult r;
    // Write appends, so old bytes must go first: with 1000 left over, a full 5000-byte body would
    // otherwise end as a 6000-byte file. A failed truncation uses up this attempt.
    if (offset == 0 && file.Size() > 0) {
      if (auto st = file.StartOver(); !st) r.err = st.error();
    }
    if (!r.err) r = attempt(ctx, url, offset, file, opts);
    lastErr = std::move(r.err);
    if (!lastErr || r.final) break;
    // An attempt that got no response, or a 500, offered no ranges, so the next begins at zero. So
    // does one after a rewrite, since that server has just not continued from the offset.
    resume = r.offeredRanges && !r.restarted && !r.startOver;
  }
  if (lastErr) return Failf("download: {}: giving up after {} attempts: {}", url, attempts, *lastErr);

  base::Fd kept;
  if (opts.Kept != nullptr) {
    // Must precede Close, which gives up the descriptor. The minimum of 3 keeps the copy clear of
    // the standard streams.
    kept.Reset(::fcntl(file.Fd(), F_DUPFD_CLOEXEC, 3));
    if (!kept) return Failf("download: keeping {} open: {}", file.Path(), Error::FromErrno(errno));
  }
  if (auto st = file.Close(); !st) return Failf("download: closing {}: {}", file.Path(), st.error());
  std::optional<Checks> pending;
  if (opts.Pending) {
    auto settled = opts.Pending->Wait(ctx.Token());
    // Two layers: an empty optional means the context was cancelled first, while an error inside
    // means the checks themselves could not be had.
    if (!settled) {
      return Failf("download: {}: {}", url, ctx.Err().value_or(Error::FromSentinel(base::kCancelled)));
    }
    if (!*settled) return Failf("download: {}: {}", url, settled->error());
    pending = std::move(**settled);
  }
  const std::string& sha256 = pending ? pending->SHA256 : opts.SHA256;
  if (check) {
    // A read failure is reported first, then the digest, then the signature. An empty digest skips
    // its comparison.
    CheckResult checked = check->Finish();
    if (!checked.read) return Failf("download: {}: {}", url, checked.read.error());
    if (!sha256.empty() && !equalFold(checked.sha256, sha256)) {
      return Failf("download: {}: sha256 mismatch: got {}, want {}", url, checked.sha256, sha256);
    }
    if (!checked.signature) return Failf("download: {}: {}", url, checked.signature.error());
  }
  // From here the file survives. The caller's Kept is assigned afterwards, so a failed fetch
  // leaves it as it was.
  file.Keep();
  if (opts.Kept != nullptr) *opts.Kept = std::move(kept);
  return file.Path();
}

AttemptResult HttpFetcher::attempt(const base::Context& ctx, const std::string& url, int64_t offset,
                                   TempFile& file, const FetchOpts& opts) {
  // A context of its own lets a stall cancel this attempt without cancelling the caller's context,
  // which the next attempt still needs.
  auto [actx, cancel] = base::WithCancel(ctx);
  base::HttpRequest req{.method = "GET", .url = url};
  if (offset > 0) req.headers.emplace_back("Range", fmt::format("bytes={}-", offset));

  // Written by the copy thread, read here only after it has been joined.
  AttemptResult res;
  // Set by a callback that stops the stream; it is reported in preference to the error Stream
  // returns.
  std::optional<Error> failure;
  bool gotResponse = false;
  int64_t rangeSize = -1;  // the full size a resumed response announced
  std::optional<ProgressCounter> progress;
  std::optional<Result<base::HttpResponse>> streamed;
  Watchdog dog;

  auto onResponse = [&](const base::HttpResponse& r) {
    gotResponse = true;
    // Headers restart the stall clock without adding to the byte count.
    dog.Activity(0);
    if (r.statusCode < 200 || r.statusCode > 299) {
      failure = Errorf("{}: unexpected status {}", url, r.status);
      res.final = r.statusCode >= 400 && r.statusCode <= 499;
      return false;
    }
    res.offeredRanges = r.Header("Accept-Ranges") == "bytes";
    int64_t total = r.contentLength > 0 ? r.contentLength : -1;
    if (offset > 0 && r.statusCode != 200 && r.statusCode != 206) {
      // Neither the requested range nor the whole file: such a body (a 203
      // from a transforming proxy, say) is no proof of either, and taken as
      // the file it would pass unnoticed where no digest is asked.
      failure = Errorf("{}: unexpected status {}", url, r.status);
      res.startOver = true;
      return false;
    }
    if (offset > 0) {
      std::string header = r.Header("Content-Range").value_or("");
      ContentRange range = r.statusCode == 206 ? parseContentRange(header) : ContentRange{};
      if (range.start == offset) {
        // A resumed response's own length is just the rest, say 4000 of 5000, so the full size
        // comes from Content-Range.
        if (range.size > 0) total = rangeSize = range.size;
      } else if (r.statusCode == 206 && range.start != 0) {
        // Splicing bytes from anywhere else into the file would corrupt it,
        // and without a digest nothing would notice.
        failure = Errorf("{}: asked for bytes from {}, got Content-Range {}", url, offset,
                         base::Quote(header));
        res.startOver = true;
        return false;
      } else {
        // The server sent the file from its first byte (a 200 that ignored
        // the range, or a range starting at zero).
        if (auto st = file.StartOver(); !st) {
          failure = st.error();
          return false;
        }
        res.restarted = true;
        if (range.size > 0) total = rangeSize = range.size;
      }
    }
    // Built after a possible StartOver, so it begins at 1000 for a transfer resumed there and at 0
    // for a rewritten one.
    if (opts.OnProgress) {
      progress.emplace(file.Size(), total, opts.OnProgress, timing_.progressInterval);
    }
    return true;
  };
  auto onData = [&](std::string_view chunk) {
    dog.Activity(chunk.size());
    if (auto st = file.Write(chunk); !st) {
      failure = Errorf("writing {}: {}", url, st.error());
      return false;
    }
    if (progress) progress->Add(static_cast<int64_t>(chunk.size()));
    return true;
  };

  std::thread copier([&] {
    streamed = client_->Stream(actx, req, onResponse, onData);
    if (progress) progress->Finish();
    dog.Done();
  });
  const bool stalled = !dog.Wait(timing_.stallTimeout);
  // Read before the cancel, so the message gives the bytes of this attempt that had arrived when
  // the stall was declared.
  const int64_t stalledAfter = dog.Received();
  cancel();  // on a stall this makes the copy fail at once
  // The copier uses locals of this function by reference, so it must end before they are read or
  // go out of scope.
  copier.join();

  // Tested first, because the cancel above makes Stream fail as well and that error would hide the
  // stall. offeredRanges stays as set, so the next attempt can resume.
  if (stalled) {
    Error cause = Errorf("download stalled after {} bytes: no data for {}: {}", stalledAfter,
                         base::GoDuration(timing_.stallTimeout), Error("no data"));
    res.err = gotResponse ? Errorf("writing {}: {}", url, cause) : Errorf("requesting {}: {}", url, cause);
    res.final = false;
    return res;
  }
  if (failure) {
    res.err = std::move(failure);
    return res;
  }
  if (!*streamed) {
    const Error& e = streamed->error();
    res.err = gotResponse ? Errorf("writing {}: {}", url, e) : Errorf("requesting {}: {}", url, e);
    return res;
  }
  // A range response may end cleanly yet short: at 4500 of 5000 bytes the attempt fails, and the
  // next one can ask for the rest.
  if (rangeSize > 0 && file.Size() != rangeSize) {
    res.err = Errorf("writing {}: {}", url,
                     Errorf("range response left {} of {} bytes", file.Size(), rangeSize));
  }
  return res;
}

}  // namespace

void PendingChecks::Settle(base::Result<Checks> checks) {
  {
    std::lock_guard lock(mu_);
    // A later call changes nothing and wakes nobody.
    if (checks_) return;
    checks_ = std::move(checks);
  }
  settled_.notify_all();
}

std::optional<base::Result<Checks>> PendingChecks::Wait(std::stop_token stop) const {
  std::unique_lock lock(mu_);
  // The wait ends when checks are there or a stop is requested; it gives false just when stopped
  // with none set. The result is copied under the lock, so several waiters can each take it.
  if (!settled_.wait(lock, stop, [&] { return checks_.has_value(); })) return std::nullopt;
  return checks_;
}

base::HttpClientOptions NewTransport() {
  // No limit on the whole transfer; the watchdog's stall limit bounds the silence instead.
  return base::HttpClientOptions{.timeout = std::chrono::milliseconds(0), .http11Only = true};
}

std::unique_ptr<Fetcher> NewHTTPFetcher(std::shared_ptr<base::HttpClient> client, FetcherTiming timing) {
  if (!client) client = std::make_shared<base::HttpClient>(NewTransport());
  return std::make_unique<HttpFetcher>(std::move(client), timing);
}

}  // namespace hovrel::download
