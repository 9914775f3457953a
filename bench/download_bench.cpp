// Driver for download_bench.sh. Three roles, each its own process so that the
// fetching side's peak memory is measured alone:
//   prepare DIR MB   writes DIR/artefact (MB MiB of random bytes), its
//                    DIR/artefact.sha256 and armored detached signature
//                    DIR/artefact.asc, the public key DIR/key.asc, and a test
//                    CA with a server certificate for 127.0.0.1 (DIR/ca.pem,
//                    DIR/server.pem, DIR/server.key)
//   serve DIR        serves DIR's artefact, .sha256 and .asc over HTTPS from
//                    the test kit's loopback server; prints the artefact's
//                    URL, then runs until killed
//   fetch URL KEY CA DIR [CHECKS]
//                    what a release download does: the ".sha256" and ".asc"
//                    beside URL, then URL itself with both checked, into DIR.
//                    CHECKS "digest" or "signature" keeps only that check, to
//                    see what each costs; "unchecked" fetches URL alone. Prints
//                    "SECONDS BYTES PEAK_RSS_KB RSS_BEFORE_FETCH_KB", then
//                    removes the file

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "internal/download/fetcher.hpp"
#include "internal/download/small.hpp"
#include "internal/testkit/httpserver.hpp"
#include "internal/testkit/pgp.hpp"
#include "internal/testkit/sha256.hpp"

namespace {

using namespace hovrel;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string data(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  return data;
}

void writeFile(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

int prepare(const std::string& dir, long mib) {
  std::string data(static_cast<size_t>(mib) << 20, '\0');
  std::mt19937_64 gen(1);
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    uint64_t v = gen();
    std::memcpy(&data[i], &v, 8);
  }
  // The size of key Gitea signs its releases with.
  testkit::PgpKey key = testkit::MakePgpKey({.signingSubkey = false, .algorithm = "RSA"});
  writeFile(dir + "/artefact", data);
  writeFile(dir + "/artefact.sha256", testkit::Sha256Hex(data) + "  artefact\n");
  writeFile(dir + "/artefact.asc", testkit::DetachSign(key, data));
  writeFile(dir + "/key.asc", key.armoredPublic);
  testkit::MakeTestCertificates(dir);
  return 0;
}

int serve(const std::string& dir) {
  testkit::HttpServer server(testkit::HttpServer::Tls{dir + "/server.pem", dir + "/server.key"});
  for (const char* name : {"/artefact", "/artefact.sha256", "/artefact.asc"}) {
    server.Handle(name, testkit::Route{.body = readFile(dir + name)});
  }
  fmt::print("{}\n", server.Url("/artefact"));
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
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
  download::FetchOpts opts{.DestDir = dir, .PublicKeys = {readFile(keyFile)}};
  int64_t size = 0;
  opts.OnProgress = [&](int64_t done, int64_t) { size = done; };
  const auto ctx = base::Context::Background();
  const long startKb = currentRssKb();
  auto start = std::chrono::steady_clock::now();
  if (checks != "unchecked") {
    auto sums = download::FetchSmall(*fetcher, ctx, url + ".sha256");
    auto digest = sums ? download::ParseSHA256(*sums) : base::Result<std::string>(base::Fail(sums.error()));
    auto signature = download::FetchSmall(*fetcher, ctx, url + ".asc");
    if (!digest || !signature) {
      fmt::print(stderr, "{}\n", !digest ? digest.error().Message() : signature.error().Message());
      return 1;
    }
    if (checks != "signature") opts.SHA256 = *digest;
    if (checks != "digest") opts.Signature = *signature;
  }
  auto path = fetcher->Fetch(ctx, url, opts);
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
  std::string role = argc > 1 ? argv[1] : "";
  if (role == "prepare" && argc == 4) return prepare(argv[2], std::stol(argv[3]));
  if (role == "serve" && argc == 3) return serve(argv[2]);
  if (role == "fetch" && (argc == 6 || argc == 7)) {
    std::string checks = argc == 7 ? argv[6] : "both";
    if (checks == "both" || checks == "digest" || checks == "signature" || checks == "unchecked") {
      return fetch(argv[2], argv[3], argv[4], argv[5], checks);
    }
  }
  fmt::print(stderr, "usage: {} prepare DIR MIB | serve DIR | fetch URL KEY CA DIR [both|digest|signature|unchecked]\n",
             argv[0]);
  return 2;
}
