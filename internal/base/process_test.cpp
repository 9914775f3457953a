/*
 * Runs real system programs through Run and compares the output, exit code, signal and error that
 * come back, then repeats much of this for children under another account, which needs root. The
 * cancel tests share a pattern: the script signals that it has started, a second thread waits for
 * that and cancels, and Run blocks on the test's own thread meanwhile. The binary also serves as
 * its own child, since a namespace-scope initializer turns it into a terminal probe when an
 * environment variable is set. One test calls AwaitStart directly, with its own pipe and eventfd,
 * to hold a child in the state before exec.
 */
#include "internal/base/process.hpp"
#include "internal/base/process_internal.hpp"
#include "internal/testkit/root.hpp"
#include "internal/testkit/startsignal.hpp"
#include "internal/testkit/tempdir.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

namespace hovrel::base {
namespace {

using testkit::TempDir;

// This test binary, run again as a child with HOVREL_TEST_TERMINAL_PROBE
// set, only tries to push a keystroke into its controlling terminal and
// prints how far it got; the tests never see it start.
[[maybe_unused]] const bool kTerminalProbe = [] {
  // This runs during static initialization, before main, so a probe child ends here and runs no
  // tests. In an ordinary run the variable must be unset, or the whole binary would exit here with
  // status 0.
  if (std::getenv("HOVREL_TEST_TERMINAL_PROBE") == nullptr) return false;
  // /dev/tty stands for the session's controlling terminal, whatever stdio points at. Without one
  // the open fails with ENXIO, whose text, "No such device or address", is what the terminal test
  // below expects.
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY);
  if (tty < 0) {
    std::printf("no terminal: %s\n", std::strerror(errno));
  } else {
    const char key = '#';
    // TIOCSTI puts the byte into the terminal's input queue as if it had been typed, so whatever
    // reads that terminal next would receive it.
    if (::ioctl(tty, TIOCSTI, &key) == 0) {
      std::printf("pushed a key\n");
    } else {
      std::printf("push refused: %s\n", std::strerror(errno));
    }
  }
  // stdout is a pipe here, so the line is still buffered, and _Exit does not promise to flush it;
  // without this call the probe could print nothing.
  std::fflush(stdout);
  std::_Exit(0);
}();

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The stream is a temporary, so the file is closed at the end of its statement. That matters to
// callers that run the file: executing one still open for writing fails with ETXTBSY. Setting the
// mode explicitly afterwards makes it independent of the umask.
void writeExecutable(const fs::path& p, const std::string& content, mode_t mode = 0755) {
  std::ofstream(p) << content;
  fs::permissions(p, static_cast<fs::perms>(mode));
}

// A process counts as gone once it is reaped or a zombie waiting for its
// (new) parent.
bool processGone(pid_t pid) {
  // A pidfd works for a process that is not our child, which waitpid does not. ESRCH means the id
  // is already free, so the process was reaped.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0 && errno == ESRCH) return true;
  if (pidfd >= 0) {
    pollfd p{.fd = pidfd, .events = POLLIN, .revents = 0};
    // A pidfd becomes readable when its process terminates, even before anyone reaps it. A process
    // still running after 30 seconds gives 0 here, and the function returns false.
    const int n = ::poll(&p, 1, 30000);
    ::close(pidfd);
    return n > 0;
  }
  // Without pidfd_open (an old kernel, a seccomp filter) only /proc tells.
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // No line to read means the /proc entry has gone, so the process was reaped.
    if (!std::getline(stat, line)) return true;
    // The command name sits in parentheses and may itself contain spaces or a ')', so the search
    // starts from the last one. In "12 (a) b) Z 1" that is at index 8, and the state letter
    // follows two places on, at index 10.
    auto paren = line.rfind(')');
    if (paren != std::string::npos && line.substr(paren + 2, 1) == "Z") return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The script travels as one argument after -c, so its quotes, variables and redirections are
// interpreted by sh and not by Run.
Command shell(std::string script) { return Command{.name = "sh", .args = {"-c", std::move(script)}}; }

TEST(Run, CancelKillsChildPromptly) {
  TempDir dir;
  testkit::StartSignal started(dir.Path("started"));
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool sawStart = false;
  std::jthread canceller([&, cancel = cancel] {
    // Cancelling only after the child has spoken keeps the test off Run's early return for an
    // ended context, which gives a different message. cancel is called whatever Wait returns, so a
    // child that never started does not leave Run waiting; sawStart records the difference.
    sawStart = started.Wait();
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  // exec replaces the shell with sleep, so the process Run waits for is the sleeping one itself.
  RunResult r = base::Run(ctx, shell(started.ShellLine() + "exec sleep 60"));
  auto elapsed = std::chrono::steady_clock::now() - start;
  // sawStart is a plain bool written on the other thread; the join makes that write visible before
  // it is read below.
  canceller.join();

  ASSERT_TRUE(sawStart) << "the child never started";
  // Far below the child's own sleep: it was killed, not waited for.
  EXPECT_LT(elapsed, 30s);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().Message(), "signal: killed");
  // The message names only the signal. The context's error is attached as the cause, and that is
  // what these two checks find.
  EXPECT_TRUE(r.status.error().IsCancelled());
  EXPECT_TRUE(r.status.error().Is(kCancelled));
  EXPECT_EQ(r.output.signal, SIGKILL);
  // A child ended by a signal has no exit status, so exitCode keeps its initial -1.
  EXPECT_EQ(r.output.exitCode, -1);
}

TEST(Run, TimeoutReportsDeadlineExceeded) {
  // Long enough for the child to start on a busy machine: a deadline that
  // passes before it starts ends the run with the context's error instead.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1s);
  RunResult r = base::Run(ctx, Command{.name = "sleep", .args = {"30"}});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().Message(), "signal: killed");
  // A cancel and a deadline give the same message, so only the cause tells them apart.
  EXPECT_TRUE(r.status.error().Is(kDeadlineExceeded));
  EXPECT_EQ(r.output.signal, SIGKILL);
}

TEST(Run, EndedContextStartsNothing) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  TempDir dir;
  fs::path marker = dir.path() / "ran";
  RunResult r = base::Run(ctx, Command{.name = "touch", .args = {marker.string()}});
  ASSERT_FALSE(r.status);
  // Run asks the context before it looks up the program, so the error is the context's own,
  // without the "signal: killed" that a started child would give.
  EXPECT_EQ(r.status.error().Message(), "context canceled");
  EXPECT_FALSE(fs::exists(marker));
}

TEST(Run, CancelKillsWholeProcessGroup) {
  TempDir dir;
  testkit::StartSignal started(dir.Path("started"));
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool sawStart = false;
  // As in the first cancel test, the cancel waits for the script's signal. Here the shell has
  // printed the background process's id by then, so the id is in the pipe before the kill.
  std::jthread canceller([&, cancel = cancel] {
    sawStart = started.Wait();
    cancel();
  });
  // The background sleep holds stdout too: Run must not wait for it either.
  RunResult r = base::Run(ctx, shell("sleep 60 & echo $!; " + started.ShellLine() + "wait"));
  canceller.join();
  ASSERT_TRUE(sawStart) << "the child never started";
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().IsCancelled());
  // atoi stops at the newline and gives 0 when there is no number, which the next assertion
  // rejects before the value is used as a process id.
  pid_t grandchild = std::atoi(r.output.out.c_str());
  ASSERT_GT(grandchild, 0) << r.output.out;
  // The background sleep is the shell's child, not ours, so it cannot be waited for directly. It
  // dies with the shell because a non-interactive sh keeps its background jobs in its own process
  // group, the one Run kills.
  EXPECT_TRUE(processGone(grandchild));
}

