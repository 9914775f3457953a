// Driver for download_bench.sh, serving side. Two roles:
//   prepare DIR MB   writes DIR/artefact (MB MiB of random bytes), its
//                    DIR/artefact.sha256 and armored detached signature
//                    DIR/artefact.asc, the public key DIR/key.asc, and a test
//                    CA with a server certificate for 127.0.0.1 (DIR/ca.pem,
//                    DIR/server.pem, DIR/server.key)
//   serve DIR        serves DIR's artefact, .sha256 and .asc over HTTPS from
//                    the test kit's loopback server; prints the artefact's
//                    URL, then runs until killed
// The fetching side is download_fetch.cpp, a process of its own.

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

}  // namespace

int main(int argc, char** argv) {
  std::string role = argc > 1 ? argv[1] : "";
  if (role == "prepare" && argc == 4) return prepare(argv[2], std::stol(argv[3]));
  if (role == "serve" && argc == 3) return serve(argv[2]);
  fmt::print(stderr, "usage: {} prepare DIR MIB | serve DIR\n",
             argv[0]);
  return 2;
}
