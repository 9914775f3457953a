#include "internal/base/process.hpp"
#include "internal/base/process_internal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <set>
#include <stop_token>
#include <utility>

#include "internal/base/fd.hpp"
#include "internal/base/gotext.hpp"

extern char** environ;

namespace hovrel::base {

namespace {

// A descriptor numbered 0..2 would be overwritten by the child's own dup2s
// before it is used (this happens when our own stdio is closed), so every
// descriptor handed to the child is kept above them.
Status liftAboveStdio(Fd& fd) {
  if (fd.Get() > 2) return Ok();
  int n = ::fcntl(fd.Get(), F_DUPFD_CLOEXEC, 3);
  if (n < 0) return Fail(Errorf("fcntl: {}", Error::FromErrno(errno)));
  fd = Fd(n);
  return Ok();
}

Status makePipe(Fd& readEnd, Fd& writeEnd) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail(Errorf("pipe2: {}", Error::FromErrno(errno)));
  readEnd = Fd(p[0]);
  writeEnd = Fd(p[1]);
  if (auto st = liftAboveStdio(readEnd); !st) return st;
  return liftAboveStdio(writeEnd);
}

Status openDevNull(Fd& fd, int flags) {
  fd = Fd(::open("/dev/null", flags | O_CLOEXEC));
  if (!fd.Valid()) return Fail(Error::FromErrno(errno, "open", "/dev/null"));
  return liftAboveStdio(fd);
}

Status setNonBlocking(const Fd& fd) {
  int flags = ::fcntl(fd.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return Fail(Errorf("fcntl: {}", Error::FromErrno(errno)));
  }
  return Ok();
}

// Later entries win, as with Go's exec: the last "KEY=" of each key is kept,
// in the position it had.
std::vector<std::string> lastOfEachKey(const std::vector<std::string>& all) {
  auto key = [](std::string_view kv) { return kv.substr(0, kv.find('=')); };
  std::set<std::string_view> seen;
  std::vector<std::string> out;
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (seen.insert(key(*it)).second) out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<std::string> mergedEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> all;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) all.emplace_back(*e);
  all.insert(all.end(), extra.begin(), extra.end());
  return lastOfEachKey(all);
}

// The whole environment of a child run as another account: nothing of
// root's (its HOME would send the program's dotfiles into /root, and
// variables like LD_PRELOAD or a proxy are root's choices, not the
// account's), then the command's own extras on top.
std::vector<std::string> accountEnv(const Credential& c, const std::vector<std::string>& extra) {
  std::vector<std::string> base{"HOME=" + (c.Home.empty() ? std::string("/") : c.Home)};
  if (!c.Name.empty()) {
    base.push_back("USER=" + c.Name);
    base.push_back("LOGNAME=" + c.Name);
  }
  base.push_back("PATH=" + std::string(kAccountPath));
  base.insert(base.end(), extra.begin(), extra.end());
  return lastOfEachKey(base);
}

std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The names Go gives signals, so messages match what its tools print.
std::string signalName(int sig) {
  static constexpr std::array<std::string_view, 32> kNames = {
      "",
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(kNames.size())) return std::string(kNames[sig]);
  return fmt::format("signal {}", sig);
}

// Fills in how the child ended; returns the failure text, if it failed.
std::optional<std::string> describeExit(int wstatus, ProcessOutput& out) {
  if (WIFEXITED(wstatus)) {
    out.exitCode = WEXITSTATUS(wstatus);
    if (out.exitCode == 0) return std::nullopt;
    return fmt::format("exit status {}", out.exitCode);
  }
  if (WIFSIGNALED(wstatus)) {
    out.signal = WTERMSIG(wstatus);
    std::string text = "signal: " + signalName(out.signal);
    if (WCOREDUMP(wstatus)) text += " (core dumped)";
    return text;
  }
  return fmt::format("unknown wait status {:#x}", wstatus);
}

// A child that exits without reading all of its input makes our write fail
// with EPIPE; the SIGPIPE raised with it must not end the whole program,
// whatever disposition the program chose for it.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  ~SigpipeBlock() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

  // Takes back the SIGPIPE our own write raised; one that was pending before
  // belongs to someone else and stays.
  void swallow() {
    if (wasPending_) return;
    timespec zero{};
    while (::sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }

 private:
  sigset_t set_;
  sigset_t old_;
  bool wasPending_ = false;
};