TEST(Run, ExitStatus) {
  struct Case {
    std::string name;
    std::string script;
    std::optional<std::string> wantErr;
    int wantCode;
    int wantSignal;
  };
  // $$ is the shell's own process id, so in the last two cases the shell signals itself and the
  // wait status reports a signal instead of an exit code.
  const Case cases[] = {
      {"success", "exit 0", std::nullopt, 0, 0},
      {"exit code", "exit 3", "exit status 3", 3, 0},
      {"terminated", "kill -TERM $$", "signal: terminated", -1, SIGTERM},
      {"interrupt", "kill -INT $$", "signal: interrupt", -1, SIGINT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = base::Run(Context::Background(), shell(c.script));
    if (c.wantErr) {
      ASSERT_FALSE(r.status);
      EXPECT_EQ(r.status.error().Message(), *c.wantErr);
      // A signal the child met by itself must not pass for a cancel: the context's error is
      // attached only when Run sent the kill.
      EXPECT_FALSE(r.status.error().IsCancelled());
    } else {
      EXPECT_TRUE(r.status) << r.status.error().Message();
    }
    EXPECT_EQ(r.output.exitCode, c.wantCode);
    EXPECT_EQ(r.output.signal, c.wantSignal);
  }
}

TEST(Run, OutputModes) {
  struct Case {
    OutputMode mode;
    std::string wantOut;
    std::string wantErr;
  };
  // In Combined mode both streams are written to one pipe, so "err" lands between "out" and "out2"
  // and the err string stays empty. Separate pipes keep no order between streams, so the other
  // cases print one line on each.
  const Case cases[] = {
      {OutputMode::Separate, "out\n", "err\n"},
      {OutputMode::Combined, "out\nerr\nout2\n", ""},
      {OutputMode::DiscardStdout, "", "err\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    Command cmd = shell(c.mode == OutputMode::Combined ? "echo out; echo err >&2; echo out2"
                                                       : "echo out; echo err >&2");
    cmd.mode = c.mode;
    RunResult r = base::Run(Context::Background(), cmd);
    ASSERT_TRUE(r.status) << r.status.error().Message();
    EXPECT_EQ(r.output.out, c.wantOut);
    EXPECT_EQ(r.output.err, c.wantErr);
  }
}

TEST(Run, OutputComesBackWithFailure) {
  RunResult r = base::Run(Context::Background(), shell("echo partial; echo why >&2; exit 1"));
  // The status fails, yet both strings are checked below: the pipes are collected before the exit
  // status is judged, so a failing program loses none of its output.
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().Message(), "exit status 1");
  EXPECT_EQ(r.output.out, "partial\n");
  EXPECT_EQ(r.output.err, "why\n");
}

