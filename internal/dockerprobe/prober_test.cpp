/*
 * Runs the real prober and RunProcess against a shell script named docker, so no container engine
 * or network is needed. Each fixture test first writes the script with docker(), then probes and
 * checks the logged arguments, the error text or the time taken. The disk test uses the host's own
 * file system.
 */
#include "internal/dockerprobe/prober.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "internal/testkit/startsignal.hpp"
#include "internal/testkit/tempdir.hpp"

namespace hovrel::dockerprobe {
namespace {

// A fake docker first on PATH; it logs its argv, one argument a line.
class FakeDocker : public ::testing::Test {
 protected:
  // The inherited PATH is replaced, not extended, so the fake is found before any installed
  // docker. The system directories stay for commands such as sleep.
  void SetUp() override {
    const char* old = std::getenv("PATH");
    oldPath_ = old ? std::optional<std::string>(old) : std::nullopt;
    std::string path = tmp.Path("bin").string() + ":/usr/bin:/bin";
    ::setenv("PATH", path.c_str(), 1);
  }
  void TearDown() override {
    if (oldPath_) {
      ::setenv("PATH", oldPath_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  // The script truncates its log on each run, so argv holds the last call only. The body runs
  // after the logging and sets the exit status.
  void docker(const std::string& body) {
    tmp.Write("bin/docker",
              "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                  tmp.Path("argv").string() + "'\n" + body,
              0755);
  }

  testkit::TempDir tmp;

 private:
  std::optional<std::string> oldPath_;
};

TEST_F(FakeDocker, ProbeRunsOneBoundedContainer) {
  docker("exit 0\n");
  std::optional<base::Clock::duration> remaining;
  // Notes the time left on the context Probe passes, then delegates to RunProcess so that the fake
  // docker still runs.
  auto prober = NewWithRunner(
      [&](const base::Context& ctx, const std::string& name, const std::vector<std::string>& args) {
        remaining = ctx.Remaining();
        return RunProcess(ctx, name, args);
      });
  auto st = prober->Probe(base::Context::Background());
  ASSERT_TRUE(st) << st.error().Message();
  // The whole wget command is one line because "sh -c" takes it as a single argument.
  EXPECT_EQ(tmp.Read("argv"),
            "run\n--rm\n--network=bridge\nalpine:3.20\nsh\n-c\n"
            "wget -q -O- -T 5 https://www.cloudflare.com/cdn-cgi/trace >/dev/null\n");
  ASSERT_TRUE(remaining.has_value()) << "the caller had no deadline; the probe sets its own";
  // Its own 30 s, less however long a busy machine took to get here.
  EXPECT_GT(*remaining, std::chrono::seconds(20));
  EXPECT_LE(*remaining, std::chrono::seconds(30));

  // A caller's shorter deadline stays the bound.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  ASSERT_TRUE(prober->Probe(ctx));
  // The second Probe overwrote remaining through the captured reference, so this is the new value.
  EXPECT_LE(*remaining, std::chrono::seconds(5));
  cancel();
}

TEST_F(FakeDocker, BothErrorForms) {
  docker(
      "echo 'wget: server returned error: HTTP/1.1 403 Forbidden'\n"
      "echo 'second line' >&2\nexit 1\n");
  auto st = New()->Probe(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "dockerprobe: docker run --rm --network=bridge alpine:3.20 sh -c wget -q -O- -T 5 "
            "https://www.cloudflare.com/cdn-cgi/trace >/dev/null: exit status 1\n"
            "output: wget: server returned error: HTTP/1.1 403 Forbidden\nsecond line");

  // The output is only whitespace, so the message has no output part, yet the caller gets the
  // bytes untrimmed.
  docker("printf ' \\n'\nexit 125\n");
  auto res = RunProcess(base::Context::Background(), "docker", {"info"});
  ASSERT_FALSE(res.status);
  EXPECT_EQ(res.status.error().Message(), "dockerprobe: docker info: exit status 125");
  EXPECT_EQ(res.output.out, " \n");
}

TEST_F(FakeDocker, ProbeEndsWhenTheCallerCancels) {
  testkit::StartSignal started(tmp.Path("started"));
  // exec turns the shell into sleep, so killing the docker process ends the sleep itself and
  // leaves no child behind.
  docker(started.ShellLine() + "exec sleep 60\n");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  bool sawStart = false;
  // Waits until docker runs, so that the cancel hits a live process and not one yet to start. It
  // cancels even if Wait gives up, which lets Probe return.
  std::jthread canceller([&, cancel = cancel] {
    sawStart = started.Wait();
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto st = New()->Probe(ctx);
  auto took = std::chrono::steady_clock::now() - start;
  // The join must come before sawStart is read, as the other thread writes it.
  canceller.join();
  ASSERT_TRUE(sawStart) << "docker never started";
  // Below both the probe's own 30 s bound and docker's sleep: the caller's
  // cancel ended it.
  EXPECT_LT(took, std::chrono::seconds(20));
  ASSERT_FALSE(st);
  // RunProcess wraps the error in its own text, and the cancellation must still be recognisable
  // underneath.
  EXPECT_TRUE(st.error().IsCancelled()) << st.error().Message();
}

TEST(DiskFreeGB, StatfsFailureIsPrefixed) {
  auto p = New();
  auto ok = p->DiskFreeGB("/");
  ASSERT_TRUE(ok) << ok.error().Message();
  auto bad = p->DiskFreeGB("/nonexistent/hovrel-probe");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "dockerprobe: statfs /nonexistent/hovrel-probe: no such file or directory");
  // The prefix must not hide the kind of error either.
  EXPECT_TRUE(bad.error().IsNotFound());
}

}  // namespace
}  // namespace hovrel::dockerprobe
