#pragma once
// A release artefact's companions, its checksum file and its detached
// signature, and the keys to check that signature with, fetched and loaded
// on threads of their own while the artefact itself is transferred, so that
// their round trips add nothing to the download's time. The keys are loaded
// once the signature is in, on its thread: loading them brings in the
// signature library, and the dynamic loader takes one library at a time, so
// loaded at the start they would hold up the HTTP library the transfer's
// first request is waiting for; the signature check cannot start before
// the signature anyway. Everything else
// stays as when they came first: the artefact is checked against them and
// handed back only once both checks passed; their failures outrank the
// artefact's and stop its transfer; and what the artefact's fetch reports
// through its callbacks reaches the caller only once all of them have
// arrived, in the order it was reported, and not at all when one failed.
// What was held back until then is told as the last of them arrives, not
// at the transfer's next report: a transfer that stalls meanwhile must
// still show how far it got.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/download/fetcher.hpp"

namespace hovrel::download {

class Companions {
 public:
  struct Sources {
    // A ".sha256" file (ParseSHA256).
    std::string ChecksumURL;
    std::string SignatureURL;
    // The keys the signature may come from; called once, on the signature's
    // thread after it arrived.
    std::function<std::vector<std::string>(const base::Context&)> LoadKeys;
  };
  // Where a companion failed, in the order the failures rank.
  enum class Step { FetchChecksum, ParseChecksum, FetchSignature };
  struct Failure {
    Step step;
    base::Error error;
  };

  // Starts fetching both through fetcher (as FetchSmall does) and loading
  // the keys, all under ctx.
  Companions(Fetcher& fetcher, const base::Context& ctx, Sources sources);
  // Cancels whatever still runs and waits for it.
  ~Companions();
  Companions(const Companions&) = delete;
  Companions& operator=(const Companions&) = delete;

  // The context to transfer the artefact under: it ends with ctx, and as
  // soon as a companion fails.
  const base::Context& TransferContext() const { return rest_.ctx; }
  // Makes opts, the artefact's fetch options (their SHA256, Signature and
  // PublicKeys empty), check against the companions, and holds back the
  // calls of their callbacks as told above; opts is then of no use once
  // this object has gone.
  void Attach(FetchOpts& opts);
  // Waits for every companion and returns the failure that ranks first, if
  // any; once all have arrived, the calls held back that are still due are
  // made now. A failure that a higher-ranking one made irrelevant is not
  // waited for: the later companions are cancelled. Companions that ended
  // only because ctx did are no failure of their own: nothing held back is
  // made, and the artefact's fetch, which ended with ctx too, has the error.
  std::optional<Failure> Wait();
  // After Wait: whether every companion arrived.
  bool Arrived();

 private:
  void fetchChecksum();
  // The signature, then the keys.
  void fetchSignature();
  // A companion has arrived, or failed with failure.
  void arrived(std::optional<Failure> failure);
  // Makes the call f, or holds it back, or drops it.
  void call(std::function<void()> f);
  // Makes the calls held back, on the thread of the companion that arrived
  // last.
  void release();
  void joinAll();

  // A context that a failure can end together with those made from it.
  struct Scope {
    explicit Scope(const base::Context& parent);
    explicit Scope(std::pair<base::Context, base::CancelFunc> made);
    base::Context ctx;
    base::CancelFunc cancel;
  };

  Fetcher& fetcher_;
  Sources sources_;
  // Each ends the next, so that a failure cancels what ranks after it.
  Scope all_;  // the checksum's
  Scope signature_;
  Scope rest_;  // the keys' and the artefact's transfer
  std::shared_ptr<PendingChecks> pending_ = std::make_shared<PendingChecks>();

  std::mutex mu_;
  int outstanding_ = 2;
  bool failed_ = false;
  // Each written by its own thread before it reports in.
  Checks checks_;
  std::optional<Failure> checksumFailure_;
  std::optional<Failure> signatureFailure_;

  // Serialises the calls, held back or not, so they keep their order.
  std::mutex callMu_;
  std::vector<std::function<void()>> held_;
  std::function<void(int64_t, int64_t)> onProgress_;
  std::function<void(int, int, int64_t)> onRetry_;

  std::thread checksumThread_;
  std::thread signatureThread_;
};

}  // namespace hovrel::download