TEST(CombinedOutputRun, CapturesBothStreamsAndTheExitStatus) {
  // The helper keeps Combined mode even for a failing program, so the error line follows the
  // output line in one string.
  RunResult r = CombinedOutputRun(Context::Background(), "sh", {"-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(r.output.out, "out\nerr\n");
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().Message(), "exit status 3");
}

TEST(Run, Stdin) {
  struct Case {
    std::string name;
    std::optional<std::string> input;
  };
  // The last two cases both print nothing but take different paths: an empty string makes a pipe
  // whose write end is closed before any write, while nullopt opens /dev/null.
  const Case cases[] = {
      {"data", "line one\nline two without newline"},
      {"empty", ""},
      {"none", std::nullopt},  // /dev/null: cat sees end of input at once
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = base::Run(Context::Background(), Command{.name = "cat", .stdinData = c.input});
    ASSERT_TRUE(r.status) << r.status.error().Message();
    EXPECT_EQ(r.output.out, c.input.value_or(""));
  }
}

TEST(Run, ChildIgnoringStdinDoesNotHurtUs) {
  // Writing into a pipe nobody reads raises SIGPIPE, which would end the test
  // binary if Run let it through.
  Command cmd{.name = "true", .stdinData = std::string(4 << 20, 'x')};
  // 4 MiB is far more than a pipe holds by default (64 KiB), so input is still unwritten when true
  // exits. The write then fails with EPIPE, which Run takes as the end of the input, and the exit
  // status 0 decides the result.
  RunResult r = base::Run(Context::Background(), cmd);
  EXPECT_TRUE(r.status) << r.status.error().Message();
}

TEST(Run, LargeOutputOnAllStreams) {
  // stderr is filled first, then stdin is echoed back: a runner that reads
  // one stream at a time, or writes all input before reading, hangs here.
  std::string input;
  // 3u << 19 is 1572864 bytes, again far beyond a pipe's capacity. Numbered lines make a lost,
  // repeated or reordered chunk show up in the comparison.
  for (int i = 0; input.size() < (3u << 19); ++i) input += fmt::format("line {}\n", i);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  Command cmd = shell("head -c 1500000 /dev/zero >&2; cat");
  cmd.stdinData = input;
  RunResult r = base::Run(ctx, cmd);
  ASSERT_TRUE(r.status) << r.status.error().Message();
  EXPECT_EQ(r.output.err.size(), 1500000u);
  // The strings are compared inside EXPECT_TRUE, not EXPECT_EQ, so a failure prints two sizes and
  // not megabytes of text.
  EXPECT_TRUE(r.output.out == input) << "stdout differs from stdin, sizes " << r.output.out.size()
                                     << " and " << input.size();
}

TEST(Run, ExtraEnvOverridesInherited) {
  // These go into the test process's own environment, which Run copies when called. They are
  // removed right after the run, ahead of an assertion that could leave the test early.
  ASSERT_EQ(::setenv("HOVREL_TEST_OVERRIDE", "old", 1), 0);
  ASSERT_EQ(::setenv("HOVREL_TEST_KEPT", "kept", 1), 0);
  // After merging, HOVREL_TEST_OVERRIDE has the values old, first and new in that order, and the
  // last wins. HOVREL_TEST_NEW=a=b shows that the key ends at the first '=' and the rest is the
  // value.
  Command cmd{.name = "env",
              .extraEnv = {"HOVREL_TEST_OVERRIDE=first", "HOVREL_TEST_NEW=a=b",
                           "HOVREL_TEST_OVERRIDE=new"}};
  RunResult r = base::Run(Context::Background(), cmd);
  ::unsetenv("HOVREL_TEST_OVERRIDE");
  ::unsetenv("HOVREL_TEST_KEPT");
  ASSERT_TRUE(r.status) << r.status.error().Message();

  std::vector<std::string> seen;
  std::istringstream lines(r.output.out);
  for (std::string line; std::getline(lines, line);) {
    // The rest of the inherited environment differs between machines, so only the test's own
    // prefix is kept. Sorting then removes any dependence on the order of the entries.
    if (line.starts_with("HOVREL_TEST_")) seen.push_back(line);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"HOVREL_TEST_KEPT=kept", "HOVREL_TEST_NEW=a=b",
                                            "HOVREL_TEST_OVERRIDE=new"}));
}