class SpawnSetup {
 public:
  SpawnSetup() {
    ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    ok_ = ::posix_spawnattr_init(&attr_) == 0 && ok_;
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }

  // Returns 0 or the errno of the first call that failed.
  int configure(int in, int out, int err, const std::string& dir) {
    if (!ok_) return ENOMEM;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    int rc = 0;
    auto step = [&rc](int r) {
      if (rc == 0) rc = r;
    };
    // Our own mask and ignored signals (SIGPIPE blocked while feeding stdin,
    // anything the program ignores) must not leak into the child.
    step(::posix_spawnattr_setsigmask(&attr_, &none));
    step(::posix_spawnattr_setsigdefault(&attr_, &all));
    // A group of its own lets a kill reach whatever the child started.
    step(::posix_spawnattr_setpgroup(&attr_, 0));
    step(::posix_spawnattr_setflags(
        &attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP));
    step(::posix_spawn_file_actions_adddup2(&actions_, in, 0));
    step(::posix_spawn_file_actions_adddup2(&actions_, out, 1));
    step(::posix_spawn_file_actions_adddup2(&actions_, err, 2));
    if (!dir.empty()) step(::posix_spawn_file_actions_addchdir_np(&actions_, dir.c_str()));
    // Descriptors some library opened without O_CLOEXEC stay behind too.
    step(::posix_spawn_file_actions_addclosefrom_np(&actions_, 3));
    return rc;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

// The credential calls of the kernel itself: 32-bit ARM keeps 16-bit ids
// under the plain names.
#ifdef SYS_setresuid32
constexpr long kSetgroups = SYS_setgroups32;
constexpr long kSetresgid = SYS_setresgid32;
constexpr long kSetresuid = SYS_setresuid32;
#else
constexpr long kSetgroups = SYS_setgroups;
constexpr long kSetresgid = SYS_setresgid;
constexpr long kSetresuid = SYS_setresuid;
#endif

// What a child that changes its account needs, all prepared before the fork.
struct ForkSpec {
  const char* path;
  char* const* argv;
  char* const* envp;
  int in, out, err;
  const char* dir;
  const Credential* cred;
  int report;      // the write end of the pipe the child reports a failure on
  long closeLimit;  // descriptors below this are closed should close_range be missing
};

void closeFrom(unsigned lo, unsigned hi, long limit) {
  if (lo > hi) return;
  if (::syscall(SYS_close_range, lo, hi, 0) == 0) return;
  for (long fd = lo; fd < limit && fd <= static_cast<long>(hi); ++fd) ::close(static_cast<int>(fd));
}

// The child between fork and exec. Another of our threads may have held a
// lock of the C library at the moment of the fork, so only async-signal-safe
// functions and raw system calls run here: the kernel's credential calls
// rather than glibc's, which would try to reach every thread of the parent.
[[noreturn]] void childFailed(int report, ChildStep step) {
  const ChildFailure f{step, errno};
  (void)!::write(report, &f, sizeof f);
  ::_exit(127);
}

[[noreturn]] void forkedChild(const ForkSpec& s) {
  auto fail = [&s] { childFailed(s.report, ChildStep::Setup); };
  // A session of its own: no controlling terminal, so nothing the account
  // runs can reach the terminal root was started from; as leader of its own
  // process group, a kill still reaches all it started.
  if (::setsid() < 0) fail();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  // SIGKILL, SIGSTOP and glibc's own signals refuse; none of them matters.
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) fail();
  if (::dup2(s.in, 0) < 0 || ::dup2(s.out, 1) < 0 || ::dup2(s.err, 2) < 0) fail();
  const Credential& c = *s.cred;
  if (::syscall(kSetgroups, c.Groups.size(), c.Groups.data()) != 0) fail();
  if (::syscall(kSetresgid, c.Gid, c.Gid, c.Gid) != 0) fail();
  if (::syscall(kSetresuid, c.Uid, c.Uid, c.Uid) != 0) fail();
  if (::chdir(s.dir) != 0) childFailed(s.report, ChildStep::Chdir);
  // The report pipe closes itself at exec (O_CLOEXEC); everything else above
  // stdio goes now.
  closeFrom(3, static_cast<unsigned>(s.report) - 1, s.closeLimit);
  closeFrom(static_cast<unsigned>(s.report) + 1, ~0U, s.closeLimit);
  ::execve(s.path, s.argv, s.envp);
  childFailed(s.report, ChildStep::Exec);
}

void killGroup(pid_t pid) {
  if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
}

}  // namespace

