#include "internal/uikit/program.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/context.hpp"
#include "internal/base/process.hpp"
#include "internal/testkit/tempdir.hpp"

namespace hovrel::uikit {
namespace {

using namespace std::chrono_literals;

// A pseudo-terminal standing in as standard input for the length of a test,
// so that the real loop runs on it; what the loop draws is read off and
// thrown away, so its writes never block.
class PtyStdin {
 public:
  PtyStdin() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
      throw std::runtime_error("no pseudo-terminal to run the loop on");
    }
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0 || ::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("opening the pseudo-terminal");
    savedStdin_ = ::dup(STDIN_FILENO);
    if (savedStdin_ < 0 || ::dup2(slave_, STDIN_FILENO) < 0) throw std::runtime_error("redirecting stdin");
    drain_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        pollfd fds[2] = {{master_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents) return;
        if (fds[0].revents && ::read(master_, buf, sizeof buf) <= 0) return;
      }
    });
  }
  ~PtyStdin() {
    [[maybe_unused]] ssize_t n = ::write(stop_[1], "x", 1);
    drain_.join();
    ::dup2(savedStdin_, STDIN_FILENO);
    for (int fd : {savedStdin_, slave_, master_, stop_[0], stop_[1]}) ::close(fd);
  }

  int Out() const { return slave_; }
  void Type(std::string_view keys) const {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  int savedStdin_ = -1;
  int stop_[2] = {-1, -1};
  std::thread drain_;
};

// Starts one task and, on "q", cancels the context the task was given and
// quits, as the terminal UI does with its probes.
class OneTaskModel : public Model {
 public:
  explicit OneTaskModel(std::function<Msg(const base::Context&)> task) : task_(std::move(task)) {
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
  }
  Cmd Init() override {
    return Task([task = task_, ctx = ctx_]() -> Msg { return task(ctx); });
  }
  Cmd Update(const Msg& msg) override {
    if (KeyName(msg) != "q") return None();
    cancel_();
    return Quit();
  }
  std::string View() const override { return "one task\n"; }

 private:
  std::function<Msg(const base::Context&)> task_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
};

// A flag one thread raises and another waits for.
struct Signal {
  std::mutex mu;
  std::condition_variable cv;
  bool raised = false;
  void Raise() {
    {
      std::lock_guard l(mu);
      raised = true;
    }
    cv.notify_all();
  }
  bool WaitFor(std::chrono::seconds d) {
    std::unique_lock l(mu);
    return cv.wait_for(l, d, [&] { return raised; });
  }
  bool Raised() {
    std::lock_guard l(mu);
    return raised;
  }
};

TEST(RunProgram, QuitEndsTheChildOfACancelledTaskBeforeReturning) {
  testkit::TempDir dir;
  const std::string pidFile = dir.Path("pid").string();
  auto returned = std::make_shared<std::atomic<bool>>(false);
  OneTaskModel model([pidFile, returned](const base::Context& ctx) -> Msg {
    base::RunResult r = base::Run(ctx, {.name = "sh", .args = {"-c", "echo $$ > " + pidFile + "; exec sleep 30"}});
    // Some work after the child ended, so that a loop not waiting for its
    // tasks is caught returning first rather than winning a race.
    std::this_thread::sleep_for(250ms);
    returned->store(true);
    return r.output.exitCode;
  });
  PtyStdin pty;
  std::future<base::Status> run =
      std::async(std::launch::async, [&] { return RunProgram(model, {.OutFd = pty.Out()}); });

  // The child writes its pid once it runs: the loop is up and in raw mode.
  pid_t child = 0;
  for (auto until = std::chrono::steady_clock::now() + 20s; child == 0 && std::chrono::steady_clock::now() < until;) {
    std::ifstream in(pidFile);
    if (!(in >> child)) {
      child = 0;
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_NE(child, 0) << "the task's child never started";
  ASSERT_EQ(::kill(child, 0), 0);

  auto quitAt = std::chrono::steady_clock::now();
  pty.Type("q");
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(run.get());
  EXPECT_LT(std::chrono::steady_clock::now() - quitAt, 10s);
  EXPECT_TRUE(returned->load()) << "the program returned while its task was still out";
  errno = 0;
  EXPECT_EQ(::kill(child, 0), -1);
  EXPECT_EQ(errno, ESRCH) << "the child outlived the program";
}

TEST(RunProgram, ATaskIgnoringTheCancelDoesNotHoldTheQuit) {
  auto started = std::make_shared<Signal>();
  auto release = std::make_shared<Signal>();
  auto finished = std::make_shared<Signal>();
  OneTaskModel model([started, release, finished](const base::Context&) -> Msg {
    started->Raise();
    release->WaitFor(60s);
    finished->Raise();
    return {};
  });
  PtyStdin pty;
  std::future<base::Status> run =
      std::async(std::launch::async, [&] { return RunProgram(model, {.OutFd = pty.Out()}); });
  ASSERT_TRUE(started->WaitFor(20s)) << "the task never ran";

  auto quitAt = std::chrono::steady_clock::now();
  pty.Type("q");
  const bool returnedInTime = run.wait_for(20s) == std::future_status::ready;
  const bool stillOut = !finished->Raised();
  release->Raise();  // in any case, so that nothing is left blocked
  ASSERT_TRUE(returnedInTime) << "the quit waited on a task that ignores the cancel";
  EXPECT_TRUE(stillOut);
  EXPECT_TRUE(run.get());
  EXPECT_LT(std::chrono::steady_clock::now() - quitAt, 10s);
  // The task posts into an inbox nobody reads any more; it must still end.
  EXPECT_TRUE(finished->WaitFor(20s));
}

}  // namespace
}  // namespace hovrel::uikit