TEST(Run, WorkingDirectory) {
  TempDir dir;
  RunResult r = base::Run(Context::Background(), Command{.name = "pwd", .dir = dir.path().string()});
  ASSERT_TRUE(r.status) << r.status.error().Message();
  // The temporary directory may be reached through a symbolic link, while pwd prints the resolved
  // path, so the expected path is resolved too.
  EXPECT_EQ(r.output.out, fs::canonical(dir.path()).string() + "\n");

  fs::path missing = dir.path() / "missing";
  r = base::Run(Context::Background(), Command{.name = "pwd", .dir = missing.string()});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().Message(), "chdir " + missing.string() + ": no such file or directory");
  EXPECT_TRUE(r.status.error().IsNotFound());
}

// A parent in the state a careless library leaves it: a descriptor open
// without O_CLOEXEC, SIGUSR1 blocked and SIGUSR2 ignored, all put back when
// the test ends.
struct untidyParent {
  int leaked = ::open("/dev/null", O_RDONLY);
  sigset_t oldMask{};
  sighandler_t oldUsr2;

  // The signal mask belongs to the calling thread and the disposition to the whole process, so the
  // runs under test must be made from the thread that built this object in order to meet both.
  untidyParent() {
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &usr1, &oldMask);
    oldUsr2 = ::signal(SIGUSR2, SIG_IGN);
  }
  ~untidyParent() {
    ::signal(SIGUSR2, oldUsr2);
    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    if (leaked >= 0) ::close(leaked);
  }
  // A copy would close the same descriptor and restore the same signal state a second time.
  untidyParent(const untidyParent&) = delete;
  untidyParent& operator=(const untidyParent&) = delete;
};

TEST(Run, ChildSeesOnlyStdioAndCleanSignals) {
  // This has to stay alive across both runs, since its destructor restores the state they are
  // meant to be tested against.
  const untidyParent parent;
  ASSERT_GE(parent.leaked, 0);

  // $$ is the process Run started, so this lists that process's descriptors; an inherited one
  // would add a line of its own.
  RunResult fds = base::Run(Context::Background(), shell("ls /proc/$$/fd"));
  // grep reads its own status. Signal n is bit n-1 of each mask: on x86 and ARM, where SIGUSR1 is
  // 10 and SIGUSR2 is 12, leaks would show as 200 in SigBlk and 800 in SigIgn.
  RunResult sigs = base::Run(Context::Background(), Command{.name = "grep",
                                                      .args = {"-E", "^Sig(Blk|Ign)",
                                                               "/proc/self/status"}});

  ASSERT_TRUE(fds.status) << fds.status.error().Message();
  EXPECT_EQ(fds.output.out, "0\n1\n2\n");
  ASSERT_TRUE(sigs.status) << sigs.status.error().Message();
  std::istringstream status(sigs.output.out);
  std::string blkKey, blk, ignKey, ign;
  // Each line is a key, a tab and a hexadecimal mask, and the kernel prints SigBlk before SigIgn,
  // so four reads split by white space take both lines apart.
  status >> blkKey >> blk >> ignKey >> ign;
  EXPECT_EQ(blkKey + blk, "SigBlk:0000000000000000");
  ASSERT_EQ(ignKey, "SigIgn:");
  // glibc's posix_spawn leaves its two internal signals (32 and 33, below
  // SIGRTMIN) ignored and refuses to reset them; no program sees them.
  constexpr unsigned long long kGlibcInternal = 0x3ull << 31;
  // 0x3 << 31 sets bits 31 and 32, which stand for signals 32 and 33. Clearing them leaves every
  // other signal to be checked.
  EXPECT_EQ(std::stoull(ign, nullptr, 16) & ~kGlibcInternal, 0u) << ign;
}

