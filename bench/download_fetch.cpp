// The fetching side of download_bench.sh, a process of its own that links
// only what the console itself links for a download, so its peak memory is
// what an operator's `hovrel` carries and not the test kit's libraries.
//   fetch URL KEY CA DIR [CHECKS]
//                    what a release download does: URL into DIR, with the
//                    ".sha256" and ".asc" beside it fetched (and the key read)
//                    while it transfers, and both checked. CHECKS "digest" or
//                    "signature" fetches the one file first and keeps only
//                    its check, to see what each costs; "unchecked" fetches
//                    URL alone. Prints
//                    "SECONDS BYTES PEAK_RSS_KB RSS_BEFORE_FETCH_KB PATH"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/download/companions.hpp"
#include "internal/download/fetcher.hpp"
#include "internal/download/signature.hpp"
#include "internal/download/small.hpp"

namespace {

using namespace hovrel;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string data(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  return data;
}

// VmRSS of this process in KiB, to tell the libraries' share of the peak
// from the download's own.
long currentRssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

int fetch(const std::string& url, const std::string& keyFile, const std::string& caFile,
          const std::string& dir, const std::string& checks) {
  base::HttpClientOptions transport = download::NewTransport();
  transport.caFile = caFile;
  auto fetcher = download::NewHTTPFetcher(std::make_shared<base::HttpClient>(transport));
  download::FetchOpts opts{.DestDir = dir};
  int64_t size = 0;
  opts.OnProgress = [&](int64_t done, int64_t) { size = done; };
  const auto ctx = base::Context::Background();
  const long startKb = currentRssKb();
  auto start = std::chrono::steady_clock::now();
  base::Result<std::string> path;
  if (checks == "both") {
    download::Companions companions(
        *fetcher, ctx,
        {.ChecksumURL = url + ".sha256",
         .SignatureURL = url + ".asc",
         .LoadKeys = [&](const base::Context&) { return std::vector<std::string>{readFile(keyFile)}; }});
    companions.Attach(opts);
    path = fetcher->Fetch(companions.TransferContext(), url, opts);
    if (auto failed = companions.Wait()) {
      fmt::print(stderr, "{}\n", failed->error.Message());
      return 1;
    }
  } else {
    if (checks == "digest") {
      auto sums = download::FetchSmall(*fetcher, ctx, url + ".sha256");
      auto digest = sums ? download::ParseSHA256(*sums) : base::Result<std::string>(base::Fail(sums.error()));
      if (!digest) {
        fmt::print(stderr, "{}\n", digest.error().Message());
        return 1;
      }
      opts.SHA256 = *digest;
    } else if (checks == "signature") {
      auto signature = download::FetchSmall(*fetcher, ctx, url + ".asc");
      if (!signature) {
        fmt::print(stderr, "{}\n", signature.error().Message());
        return 1;
      }
      opts.Signature = *signature;
      opts.PublicKeys = {readFile(keyFile)};
    }
    path = fetcher->Fetch(ctx, url, opts);
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!path) {
    fmt::print(stderr, "{}\n", path.error().Message());
    return 1;
  }
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  fmt::print("{:.3f} {} {} {} {}\n", secs, size, ru.ru_maxrss, startKb, *path);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  download::SkipLockedKeyPool();  // as the console does
  if (argc == 5 || argc == 6) {
    std::string checks = argc == 6 ? argv[5] : "both";
    if (checks == "both" || checks == "digest" || checks == "signature" || checks == "unchecked") {
      return fetch(argv[1], argv[2], argv[3], argv[4], checks);
    }
  }
  fmt::print(stderr, "usage: {} URL KEY CA DIR [both|digest|signature|unchecked]\n", argv[0]);
  return 2;
}
