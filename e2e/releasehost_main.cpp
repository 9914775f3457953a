// hovrel_e2e_releasehost: Gitea's release download host inside an end-to-end
// sandbox. It serves over HTTPS, with a certificate from a CA of its own
// (PKI_DIR/ca.pem, which the sandbox adds to its CA bundle), the layout the
// Gitea release client reads: the index "/gitea/", and per release
// "/gitea/<v>/gitea-<v>-linux-<arch>" with ".sha256" and ".asc" beside it,
// for every architecture token, signed with the end-to-end signing key;
// and per release the source archive "/gitea/<v>/gitea-src-<v>.tar.gz" (with
// ".sha256" and ".asc"), holding only "gitea-src-<v>/custom/conf/app.example.ini".
// Answering as the Gitea project's forge too (a second --name), it lists the
// runner releases at "/api/v1/repos/gitea/runner/releases" (newest first, in
// the order given) and serves "/gitea-runner/<v>/gitea-runner-<v>-linux-<arch>"
// with its ".sha256" (runner releases carry no signature).
//
//   hovrel_e2e_releasehost --port 443 --name dl.gitea.com --pki PKI_DIR
//       --key-dir KEY_DIR --control CONTROL_DIR --ready FILE
//       --release VERSION=EXECUTABLE[:MODE] ... --runner VERSION=EXECUTABLE[:MODE] ...
//       --hovrel-release VERSION=EXECUTABLE[:MODE] ...
//
// MODE says how the release misbehaves (for a runner: ok, gate or stall):
//   ok      nothing wrong (the default)
//   badsig  ".asc" is a good signature by a key nobody trusts
//   gate    the executable's request touches CONTROL_DIR/requested-<v> and
//           is answered only once CONTROL_DIR/release-<v> exists
//   stall   the request touches CONTROL_DIR/requested-<v>; half the
//           executable is sent, then nothing more until the host stops
//   stallsig  as stall, and the executable's ".asc" is answered only once
//           CONTROL_DIR/release-<v> exists: the half is in before the
//           signature is
//
// Standing in for hovrel's own distribution host as well, it serves each
// --hovrel-release VERSION=EXECUTABLE[:MODE] under "/hovrel/": the manifest
// "/hovrel/versions.json" (the first release given is the latest), and per
// release "/hovrel/<v>/hovrel-<v>-linux-<arch>" for every architecture token
// with "/hovrel/<v>/checksums.txt". MODE is ok or badsum (checksums.txt lists
// a digest the executable does not have).
// It runs until SIGTERM or SIGINT, then prints every request it served.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/schemafetch/tarball_test_helpers.hpp"
#include "internal/testkit/httpserver.hpp"
#include "internal/testkit/pgp.hpp"
#include "internal/testkit/sha256.hpp"

namespace fs = std::filesystem;
using namespace hovrel;

namespace {

// Every token the release client accepts, so the host serves whatever
// architecture the binary under test was built for.
constexpr std::string_view kArchTokens[] = {"amd64", "arm64", "386", "arm-5", "arm-6"};
constexpr std::string_view kRunnerArchTokens[] = {"amd64", "arm64", "arm-5", "arm-6", "arm-7"};

// Bounds a gate nobody opens, so that a broken scenario ends instead of
// hanging its request thread for ever.
constexpr auto kGateLimit = std::chrono::minutes(5);

// Set once the host is told to stop: a closed gate must not hold up the
// server's shutdown, which waits for every request thread.
std::atomic<bool> gStopping{false};

struct Release {
  std::string version;
  std::string executable;
  std::string mode = "ok";
};

struct Options {
  uint16_t port = 443;
  std::vector<std::string> names;
  std::string pkiDir, keyDir, controlDir, readyFile;
  std::vector<Release> releases;
  std::vector<Release> runners;
  std::vector<Release> hovrelReleases;
};

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("reading " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void touch(const fs::path& path) { std::ofstream(path).close(); }

Release parseRelease(std::string_view arg, bool hovrel = false) {
  Release r;
  auto eq = arg.find('=');
  if (eq == std::string_view::npos || eq == 0) throw std::runtime_error(fmt::format("bad --release {}", arg));
  r.version = arg.substr(0, eq);
  std::string_view rest = arg.substr(eq + 1);
  if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    r.mode = rest.substr(colon + 1);
    rest = rest.substr(0, colon);
  }
  r.executable = rest;
  if (hovrel) {
    if (r.mode != "ok" && r.mode != "badsum") throw std::runtime_error(fmt::format("unknown hovrel release mode {}", r.mode));
  } else if (r.mode != "ok" && r.mode != "badsig" && r.mode != "gate" && r.mode != "stall" &&
             r.mode != "stallsig") {
    throw std::runtime_error(fmt::format("unknown release mode {}", r.mode));
  }
  return r;
}

Options parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (i + 1 >= argc) throw std::runtime_error(fmt::format("{} wants a value", flag));
    std::string value = argv[++i];
    if (flag == "--port") o.port = static_cast<uint16_t>(std::stoi(value));
    else if (flag == "--name") o.names.push_back(value);
    else if (flag == "--pki") o.pkiDir = value;
    else if (flag == "--key-dir") o.keyDir = value;
    else if (flag == "--control") o.controlDir = value;
    else if (flag == "--ready") o.readyFile = value;
    else if (flag == "--release") o.releases.push_back(parseRelease(value));
    else if (flag == "--runner") o.runners.push_back(parseRelease(value));
    else if (flag == "--hovrel-release") o.hovrelReleases.push_back(parseRelease(value, true));
    else throw std::runtime_error(fmt::format("unknown flag {}", flag));
  }
  if (o.pkiDir.empty() || o.keyDir.empty() || o.controlDir.empty() || o.readyFile.empty()) {
    throw std::runtime_error("--pki, --key-dir, --control and --ready are required");
  }
  return o;
}