TEST(Run, StartFailures) {
  TempDir dir;
  // The script exists and is executable, so it passes the lookup. The ENOENT expected for it comes
  // from exec and concerns the interpreter on its first line.
  fs::path badInterp = dir.path() / "bad-interpreter";
  writeExecutable(badInterp, "#!/nonexistent/interpreter\n");
  fs::path garbage = dir.path() / "garbage";
  writeExecutable(garbage, "\x01\x02 not a program\n");
  // Mode 0644 has no execute bit for anyone, so the lookup refuses this file even when the tests
  // run as root.
  fs::path notExecutable = dir.path() / "not-executable";
  writeExecutable(notExecutable, "#!/bin/sh\n", 0644);

  struct Case {
    std::string name;
    std::string program;
    std::string wantMessage;
    int wantErrno;
    const Sentinel* wantSentinel;
  };
  // The first three fail while the name is being resolved and so begin with "exec:". The last two
  // pass that check and fail when the kernel is asked to run them, which gives "fork/exec" and the
  // path.
  const Case cases[] = {
      {"not on PATH", "hovrel-no-such-program",
       R"(exec: "hovrel-no-such-program": executable file not found in $PATH)", 0,
       &kExecNotFound},
      {"missing path", "/nonexistent/prog",
       R"(exec: "/nonexistent/prog": stat /nonexistent/prog: no such file or directory)", ENOENT,
       nullptr},
      {"not executable", notExecutable.string(),
       fmt::format(R"(exec: "{}": permission denied)", notExecutable.string()), EACCES, nullptr},
      {"bad interpreter", badInterp.string(),
       "fork/exec " + badInterp.string() + ": no such file or directory", ENOENT, nullptr},
      {"not a program", garbage.string(), "fork/exec " + garbage.string() + ": exec format error",
       ENOEXEC, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = base::Run(Context::Background(), Command{.name = c.program});
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().Message(), c.wantMessage);
    // 0 marks a case whose errno is not checked; the failed PATH search is identified by its
    // sentinel instead.
    if (c.wantErrno != 0) {
      EXPECT_TRUE(r.status.error().HasErrno(c.wantErrno));
    }
    if (c.wantSentinel != nullptr) {
      EXPECT_TRUE(r.status.error().Is(*c.wantSentinel));
    }
    EXPECT_EQ(r.output.exitCode, -1);
  }
}

// Taking on another account's ids needs root, so the tests that run a child with a credential skip
// when this is false.
bool haveRoot() { return testkit::RunsAsRoot("the account a child runs as"); }

// A throw-away account: nobody, in its own group and one more.
const Credential kNobody{
    .Uid = 65534, .Gid = 65534, .Groups = {65534, 4242}, .Name = "nobody", .Home = "/nonexistent"};

// The fields of a /proc/<pid>/status text, values with their white space
// made single spaces.
std::map<std::string, std::string> statusFields(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Text before the first ':' is the key and the words after it are rejoined, so "Groups:", a
    // tab and "4242 65534 " become Groups and "4242 65534". A key with no words after it keeps an
    // empty value.
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream words(line.substr(colon + 1));
    std::string w, value;
    while (words >> w) value += (value.empty() ? "" : " ") + w;
    out[line.substr(0, colon)] = value;
  }
  return out;
}

TEST(RunAs, TheChildHasExactlyTheAccountsIds) {
  if (!haveRoot()) GTEST_SKIP() << "needs root";
  Command cmd{.name = "cat", .args = {"/proc/self/status"}};
  cmd.credential = kNobody;
  RunResult r = base::Run(Context::Background(), cmd);
  ASSERT_TRUE(r.status) << r.status.error().Message();
  auto f = statusFields(r.output.out);
  // The four numbers are the real, effective, saved and filesystem ids. A saved id of 0 would let
  // the program become root again.
  EXPECT_EQ(f["Uid"], "65534 65534 65534 65534");
  EXPECT_EQ(f["Gid"], "65534 65534 65534 65534");
  // The kernel keeps the list sorted, so 4242 comes first although kNobody gives it last.
  EXPECT_EQ(f["Groups"], "4242 65534");
  // No call drops capabilities explicitly: the kernel clears these two sets when all the user ids
  // go from 0 to something else.
  EXPECT_EQ(f["CapEff"], "0000000000000000");
  EXPECT_EQ(f["CapPrm"], "0000000000000000");

  // No supplementary groups at all: root's own are not kept.
  cmd.credential = Credential{.Uid = 65534, .Gid = 65534};
  r = base::Run(Context::Background(), cmd);
  ASSERT_TRUE(r.status) << r.status.error().Message();
  EXPECT_EQ(statusFields(r.output.out)["Groups"], "");

  // Without a credential the child stays root.
  r = base::Run(Context::Background(), Command{.name = "id", .args = {"-u"}});
  ASSERT_TRUE(r.status) << r.status.error().Message();
  EXPECT_EQ(r.output.out, "0\n");
}

