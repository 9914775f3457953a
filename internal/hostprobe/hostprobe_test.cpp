/*
 * Runs the real host probe against a local TLS server, temporary directory trees and the machine's
 * own file system. The HTTPS tests share a fixture with a fresh test CA, so a probe can succeed
 * only when the bundle list leads it to that CA. The init-system test lays marker files under a
 * temporary root and hands that root to the probe. The disk test checks the rounding on plain
 * numbers first, then makes one real query and one that must fail.
 */
#include "internal/hostprobe/hostprobe.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "internal/testkit/httpserver.hpp"
#include "internal/testkit/tempdir.hpp"

namespace hovrel::hostprobe {
namespace {

// A file that cannot be opened gives an empty string, not an error.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Reachable : public ::testing::Test {
 protected:
  // Declaration order matters here: certs writes into tmp, and server loads the files that certs
  // names. Destruction runs the other way, so the server is gone before its directory is.
  testkit::TempDir tmp;
  testkit::TestCertificates certs = [this] {
    std::filesystem::create_directories(tmp.Path("pki"));
    return testkit::MakeTestCertificates(tmp.Path("pki").string());
  }();
  testkit::HttpServer server{testkit::HttpServer::Tls{certs.certFile, certs.keyFile}};
  base::Context ctx = base::Context::Background();

  std::string caPEM() const { return slurp(certs.caFile); }
};

TEST_F(Reachable, AnyStatusCountsAsAnAnswer) {
  server.Handle("/err", testkit::Route{.status = 500, .body = "boom"});
  Real probe(Options{.CABundles = {certs.caFile}});
  for (std::string path : {"/missing", "/err"}) {
    SCOPED_TRACE(path);
    auto st = probe.HTTPSReachable(ctx, server.Url(path));
    EXPECT_TRUE(st) << st.error().Message();
  }
  // Two requests for two probes: each call sends one HEAD and does not retry, even after a 500.
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "HEAD");
}

TEST_F(Reachable, BundlesAreTriedInOrderAndReadAtEveryCall) {
  tmp.Write("empty.crt", "");
  // The PEM markers are right but the body cannot be decoded, so the bundle counts as holding no
  // certificate and the search moves on.
  tmp.Write("junk.crt",
            "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n");
  const std::string later = tmp.Path("later.crt").string();
  // One probe object serves all three calls, so a changed outcome can only come from the files
  // being read again.
  Real probe(Options{.CABundles = {tmp.Path("empty.crt").string(), tmp.Path("junk.crt").string(),
                                   tmp.Path("absent.crt").string(), later}});
  // No bundle holds a certificate yet: the system's roots do not know the
  // test CA.
  EXPECT_FALSE(probe.HTTPSReachable(ctx, server.Url("/")));
  tmp.Write("later.crt", caPEM());
  auto st = probe.HTTPSReachable(ctx, server.Url("/"));
  EXPECT_TRUE(st) << st.error().Message();
  // An earlier bundle that now holds a certificate wins, even a wrong one.
  testkit::TempDir other;
  auto otherCerts = testkit::MakeTestCertificates(other.path().string());
  tmp.Write("empty.crt", slurp(otherCerts.caFile));
  // The search stops at the first usable bundle and does not merge them, so the right CA in
  // later.crt is not reached.
  EXPECT_FALSE(probe.HTTPSReachable(ctx, server.Url("/")));
}

TEST_F(Reachable, WrongCAFailsWithThePlatformErrorUnprefixed) {
  testkit::TempDir other;
  auto otherCerts = testkit::MakeTestCertificates(other.path().string());
  Real probe(Options{.CABundles = {otherCerts.caFile}});
  auto st = probe.HTTPSReachable(ctx, server.Url("/"));
  ASSERT_FALSE(st);
  // The message begins with the HTTP client's own text, which shows that the probe puts nothing in
  // front of it.
  EXPECT_TRUE(st.error().Message().starts_with("Head \"" + server.Url("/") + "\": "))
      << st.error().Message();
}

TEST_F(Reachable, CancelledContext) {
  Real probe(Options{.CABundles = {certs.caFile}});
  // Cancelled before the call, so the outcome does not depend on timing.
  auto [c, cancel] = base::WithCancel(ctx);
  cancel();
  auto st = probe.HTTPSReachable(c, server.Url("/"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().IsCancelled());
}

TEST(InitSystem, FollowsTheMarkersUnderTheRoot) {
  struct Case {
    std::string name;
    // A trailing slash asks for a directory, anything else for an empty file. The first case has
    // both markers and expects systemd to win.
    std::vector<std::string> markers;
    service::Kind want;
    bool systemd;
  } cases[] = {
      {"systemd", {"run/systemd/system/", "run/openrc/"}, service::Kind::Systemd, true},
      {"openrc", {"run/openrc/"}, service::Kind::OpenRC, false},
      {"a file as marker", {"run/systemd/system"}, service::Kind::Systemd, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir root;
    for (const auto& m : c.markers) {
      if (m.ends_with('/')) {
        std::filesystem::create_directories(root.Path(m));
      } else {
        root.Write(m, "");
      }
    }
    Real probe(Options{.Root = root.path()});
    auto k = probe.InitSystem();
    ASSERT_TRUE(k) << k.error().Message();
    EXPECT_EQ(*k, c.want);
    EXPECT_EQ(probe.SystemdPresent(), c.systemd);
  }
  testkit::TempDir bare;
  Real probe(Options{.Root = bare.path()});
  auto k = probe.InitSystem();
  // With no marker, detection is an error, while SystemdPresent simply answers false.
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().Message(),
            fmt::format("service: no supported init system detected (checked {}, {})",
                        (bare.path() / "run/systemd/system").string(),
                        (bare.path() / "run/openrc").string()));
  EXPECT_FALSE(probe.SystemdPresent());
}

TEST(DiskFree, WholeGiBRoundedDown) {
  struct Case {
    // For 1.5 GiB, 393216 blocks of 4096 bytes are 1610612736 bytes, and shifting right by 30
    // gives 1. The last case needs 84 bits for its byte count, so a 64-bit product would lose the
    // top.
    uint64_t blocks, blockSize, want;
  } cases[] = {
      {0, 4096, 0},
      {(1ull << 30) / 4096 - 1, 4096, 0},
      {(1ull << 30) / 4096, 4096, 1},
      {3 * (1ull << 29) / 4096, 4096, 1},  // 1.5 GiB
      {5, 1ull << 30, 5},
      {~0ull, 1ull << 20, (~0ull) >> 10},  // no wrap-around on huge file systems
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WholeGiB(c.blocks, c.blockSize), c.want) << c.blocks << " x " << c.blockSize;
  }
  Real probe;
  EXPECT_TRUE(probe.DiskFreeGB("/"));
  auto bad = probe.DiskFreeGB("/nonexistent/hovrel");
  ASSERT_FALSE(bad);
  // Just the errno text: neither the path nor the name of the call is added.
  EXPECT_EQ(bad.error().Message(), "no such file or directory");
  EXPECT_EQ(probe.EffectiveUID(), static_cast<int>(::geteuid()));
}

TEST(Ports, RealIsBothProbers) {
  std::shared_ptr<ports::HostProber> p = std::make_shared<Real>();
  // A cast from one base to its sibling works only because the object behind the pointer derives
  // from both.
  EXPECT_NE(dynamic_cast<ports::InitProber*>(p.get()), nullptr);
}

}  // namespace
}  // namespace hovrel::hostprobe
