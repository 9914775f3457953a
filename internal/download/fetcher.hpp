#pragma once
// The downloader: one URL into a fresh temporary file that is handed back only
// once it is complete and has passed the digest and signature checks asked
// for. Every executable the console installs arrives through it, so a wrong
// byte must never survive: retries resume only where the server proves it
// resumed, and every failure removes the file.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/http.hpp"

namespace hovrel::download {

inline constexpr int kMaxAttempts = 3;

struct FetchOpts {
  // Where the temporary file is made; empty = the system's temporary directory.
  std::string DestDir;
  // Expected SHA-256 in hex, case ignored, not trimmed; empty = no digest.
  std::string SHA256;
  // Detached OpenPGP signature, armored or binary; empty = no signature check.
  std::string Signature;
  // Armored public key rings; the only keys a signature may come from.
  std::vector<std::string> PublicKeys;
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
  // in DestDir, now owned by the caller; on error nothing is left behind.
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
