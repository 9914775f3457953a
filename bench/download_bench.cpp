// Driver for download_bench.sh. Three roles, each its own process so that the
// fetching side's peak memory is measured alone:
//   prepare DIR MB   writes DIR/artefact (MB MiB of random bytes), a detached
//                    signature DIR/artefact.sig and DIR/key.asc; prints the sha256
//   serve FILE       serves FILE as /artefact from the test kit's loopback
//                    server; prints the URL, then runs until killed
//   fetch URL SHA256 SIG KEY DIR
//                    one verified download into DIR ("-" for SHA256 or SIG
//                    skips that check); prints "SECONDS BYTES PEAK_RSS_KB
//                    RSS_BEFORE_FETCH_KB", then removes the file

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
  writeFile(dir + "/artefact.sig", testkit::DetachSign(key, data));
  writeFile(dir + "/key.asc", key.armoredPublic);
  fmt::print("{}\n", testkit::Sha256Hex(data));
  return 0;
}

int serve(const std::string& file) {
  testkit::HttpServer server;
  server.Handle("/artefact", testkit::Route{.body = readFile(file)});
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

int fetch(const std::string& url, const std::string& sha, const std::string& sigFile,
          const std::string& keyFile, const std::string& dir) {
  auto fetcher = download::NewHTTPFetcher(nullptr);
  // "-" leaves a check out, to see what each one costs.
  download::FetchOpts opts{.DestDir = dir};
  if (sha != "-") opts.SHA256 = sha;
  if (sigFile != "-") opts.Signature = readFile(sigFile);
  opts.PublicKeys = {readFile(keyFile)};
  int64_t size = 0;
  opts.OnProgress = [&](int64_t done, int64_t) { size = done; };
  const long startKb = currentRssKb();
  auto start = std::chrono::steady_clock::now();
  auto path = fetcher->Fetch(base::Context::Background(), url, opts);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!path) {
    fmt::print(stderr, "{}\n", path.error().Message());
    return 1;
  }
  ::unlink(path->c_str());
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  fmt::print("{:.3f} {} {} {}\n", secs, size, ru.ru_maxrss, startKb);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string role = argc > 1 ? argv[1] : "";
  if (role == "prepare" && argc == 4) return prepare(argv[2], std::stol(argv[3]));
  if (role == "serve" && argc == 3) return serve(argv[2]);
  if (role == "fetch" && argc == 7) return fetch(argv[2], argv[3], argv[4], argv[5], argv[6]);
  fmt::print(stderr, "usage: {} prepare DIR MIB | serve FILE | fetch URL SHA256 SIG KEY DIR\n", argv[0]);
  return 2;
}