StartOutcome AwaitStart(pid_t child, const Fd& report, const Fd& cancel) {
  // Between fork and exec the child already runs as the account, which may
  // stop it there (SIGSTOP) and keep the report pipe open for good: the wait
  // ends with the command's context as surely as the run after exec does.
  auto reap = [child] {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  };
  while (true) {
    std::array<pollfd, 2> pfds{pollfd{report.Get(), POLLIN, 0}, pollfd{cancel.Get(), POLLIN, 0}};
    if (::poll(pfds.data(), pfds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      killGroup(child);
      reap();
      return {.failure = ChildFailure{ChildStep::Setup, err}};
    }
    if (pfds[1].revents != 0) {
      killGroup(child);
      reap();
      return {.cancelled = true};
    }
    ChildFailure failed;
    ssize_t n;
    do {
      n = ::read(report.Get(), &failed, sizeof failed);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof failed)) return {};
    // The child ends itself once it has reported.
    reap();
    if (failed.err == 0) failed.err = EIO;
    return {.failure = failed};
  }
}

namespace {

// posix_spawn cannot change the account a child runs as, so such a child is
// forked. Sets *pid once the child has started the program; otherwise tells
// the step that failed with its errno, or that cancel fired first.
StartOutcome forkExec(pid_t* pid, ForkSpec spec, const Fd& cancel) {
  Fd reportR, reportW;
  if (auto st = makePipe(reportR, reportW); !st) {
    return {.failure = ChildFailure{ChildStep::Setup, st.error().Errno() != 0 ? st.error().Errno() : EMFILE}};
  }
  spec.report = reportW.Get();
  struct rlimit lim {};
  spec.closeLimit = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                        ? static_cast<long>(lim.rlim_cur)
                        : 65536;
  pid_t child = ::fork();
  if (child < 0) return {.failure = ChildFailure{ChildStep::Setup, errno}};
  if (child == 0) forkedChild(spec);
  reportW.Reset();
  // The child's failure report, or end of file once exec closed the pipe.
  StartOutcome started = AwaitStart(child, reportR, cancel);
  if (!started.cancelled && !started.failure) *pid = child;
  return started;
}

// Reads whatever is available; closes fd at end of stream (or on a read
// error, which a pipe only reports when something is badly wrong).
void drain(Fd& fd, std::string& into) {
  std::array<char, 65536> buf;
  while (fd.Valid()) {
    ssize_t n = ::read(fd.Get(), buf.data(), buf.size());
    if (n > 0) {
      into.append(buf.data(), static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      return;
    } else {
      fd.Reset();
    }
  }
}

struct Child {
  pid_t pid = -1;
  Fd stdinW;
  Fd stdoutR;
  Fd stderrR;
};

struct WaitOutcome {
  int wstatus = 0;
  bool killed = false;  // ctx ended before we were done, so we sent SIGKILL
  std::optional<Error> err;
};

// Feeds stdin, collects both output streams and reaps the child, all in one
// poll loop so no stream can stall another, and wakes at once when ctx ends.
WaitOutcome supervise(Child& c, std::string_view input, const Fd& cancelFd, ProcessOutput& out) {
  WaitOutcome w;
  // pidfd_open may be missing (old kernels, seccomp); then poll with a short
  // timeout and check on the child each round.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, c.pid, 0)));
  std::optional<SigpipeBlock> sigpipe;
  if (c.stdinW.Valid()) sigpipe.emplace();
  if (input.empty()) c.stdinW.Reset();

  bool exited = false;
  while (true) {
    if (!exited) {
      pid_t r = ::waitpid(c.pid, &w.wstatus, WNOHANG);
      if (r == c.pid) {
        exited = true;
      } else if (r < 0 && errno != EINTR) {
        w.err = Errorf("wait: {}", Error::FromErrno(errno));
        exited = true;
      }
    }
    // Once we killed the group, the pipes hold all there will ever be; a
    // process that escaped the group must not keep us waiting on them.
    if (exited && (w.killed || (!c.stdoutR.Valid() && !c.stderrR.Valid()))) break;

    std::array<pollfd, 5> pfds{};
    nfds_t n = 0;
    auto add = [&](const Fd& fd, short events) {
      if (!fd.Valid()) return -1;
      pfds[n] = pollfd{fd.Get(), events, 0};
      return static_cast<int>(n++);
    };
    int iOut = add(c.stdoutR, POLLIN);
    int iErr = add(c.stderrR, POLLIN);
    int iIn = add(c.stdinW, POLLOUT);
    if (!exited) add(pidfd, POLLIN);  // the waitpid above handles the wakeup
    int iCancel = w.killed ? -1 : add(cancelFd, POLLIN);
    int timeout = (!exited && !pidfd.Valid()) ? 20 : -1;

    if (::poll(pfds.data(), n, timeout) < 0) {
      if (errno == EINTR) continue;
      w.err = Errorf("poll: {}", Error::FromErrno(errno));
      killGroup(c.pid);
      if (!exited) {
        while (::waitpid(c.pid, &w.wstatus, 0) < 0 && errno == EINTR) {
        }
      }
      return w;
    }
    auto ready = [&](int i) { return i >= 0 && pfds[i].revents != 0; };

    if (ready(iCancel)) {
      // Also when the child already exited: then something it left behind
      // in its group still holds our pipes.
      killGroup(c.pid);
      w.killed = true;
    }
    if (ready(iOut)) drain(c.stdoutR, out.out);
    if (ready(iErr)) drain(c.stderrR, out.err);
    if (ready(iIn)) {
      ssize_t k = ::write(c.stdinW.Get(), input.data(), input.size());
      if (k > 0) {
        input.remove_prefix(static_cast<size_t>(k));
      } else if (k < 0 && errno == EPIPE) {
        // The child stopped reading; like Go's exec this is not an error.
        sigpipe->swallow();
        input = {};
      } else if (k < 0 && errno != EAGAIN && errno != EINTR) {
        // The pipe is unusable: the child sees end of input early and its
        // exit status tells the caller how it took that.
        input = {};
      }
      if (input.empty()) c.stdinW.Reset();
    }
  }
  drain(c.stdoutR, out.out);
  drain(c.stderrR, out.err);
  return w;
}

Status findExecutable(const std::string& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "stat", file));
  if (S_ISDIR(st.st_mode)) return Fail(Error::FromErrno(EISDIR));
  if (::eaccess(file.c_str(), X_OK) != 0) return Fail(Error::FromErrno(errno));
  return Ok();
}

}  // namespace

