#pragma once
// The downloader: one URL into a fresh temporary file that is handed back only
// once it is complete and has passed the digest and signature checks asked
// for. Every executable the console installs arrives through it, so a wrong
// byte must never survive: retries resume only where the server proves it
// resumed, and every failure removes the file.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/dir.hpp"
#include "internal/base/error.hpp"
#include "internal/base/fd.hpp"
#include "internal/base/http.hpp"

namespace hovrel::download {

inline constexpr int kMaxAttempts = 3;

// What a download is checked against, as the FetchOpts fields of the same
// names.
struct Checks {
  std::string SHA256;
  std::string Signature;
  std::vector<std::string> PublicKeys;
};

// Checks that are still being fetched while the download they check runs,
// handed over once by whoever fetches them.
class PendingChecks {
 public:
  // The first call counts. An error says the checks will never come.
  void Settle(base::Result<Checks> checks);
  // The checks once they have settled; empty when stop comes first.
  std::optional<base::Result<Checks>> Wait(std::stop_token stop) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any settled_;
  std::optional<base::Result<Checks>> checks_;
};

struct FetchOpts {
  // Where the temporary file is made; empty = the system's temporary directory.
  std::string DestDir;
  // Instead of DestDir: a held directory (base/dir.hpp) the file is made in
  // by its descriptor, for a place another account can write. There a name
  // proves nothing once the file is written, so a failure removes the file
  // only while its name still holds it, and Kept, when given, receives the
  // file still open (read and write), so that the caller acts on the very
  // file that passed the checks; the returned path then only names it.
  const base::Dir* DestHeld = nullptr;
  base::Fd* Kept = nullptr;
  // Expected SHA-256 in hex, case ignored, not trimmed; empty = no digest.
  std::string SHA256;
  // Detached OpenPGP signature, armored or binary; empty = no signature check.
  std::string Signature;
  // Armored public key rings; the only keys a signature may come from.
  std::vector<std::string> PublicKeys;
  // Instead of the three above, which then stay empty: the same, settled
  // while the transfer runs. The digest is computed whatever they turn out
  // to be, and the signature check starts once the signature is known, both
  // following the file as it grows; the file is handed back only once they
  // have settled and passed, and their error, should they fail, fails the
  // fetch.
  std::shared_ptr<const PendingChecks> Pending;
  // (done, total): bytes in the file so far and the full size, total <= 0 when
  // unknown. Runs on the download's copy thread.
  std::function<void(int64_t done, int64_t total)> OnProgress;
  // (attempt, maximum, start offset) before attempts 2 and 3, on the caller's
  // thread.
  std::function<void(int attempt, int maximum, int64_t offset)> OnRetry;
};

class Fetcher {
 public:
  virtual ~Fetcher() = default;
  // The path of a closed temporary file "hovrel-download-<digits>" (mode 0600)
  // in DestDir (or DestHeld), now owned by the caller; on error nothing is
  // left behind.
  virtual base::Result<std::string> Fetch(const base::Context& ctx, const std::string& url,
                                          const FetchOpts& opts) = 0;
};

// The fixed waits, replaceable so tests run in milliseconds.
struct FetcherTiming {
  std::chrono::milliseconds retryPause{2000};
  std::chrono::milliseconds stallTimeout{30000};
  std::chrono::milliseconds progressInterval{200};
};

// Client options for every download and release-listing client: HTTP/1.1
// only and no overall time-out (a large download must not be cut off by one).
base::HttpClientOptions NewTransport();

// A Fetcher on client; null means a client built from NewTransport().
std::unique_ptr<Fetcher> NewHTTPFetcher(std::shared_ptr<base::HttpClient> client,
                                        FetcherTiming timing = {});

}  // namespace hovrel::download