TEST(RunAs, TheWorkingDirectoryIsEnteredAsTheAccount) {
  if (!haveRoot()) GTEST_SKIP() << "needs root";
  TempDir dir;
  // The account needs search permission on the parent directory, or even its own subdirectory
  // would be out of its reach.
  fs::permissions(dir.path(), static_cast<fs::perms>(0755));
  const fs::path mine = dir.path() / "mine";
  const fs::path roots = dir.path() / "roots";
  fs::create_directory(mine);
  fs::create_directory(roots);
  // Root could enter a directory of mode 0700 whoever owns it. The account cannot enter this one,
  // so the second run fails only if the change of ids comes before the change of directory.
  fs::permissions(roots, static_cast<fs::perms>(0700));
  ASSERT_EQ(::chown(mine.c_str(), 65534, 65534), 0);
  fs::permissions(mine, static_cast<fs::perms>(0700));

  Command cmd{.name = "pwd", .dir = mine.string(), .credential = kNobody};
  RunResult r = base::Run(Context::Background(), cmd);
  ASSERT_TRUE(r.status) << r.status.error().Message();
  EXPECT_EQ(r.output.out, mine.string() + "\n");

  cmd.dir = roots.string();
  r = base::Run(Context::Background(), cmd);
  ASSERT_FALSE(r.status);
  // Only a missing directory is reported as "chdir". Any other failure to enter it, such as EACCES
  // here, is reported against the program's path.
  EXPECT_EQ(r.status.error().Message(), "fork/exec " + *LookPath("pwd") + ": permission denied");
  EXPECT_TRUE(r.status.error().HasErrno(EACCES));
  EXPECT_EQ(r.output.exitCode, -1);
}

TEST(RunAs, AChildThatCannotTakeTheCredentialNeverRuns) {
  if (!haveRoot()) GTEST_SKIP() << "needs root";
  TempDir dir;
  const fs::path marker = dir.path() / "ran";
  // More supplementary groups than the kernel takes.
  Credential tooMany{.Uid = 65534, .Gid = 65534, .Groups = std::vector<gid_t>(70000, 65534)};
  // Linux accepts at most 65536 supplementary groups, so setgroups refuses 70000 with EINVAL. The
  // child reports that errno through the pipe and exits before it reaches exec.
  Command cmd{.name = "touch", .args = {marker.string()}, .credential = tooMany};
  RunResult r = base::Run(Context::Background(), cmd);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().Message(), "fork/exec " + *LookPath("touch") + ": invalid argument");
  EXPECT_FALSE(fs::exists(marker));
}