std::string indexPage(const std::vector<Release>& releases) {
  std::string links = "<a href=\"../\">../</a>\n";
  for (const auto& r : releases) links += fmt::format("<a href=\"{0}/\">{0}/</a>\n", r.version);
  return fmt::format("<html><head><title>Index of /gitea/</title></head><body><pre>\n{}</pre></body></html>\n",
                     links);
}

// Waits until CONTROL_DIR/release-<v> exists, the host stops or the limit passes.
void waitForRelease(const Release& r, const fs::path& control) {
  const auto until = std::chrono::steady_clock::now() + kGateLimit;
  while (!gStopping && !fs::exists(control / ("release-" + r.version)) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

testkit::Route executableRoute(const Release& r, std::string body, const fs::path& control) {
  testkit::Route route{.body = std::move(body)};
  if (r.mode == "gate") {
    route.dynamic = [route, r, control](const testkit::RecordedRequest&) {
      touch(control / ("requested-" + r.version));
      waitForRelease(r, control);
      testkit::Route plain = route;
      plain.dynamic = nullptr;
      return plain;
    };
  } else if (r.mode == "stall" || r.mode == "stallsig") {
    route.dynamic = [route, r, control](const testkit::RecordedRequest&) {
      touch(control / ("requested-" + r.version));
      testkit::Route stalled = route;
      stalled.dynamic = nullptr;
      stalled.stallAfter = stalled.body.size() / 2;
      return stalled;
    };
  }
  return route;
}

// The source archive, for the schema sync; signed like the executable.
void serveSource(testkit::HttpServer& server, const Release& r, const testkit::PgpKey& key,
                 const testkit::PgpKey& stranger) {
  const std::string name = fmt::format("gitea-src-{}.tar.gz", r.version);
  const std::string example = fmt::format(
      "; app.example.ini of the end-to-end Gitea {}\n[server]\n;; The domain\n;DOMAIN = localhost\n"
      ";HTTP_PORT = 3000\n",
      r.version);
  const std::string body = schemafetch::TarGz(
      {{fmt::format("gitea-src-{}/README.md", r.version), "Gitea\n"},
       {fmt::format("gitea-src-{}/custom/conf/app.example.ini", r.version), example}});
  const std::string path = fmt::format("/gitea/{}/{}", r.version, name);
  server.Handle(path, testkit::Route{.body = body});
  server.Handle(path + ".sha256", testkit::Route{.body = fmt::format("{}  {}\n", testkit::Sha256Hex(body), name)});
  server.Handle(path + ".asc", testkit::Route{.body = testkit::DetachSign(r.mode == "badsig" ? stranger : key, body)});
}

void serveRelease(testkit::HttpServer& server, const Release& r, const testkit::PgpKey& key,
                  const testkit::PgpKey& stranger, const fs::path& control) {
  std::string body = readFile(r.executable);
  const std::string signature = testkit::DetachSign(r.mode == "badsig" ? stranger : key, body);
  const std::string digest = testkit::Sha256Hex(body);
  // One body for every architecture: the benchmark serves hundreds of MiB.
  const auto executable = std::make_shared<const testkit::Route>(executableRoute(r, std::move(body), control));
  for (auto arch : kArchTokens) {
    const std::string name = fmt::format("gitea-{}-linux-{}", r.version, arch);
    const std::string path = fmt::format("/gitea/{}/{}", r.version, name);
    server.HandleShared(path, executable);
    server.Handle(path + ".sha256", testkit::Route{.body = fmt::format("{}  {}\n", digest, name)});
    testkit::Route asc{.body = signature};
    if (r.mode == "stallsig") {
      asc.dynamic = [asc, r, control](const testkit::RecordedRequest&) {
        waitForRelease(r, control);
        testkit::Route plain = asc;
        plain.dynamic = nullptr;
        return plain;
      };
    }
    server.Handle(path + ".asc", std::move(asc));
  }
  serveSource(server, r, key, stranger);
}

void serveRunners(testkit::HttpServer& server, const std::vector<Release>& runners, const fs::path& control) {
  std::string list = "[";
  for (const auto& r : runners) {
    if (list.size() > 1) list += ",";
    list += fmt::format(R"({{"tag_name":"v{}","draft":false,"prerelease":false}})", r.version);
    const std::string body = readFile(r.executable);
    const std::string digest = testkit::Sha256Hex(body);
    for (auto arch : kRunnerArchTokens) {
      const std::string name = fmt::format("gitea-runner-{}-linux-{}", r.version, arch);
      const std::string path = fmt::format("/gitea-runner/{}/{}", r.version, name);
      server.Handle(path, executableRoute(r, body, control));
      server.Handle(path + ".sha256", testkit::Route{.body = fmt::format("{}  {}\n", digest, name)});
    }
  }
  server.Handle("/api/v1/repos/gitea/runner/releases",
                testkit::Route{.body = list + "]", .headers = {{"Content-Type", "application/json"}}});
}

// hovrel's own distribution host.
void serveHovrel(testkit::HttpServer& server, const std::vector<Release>& releases) {
  if (releases.empty()) return;
  std::string versions;
  for (const auto& r : releases) {
    if (!versions.empty()) versions += ",";
    versions += fmt::format(R"({{"version":"{}","date":"2026-01-01","commit":"e2e"}})", r.version);
    const std::string body = readFile(r.executable);
    const std::string digest = testkit::Sha256Hex(r.mode == "badsum" ? body + "tampered" : body);
    std::string sums;
    for (auto arch : {"amd64", "arm64", "arm-7"}) {
      const std::string name = fmt::format("hovrel-{}-linux-{}", r.version, arch);
      server.Handle(fmt::format("/hovrel/{}/{}", r.version, name), testkit::Route{.body = body});
      sums += fmt::format("{}  {}\n", digest, name);
    }
    server.Handle(fmt::format("/hovrel/{}/checksums.txt", r.version), testkit::Route{.body = sums});
  }
  server.Handle("/hovrel/versions.json",
                testkit::Route{.body = fmt::format(R"({{"latest":"{}","versions":[{}]}})", releases.front().version,
                                                   versions),
                               .headers = {{"Content-Type", "application/json"}}});
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before any thread starts, so that only sigwait below sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  try {
    const Options o = parseArgs(argc, argv);
    const fs::path keyDir = o.keyDir;
    const testkit::PgpKey key{.armoredPublic = readFile(keyDir / "test-key.asc"),
                              .fingerprint = readFile(keyDir / "test-key.fingerprint"),
                              .armoredSecret = readFile(keyDir / "test-secret.asc")};
    const testkit::PgpKey stranger = testkit::MakePgpKey({.userId = "not gitea <stranger@example.invalid>"});

    fs::create_directories(o.pkiDir);
    const auto certs = testkit::MakeTestCertificates(o.pkiDir, o.names);
    testkit::HttpServer server(testkit::HttpServer::Tls{certs.certFile, certs.keyFile}, o.port);
    server.Handle("/gitea/", testkit::Route{.body = indexPage(o.releases),
                                            .headers = {{"Content-Type", "text/html; charset=utf-8"}}});
    for (const auto& r : o.releases) serveRelease(server, r, key, stranger, o.controlDir);
    serveRunners(server, o.runners, o.controlDir);
    serveHovrel(server, o.hovrelReleases);
    touch(o.readyFile);

    int sig = 0;
    sigwait(&stop, &sig);
    gStopping = true;
    for (const auto& req : server.Requests()) std::printf("%s %s\n", req.method.c_str(), req.path.c_str());
    std::fflush(stdout);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hovrel_e2e_releasehost: %s\n", e.what());
    return 1;
  }
  return 0;
}