Result<std::string> LookPathIn(std::string_view name, std::string_view pathVar) {
  if (name.find('/') != std::string_view::npos) {
    std::string file(name);
    if (auto st = findExecutable(file); !st) return Failf("exec: {}: {}", Quote(name), st.error());
    return file;
  }
  while (true) {
    size_t colon = pathVar.find(':');
    std::string_view dir = pathVar.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string file(dir);
      if (file.back() != '/') file += '/';
      file += name;
      if (findExecutable(file)) return file;
    }
    if (colon == std::string_view::npos) break;
    pathVar.remove_prefix(colon + 1);
  }
  return Fail(Error::FromSentinel(kExecNotFound,
                                  fmt::format("exec: {}: {}", Quote(name), kExecNotFound.text)));
}

Result<std::string> LookPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  return LookPathIn(name, path != nullptr ? path : "");
}

RunResult Run(const Context& ctx, const Command& cmd) {
  RunResult r;
  auto fail = [&r](Error e) {
    r.status = Fail(std::move(e));
    return std::move(r);
  };

  if (auto e = ctx.Err()) return fail(*e);
  // A program named by its path is left to the account to find: looking at
  // it as root would resolve names in directories the account may control.
  const bool asAccount = cmd.credential.has_value();
  auto path = asAccount && cmd.name.find('/') != std::string::npos ? Result<std::string>(cmd.name)
                                                                   : LookPath(cmd.name);
  if (!path) return fail(path.error());
  if (!cmd.dir.empty() && !asAccount) {
    // Checked here so a missing directory is named as such rather than
    // reported as a failure to start the program.
    struct stat st;
    if (::stat(cmd.dir.c_str(), &st) != 0) return fail(Error::FromErrno(errno, "chdir", cmd.dir));
  }

  Child c;
  Fd childIn, childOut, childErr;
  Status st = cmd.stdinData ? makePipe(childIn, c.stdinW) : openDevNull(childIn, O_RDONLY);
  if (st) {
    st = cmd.mode == OutputMode::DiscardStdout ? openDevNull(childOut, O_WRONLY)
                                               : makePipe(c.stdoutR, childOut);
  }
  if (st && cmd.mode != OutputMode::Combined) st = makePipe(c.stderrR, childErr);
  Fd cancelFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (st && !cancelFd.Valid()) st = Fail(Errorf("eventfd: {}", Error::FromErrno(errno)));
  // Only our ends: the child's ends stay blocking, as programs expect.
  for (Fd* fd : {&c.stdinW, &c.stdoutR, &c.stderrR}) {
    if (st && fd->Valid()) st = setNonBlocking(*fd);
  }
  if (!st) return fail(st.error());

  std::vector<std::string> argvStrings;
  argvStrings.reserve(cmd.args.size() + 1);
  argvStrings.push_back(cmd.name);
  argvStrings.insert(argvStrings.end(), cmd.args.begin(), cmd.args.end());
  std::vector<std::string> envStrings =
      asAccount ? accountEnv(*cmd.credential, cmd.extraEnv) : mergedEnv(cmd.extraEnv);
  std::vector<char*> argv = cStrings(argvStrings);
  std::vector<char*> envp = cStrings(envStrings);

  // Set up before the child exists: a cancel must reach the wait on its
  // start as well as the run after it.
  std::stop_callback onCancel(ctx.Token(), [fd = cancelFd.Get()] {
    uint64_t one = 1;
    // Nothing to do if this fails: the eventfd counter cannot overflow
    // from a single increment.
    (void)!::write(fd, &one, sizeof one);
  });
  auto killedCause = [&ctx] { return ctx.Err().value_or(Error::FromSentinel(kCancelled)); };
  int errFd = childErr.Valid() ? childErr.Get() : childOut.Get();
  if (asAccount) {
    const std::string dir = cmd.dir.empty() ? "/" : cmd.dir;
    StartOutcome started = forkExec(&c.pid,
                                    ForkSpec{.path = path->c_str(),
                                             .argv = argv.data(),
                                             .envp = envp.data(),
                                             .in = childIn.Get(),
                                             .out = childOut.Get(),
                                             .err = errFd,
                                             .dir = dir.c_str(),
                                             .cred = &*cmd.credential,
                                             .report = -1,
                                             .closeLimit = 0},
                                    cancelFd);
    if (started.cancelled) {
      r.output.signal = SIGKILL;
      return fail(killedCause().Wrap("signal: " + signalName(SIGKILL)));
    }
    if (const auto& f = started.failure) {
      if (f->step == ChildStep::Chdir && f->err == ENOENT) return fail(Error::FromErrno(f->err, "chdir", dir));
      return fail(Error::FromErrno(f->err, "fork/exec", *path));
    }
  } else {
    SpawnSetup setup;
    int rc = setup.configure(childIn.Get(), childOut.Get(), errFd, cmd.dir);
    if (rc == 0) {
      rc = ::posix_spawn(&c.pid, path->c_str(), setup.actions(), setup.attr(), argv.data(),
                         envp.data());
    }
    if (rc != 0) return fail(Error::FromErrno(rc, "fork/exec", *path));
  }
  childIn.Reset();
  childOut.Reset();
  childErr.Reset();

  WaitOutcome w = supervise(c, cmd.stdinData ? std::string_view(*cmd.stdinData) : "", cancelFd, r.output);
  if (w.err) return fail(*w.err);
  std::optional<std::string> failure = describeExit(w.wstatus, r.output);
  if (w.killed) {
    Error cause = killedCause();
    return fail(failure ? cause.Wrap(*failure) : cause);
  }
  if (failure) return fail(Error(*failure));
  return r;
}

RunResult CombinedOutputRun(const Context& ctx, const std::string& name,
                            const std::vector<std::string>& args) {
  return Run(ctx, Command{.name = name, .args = args, .mode = OutputMode::Combined});
}

}  // namespace hovrel::base
