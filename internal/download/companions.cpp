#include "internal/download/companions.hpp"

#include <utility>

#include "internal/download/small.hpp"

namespace hovrel::download {

Companions::Scope::Scope(const base::Context& parent) : Scope(base::WithCancel(parent)) {}

Companions::Scope::Scope(std::pair<base::Context, base::CancelFunc> made)
    : ctx(std::move(made.first)), cancel(std::move(made.second)) {}

Companions::Companions(Fetcher& fetcher, const base::Context& ctx, Sources sources)
    : fetcher_(fetcher),
      sources_(std::move(sources)),
      all_(ctx),
      signature_(all_.ctx),
      rest_(signature_.ctx) {
  checksumThread_ = std::thread([this] { fetchChecksum(); });
  signatureThread_ = std::thread([this] { fetchSignature(); });
}

Companions::~Companions() {
  all_.cancel();
  joinAll();
}

void Companions::joinAll() {
  for (std::thread* t : {&checksumThread_, &signatureThread_}) {
    if (t->joinable()) t->join();
  }
}

void Companions::fetchChecksum() {
  auto file = FetchSmall(fetcher_, all_.ctx, sources_.ChecksumURL);
  if (!file) return arrived(Failure{Step::FetchChecksum, file.error()});
  auto digest = ParseSHA256(*file);
  if (!digest) return arrived(Failure{Step::ParseChecksum, digest.error()});
  checks_.SHA256 = std::move(*digest);
  arrived(std::nullopt);
}

void Companions::fetchSignature() {
  auto signature = FetchSmall(fetcher_, signature_.ctx, sources_.SignatureURL);
  if (!signature) return arrived(Failure{Step::FetchSignature, signature.error()});
  checks_.Signature = std::move(*signature);
  if (sources_.LoadKeys) checks_.PublicKeys = sources_.LoadKeys(rest_.ctx);
  arrived(std::nullopt);
}

void Companions::arrived(std::optional<Failure> failure) {
  std::optional<base::Result<Checks>> settle;
  const base::CancelFunc* cancel = nullptr;
  bool all = false;
  {
    std::lock_guard lock(mu_);
    --outstanding_;
    if (failure) {
      failed_ = true;
      settle = base::Fail(failure->error);
      // What ranks after a failure can no longer change the outcome.
      const bool signature = failure->step == Step::FetchSignature;
      cancel = signature ? &rest_.cancel : &signature_.cancel;
      (signature ? signatureFailure_ : checksumFailure_) = std::move(failure);
    } else if (outstanding_ == 0 && !failed_) {
      settle = std::move(checks_);
      all = true;
    }
  }
  if (cancel != nullptr) (*cancel)();
  if (settle) pending_->Settle(std::move(*settle));
  // The transfer may be stalled with all it reported still held back: a
  // stall is when the caller most needs to see how far it got, so the calls
  // are made now rather than at its next report, which may never come.
  if (all) release();
}

void Companions::release() {
  std::lock_guard calls(callMu_);
  for (auto& h : std::exchange(held_, {})) h();
}

void Companions::Attach(FetchOpts& opts) {
  opts.Pending = pending_;
  if (opts.OnProgress) {
    onProgress_ = std::move(opts.OnProgress);
    opts.OnProgress = [this](int64_t done, int64_t total) { call([=, this] { onProgress_(done, total); }); };
  }
  if (opts.OnRetry) {
    onRetry_ = std::move(opts.OnRetry);
    opts.OnRetry = [this](int attempt, int maximum, int64_t offset) {
      call([=, this] { onRetry_(attempt, maximum, offset); });
    };
  }
}

void Companions::call(std::function<void()> f) {
  std::lock_guard calls(callMu_);
  bool failed = false, due = false;
  {
    std::lock_guard lock(mu_);
    failed = failed_;
    due = outstanding_ == 0 && !failed_;
  }
  if (failed) return;
  if (!due) {
    held_.push_back(std::move(f));
    return;
  }
  // The last companion's arrival makes the calls held before it, but this
  // one may get here first.
  for (auto& h : std::exchange(held_, {})) h();
  f();
}

std::optional<Companions::Failure> Companions::Wait() {
  joinAll();
  std::optional<Failure> failure;
  bool failed = false;
  {
    std::lock_guard lock(mu_);
    failed = failed_;
    failure = checksumFailure_ ? checksumFailure_ : signatureFailure_;
  }
  {
    std::lock_guard calls(callMu_);
    auto held = std::exchange(held_, {});
    if (!failed) {
      for (auto& h : held) h();
    }
  }
  // Ended with the caller's context rather than failed: the artefact's
  // fetch ended with it too, and its error tells the same.
  if (failure && failure->error.IsCancelled() && all_.ctx.Done()) return std::nullopt;
  return failure;
}

bool Companions::Arrived() {
  std::lock_guard lock(mu_);
  return outstanding_ == 0 && !failed_;
}

}  // namespace hovrel::download