TEST(RunAs, TheChildIsAsCleanAsAnyOther) {
  if (!haveRoot()) GTEST_SKIP() << "needs root";
  const untidyParent parent;
  ASSERT_GE(parent.leaked, 0);

  Command fds = shell("ls /proc/$$/fd");
  fds.credential = kNobody;
  Command sigs{.name = "grep", .args = {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}, .credential = kNobody};
  // The fifth field of stat: the child leads a process group of its own.
  Command group{.name = "cut", .args = {"-d", " ", "-f", "1,5", "/proc/self/stat"}, .credential = kNobody};
  Command input{.name = "cat", .stdinData = "fed\n", .credential = kNobody};
  RunResult fdsR = base::Run(Context::Background(), fds);
  RunResult sigsR = base::Run(Context::Background(), sigs);
  RunResult groupR = base::Run(Context::Background(), group);
  RunResult inputR = base::Run(Context::Background(), input);

  ASSERT_TRUE(fdsR.status) << fdsR.status.error().Message();
  EXPECT_EQ(fdsR.output.out, "0\n1\n2\n");
  ASSERT_TRUE(sigsR.status) << sigsR.status.error().Message();
  // Here the ignored mask is compared whole, with no allowance for signals 32 and 33: this child
  // is forked and resets its signals itself, not through posix_spawn.
  EXPECT_EQ(sigsR.output.out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  ASSERT_TRUE(groupR.status) << groupR.status.error().Message();
  // The fields hold the process id and the group id. Splitting the line at spaces works because
  // the program's own name in it, "(cut)", contains none.
  std::istringstream ids(groupR.output.out);
  std::string pid, pgrp;
  ids >> pid >> pgrp;
  EXPECT_EQ(pid, pgrp);
  ASSERT_TRUE(inputR.status) << inputR.status.error().Message();
  EXPECT_EQ(inputR.output.out, "fed\n");
}

TEST(RunAs, TheChildGetsTheAccountsEnvironmentAndNothingOfRoots) {
  if (!haveRoot()) GTEST_SKIP() << "needs root";
  ASSERT_EQ(::setenv("HOVREL_TEST_ROOTS_OWN", "root's", 1), 0);
  // HOME occurs twice in the child's list, first as the account's /nonexistent and then as
  // /srv/given; the later one is kept, so extraEnv can override the account's values.
  Command env{.name = "env", .extraEnv = {"HOVREL_TEST_GIVEN=by the call", "HOME=/srv/given"}, .credential = kNobody};
  RunResult r = base::Run(Context::Background(), env);
  ::unsetenv("HOVREL_TEST_ROOTS_OWN");
  ASSERT_TRUE(r.status) << r.status.error().Message();
  std::vector<std::string> lines;
  std::istringstream in(r.output.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  // The whole environment is compared, so one variable inherited from root, such as the one set
  // above, would fail the test as an extra entry.
  EXPECT_EQ(lines, (std::vector<std::string>{"HOME=/srv/given", "HOVREL_TEST_GIVEN=by the call", "LOGNAME=nobody",
                                             "PATH=" + std::string(kAccountPath), "USER=nobody"}));

  // An account without a name or home still gets no HOME of root's.
  env = Command{.name = "env", .credential = Credential{.Uid = 65534, .Gid = 65534}};
  r = base::Run(Context::Background(), env);
  ASSERT_TRUE(r.status) << r.status.error().Message();
  // The output is not sorted here: HOME and PATH keep the order in which they were added. With an
  // empty name, USER and LOGNAME are left out altogether.
  EXPECT_EQ(r.output.out, "HOME=/\nPATH=" + std::string(kAccountPath) + "\n");
}

TEST(RunAs, WithoutADirectoryTheChildStartsAtTheRoot) {
  if (!haveRoot()) GTEST_SKIP() << "needs root";
  RunResult r = base::Run(Context::Background(), Command{.name = "pwd", .credential = kNobody});
  ASSERT_TRUE(r.status) << r.status.error().Message();
  EXPECT_EQ(r.output.out, "/\n");

  // A directory that is missing is named as such.
  TempDir dir;
  // Without search permission here the account would get EACCES instead of ENOENT, and the message
  // would name the program and not the directory.
  fs::permissions(dir.path(), static_cast<fs::perms>(0755));
  const fs::path gone = dir.path() / "gone";
  r = base::Run(Context::Background(), Command{.name = "pwd", .dir = gone.string(), .credential = kNobody});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().Message(), "chdir " + gone.string() + ": no such file or directory");
}

// Runs probe in a new session whose controlling terminal is a fresh
// pseudo-terminal, as an operator's shell would have one, and returns what
// it printed (or why it could not run).
std::string inASessionWithATerminal(const Command& probe) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  // Starting a session and gaining a controlling terminal affect the whole process, so a forked
  // copy does it and the test binary keeps its own. setsid also fails for a process group leader,
  // which a fresh child is not.
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(out[0]);
    std::string said;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    // The terminal's other end can be opened only after grantpt and unlockpt have succeeded; if
    // any step fails the name stays null and the child reports that no terminal was available.
    const char* slave = master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0 ? ::ptsname(master) : nullptr;
    // The first terminal a session leader opens becomes its controlling one.
    if (::setsid() < 0 || slave == nullptr || ::open(slave, O_RDWR) < 0) {
      said = "no terminal for the test";
    } else {
      // Without a credential Run leaves its child in this session, so the probe finds the new
      // terminal as its controlling one.
      RunResult r = base::Run(Context::Background(), probe);
      said = r.status ? r.output.out : r.status.error().Message();
    }
    (void)!::write(out[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string said;
  char buf[256];
  // read returns 0 only when no write end is left open, so the parent's copy had to be closed just
  // above; the child's goes when it exits. Reading comes before waitpid, so a long answer cannot
  // block the child for good.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    said.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return said;
}

TEST(RunAs, TheChildCannotReachTheTerminalRootRunsFrom) {
  if (!haveRoot()) GTEST_SKIP() << "needs root";
  // This path is executed under the account as well, so the test binary has to lie where that
  // account can reach and run it.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  Command probe{.name = self, .extraEnv = {"HOVREL_TEST_TERMINAL_PROBE=1"}};
  // The probe itself: a child of root's, in root's session, gets through.
  EXPECT_EQ(inASessionWithATerminal(probe), "pushed a key\n");

  // Nothing but the credential changes between the two probes, so the different answer comes from
  // the new session the account's child starts.
  probe.credential = kNobody;
  EXPECT_EQ(inASessionWithATerminal(probe), "no terminal: No such device or address\n");

  // Nor is it in root's session at all: it leads its own, without a terminal.
  Command stat{.name = "cut", .args = {"-d", " ", "-f", "1,6,7", "/proc/self/stat"}, .credential = kNobody};
  // Fields 1, 6 and 7 of stat are the process id, the session id and the terminal's device number,
  // which is 0 when there is none.
  RunResult r = base::Run(Context::Background(), stat);
  ASSERT_TRUE(r.status) << r.status.error().Message();
  std::istringstream fields(r.output.out);
  std::string pid, session, tty;
  fields >> pid >> session >> tty;
  EXPECT_EQ(session, pid);
  EXPECT_EQ(tty, "0");
}

// A child run as another account is that account's from its first change
// of ids on, and the account can stop it (SIGSTOP) before it starts the
// program, its end of the report pipe still open. Only the command's
// context may end that wait.
TEST(RunAs, AChildStoppedBeforeItStartsEndsWithTheContext) {
  // The pipe and eventfd take the place of those that Run and forkExec would create, so the child
  // can be stopped at a known point.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  Fd reportR(p[0]), reportW(p[1]);
  Fd cancel(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  ASSERT_TRUE(cancel.Valid());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child stops while holding its copy of the write end, so the report pipe shows neither data
  // nor end of file.
  if (child == 0) {
    ::raise(SIGSTOP);
    ::_exit(0);
  }
  reportW.Reset();
  int wstatus = 0;
  // WUNTRACED makes waitpid return for a stopped child without reaping it, so the child is known
  // to be stopped before the wait under test begins.
  ASSERT_EQ(::waitpid(child, &wstatus, WUNTRACED), child);
  ASSERT_TRUE(WIFSTOPPED(wstatus));

  // A future from std::async blocks in its destructor until the task ends, so no path out of the
  // test may leave AwaitStart waiting.
  auto waiting = std::async(std::launch::async, [&] { return AwaitStart(child, reportR, cancel); });
  // A timeout is the wanted result: with a silent report pipe and no cancel, AwaitStart must still
  // be waiting after 200 ms.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  const uint64_t one = 1;
  // An eventfd takes an 8-byte integer; a count above zero makes it readable, which wakes the
  // poll.
  ASSERT_EQ(::write(cancel.Get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
  if (waiting.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Lets the wait go, so that the test fails rather than hangs.
    ::kill(child, SIGKILL);
    FAIL() << "the wait on the child's start outlived its cancel";
  }
  const StartOutcome out = waiting.get();
  EXPECT_TRUE(out.cancelled);
  EXPECT_FALSE(out.failure);
  // Killed and reaped: nothing is left of it.
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1);
  // ECHILD says this process has no such child any more. A child killed but not reaped would have
  // made waitpid return its id.
  EXPECT_EQ(errno, ECHILD);
}

TEST(LookPathIn, SearchesAbsoluteEntriesInOrder) {
  TempDir dir;
  fs::path first = dir.path() / "first";
  fs::path second = dir.path() / "second";
  fs::path third = dir.path() / "third";
  for (const auto& d : {first, second, third}) fs::create_directories(d);
  writeExecutable(first / "tool", "#!/bin/sh\n", 0644);  // not executable: skipped
  fs::create_directories(second / "tool");                // a directory: skipped
  writeExecutable(third / "tool", "#!/bin/sh\n");
  writeExecutable(third / "other", "#!/bin/sh\n");

  // A relative entry must never be searched, even when it would match.
  std::error_code ec;
  fs::path oldCwd = fs::current_path();
  fs::current_path(third);
  // The list reads: empty, ".", "third", then the three absolute directories. With third as the
  // current directory "." would match first, as "./tool". The slash after the last entry checks
  // that no second one is added before the name.
  std::string pathVar = fmt::format(":.:third:{}:{}:{}/", first.string(), second.string(),
                                    third.string());
  auto tool = LookPathIn("tool", pathVar);
  // The file other does exist in the current directory, so only the skipping of empty and relative
  // entries makes this search fail.
  auto fromCwdOnly = LookPathIn("other", ":.");
  // The old directory is restored before the assertions, which may leave the test early, so later
  // tests start where they expect to. The form with an error code does not throw on failure.
  fs::current_path(oldCwd, ec);

  ASSERT_TRUE(tool) << tool.error().Message();
  EXPECT_EQ(*tool, (third / "tool").string());
  ASSERT_FALSE(fromCwdOnly);
  EXPECT_TRUE(fromCwdOnly.error().Is(kExecNotFound));
}

TEST(LookPath, FindsShell) {
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh) << sh.error().Message();
  // Since relative entries are skipped, a bare name found on PATH comes back as an absolute path.
  EXPECT_TRUE(sh->starts_with("/")) << *sh;
}

}  // namespace
}  // namespace hovrel::base
