/*
 * Runs a model on the terminal: one thread owns the model and draws, while others only post
 * messages to a shared inbox. Keys, signals, timer ticks and tasks each arrive from a thread of
 * their own; the loop takes all waiting messages, passes them to the model one by one, carries out
 * the commands it returns and then draws once. Pipes wake the key and signal threads so they can
 * be joined. At the end the terminal is restored first, then the signal handlers, and last the
 * loop waits a bounded time for running tasks.
 */
#include "internal/uikit/program.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "internal/uikit/keys.hpp"
#include "internal/uikit/renderer.hpp"
#include "internal/uikit/terminal.hpp"

namespace hovrel::uikit {

namespace {

// A key that may start a sequence waits this long for the rest.
constexpr int kEscWaitMs = 50;

// How long the end of the loop waits for tasks still out. A task whose work
// was cancelled (a probe's child killed) returns well within it; one that
// ignores the cancel is left behind rather than holding the quit.
constexpr std::chrono::milliseconds kTaskWaitOnExit{1500};

struct InternalErrorMsg {
  std::string What;
};

class Inbox {
 public:
  void Post(Msg m) {
    {
      std::lock_guard l(mu_);
      items_.push_back(std::move(m));
    }
    cv_.notify_one();
  }
  std::deque<Msg> WaitAll() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !items_.empty(); });
    std::deque<Msg> out;
    // Taking the whole queue at once lets the loop handle a batch without the lock; what is posted
    // meanwhile forms the next batch.
    out.swap(items_);
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Msg> items_;
};

// Runs fn, posting its message, or an internal error for what it threw.
void runInto(Inbox& in, const std::function<Msg()>& fn) {
  // An exception that left a thread's function would end the process through std::terminate. As a
  // message it reaches the loop, which stops and reports it.
  try {
    in.Post(fn());
  } catch (const std::exception& e) {
    in.Post(InternalErrorMsg{e.what()});
  } catch (...) {
    in.Post(InternalErrorMsg{"unknown exception"});
  }
}

// The tasks still running, so that the end of the loop can wait for them.
class InFlight {
 public:
  void Started() {
    std::lock_guard l(mu_);
    ++n_;
  }
  void Finished() {
    {
      std::lock_guard l(mu_);
      --n_;
    }
    cv_.notify_all();
  }
  // Returns at once when nothing is running, and after the bound even if tasks are still out.
  void WaitFor(std::chrono::milliseconds bound) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, bound, [&] { return n_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// Runs delayed functions on one thread, earliest first, and posts their messages. Ticks not yet
// due when it is destroyed are dropped.
class Timer {
 public:
  explicit Timer(std::shared_ptr<Inbox> in) : in_(std::move(in)), th_([this] { loop(); }) {}
  ~Timer() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    th_.join();
  }
  void Add(std::chrono::milliseconds after, std::function<Msg()> fn) {
    {
      std::lock_guard l(mu_);
      due_.emplace(std::chrono::steady_clock::now() + after, std::move(fn));
    }
    cv_.notify_all();
  }

 private:
  void loop() {
    std::unique_lock l(mu_);
    while (!stop_) {
      if (due_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto first = due_.begin();
      if (first->first > std::chrono::steady_clock::now()) {
        // Add also wakes this wait, so a new tick that is due sooner is picked up when the loop
        // looks at the first entry again.
        cv_.wait_until(l, first->first);
        continue;
      }
      auto fn = std::move(first->second);
      due_.erase(first);
      // The function runs without the lock, so Add does not have to wait for it. It was moved out
      // and its entry erased beforehand, as the map may change from here on.
      l.unlock();
      runInto(*in_, fn);
      l.lock();
    }
  }

  std::shared_ptr<Inbox> in_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<Msg()>> due_;
  bool stop_ = false;
  // Declared last, so the mutex, the queue and the stop flag exist before the thread starts using
  // them.
  std::thread th_;
};

// Signals reach the loop through a pipe: a handler may do little else.
int gSigFd = -1;
constexpr std::array<int, 3> kSignals{SIGWINCH, SIGTERM, SIGHUP};

extern "C" void onSignal(int sig) {
  // The handler may interrupt code that is about to read errno, and write can change it. The byte
  // sent is the signal's number, which is never 0, so 0 is free to mean shutdown.
  int saved = errno;
  auto b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(gSigFd, &b, 1);
  errno = saved;
}

class Runner {
 public:
  Runner(Model& m, Terminal& t)
      : model_(m), term_(t), in_(std::make_shared<Inbox>()), inFlight_(std::make_shared<InFlight>()), timer_(in_) {}

  base::Status Run(const ProgramOptions& opts) {
    if (::pipe2(stopPipe_.data(), O_CLOEXEC) != 0 || ::pipe2(sigPipe_.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
      return base::Failf("making a pipe: {}", std::strerror(errno));
    }
    installSignals();
    std::optional<std::stop_callback<std::function<void()>>> quitCb;
    // A stop requested before this point runs the callback right here, and the message waits in
    // the inbox until the loop starts. Otherwise it runs on the thread that requests the stop,
    // which is why it only posts.
    if (opts.QuitOn) quitCb.emplace(*opts.QuitOn, std::function<void()>([in = in_] { in->Post(QuitRequestMsg{}); }));
    if (auto s = term_.Enter(); !s) {
      shutdown();
      return s;
    }
    auto [w, h] = term_.Size();
    // The first frame is drawn before the posted size message is read, so the renderer needs the
    // size now.
    renderer_.Resize(w, h);
    input_ = std::thread([this] { readKeys(); });
    sigThread_ = std::thread([this] { readSignals(); });
    in_->Post(WindowSizeMsg{w, h});

    base::Status result;
    try {
      exec(model_.Init());
      render();
      while (!quit_ && !failure_) {
        for (Msg& m : in_->WaitAll()) {
          if (const auto* e = As<InternalErrorMsg>(m)) {
            failure_ = e->What;
            break;
          }
          if (const auto* ws = As<WindowSizeMsg>(m)) renderer_.Resize(ws->Width, ws->Height);
          exec(model_.Update(m));
          // The rest of the batch is dropped after a quit, and no further frame is drawn.
          if (quit_) break;
        }
        if (!quit_ && !failure_) render();
      }
    } catch (const std::exception& e) {
      failure_ = e.what();
    } catch (...) {
      failure_ = "unknown exception";
    }
    shutdown();
    // A task the model cancelled on its way out (a probe running a child)
    // must not outlive the program; the terminal is already back meanwhile.
    inFlight_->WaitFor(kTaskWaitOnExit);
    if (failure_) return base::Failf("internal error: {}", *failure_);
    return result;
  }

 private:
  void exec(Cmd c) {
    switch (c.kind) {
      case Cmd::Kind::None:
        return;
      case Cmd::Kind::Quit:
        quit_ = true;
        return;
      case Cmd::Kind::Batch:
        for (Cmd& inner : c.cmds) exec(std::move(inner));
        return;
      case Cmd::Kind::Tick:
        timer_.Add(c.after, std::move(c.fn));
        return;
      case Cmd::Kind::Task:
        // A task may block for as long as an operation runs; it is never
        // joined, and its message is dropped when the loop has gone.
        inFlight_->Started();
        try {
          std::thread([in = in_, fl = inFlight_, fn = std::move(c.fn)] {
            runInto(*in, fn);
            fl->Finished();
          }).detach();
        } catch (...) {
          inFlight_->Finished();
          throw;
        }
        return;
      case Cmd::Kind::Send:
        in_->Post(std::move(c.msg));
        return;
      case Cmd::Kind::Release:
        release();
        return;
    }
  }

  void render() {
    if (released_) return;
    std::string bytes = renderer_.Frame(model_.View());
    if (!bytes.empty()) (void)term_.Write(bytes);  // a lost frame is redrawn by the next
  }

  void release() {
    // Both a Release command and shutdown come here; the second call does nothing. The key thread
    // is stopped before the terminal is restored, so it no longer reads input that belongs to
    // whatever follows.
    if (released_) return;
    released_ = true;
    stopInput();
    term_.Restore();
  }

  void stopInput() {
    if (!input_.joinable()) return;
    unsigned char b = 0;
    [[maybe_unused]] ssize_t n = ::write(stopPipe_[1], &b, 1);
    input_.join();
  }

  void readKeys() {
    KeyDecoder dec;
    std::array<char, 4096> buf;
    bool eof = false;
    while (!eof) {
      std::array<pollfd, 2> fds{pollfd{term_.InFd(), POLLIN, 0}, pollfd{stopPipe_[0], POLLIN, 0}};
      // Waits without limit unless the decoder holds an unfinished sequence; then a silence of 50
      // ms makes Flush hand over what it has.
      int r = ::poll(fds.data(), fds.size(), dec.Pending() ? kEscWaitMs : -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // A requested stop leaves without the quit message below, which is meant for input that has
      // ended.
      if (fds[1].revents) return;
      if (r == 0) {
        for (KeyMsg& k : dec.Flush()) in_->Post(std::move(k));
        continue;
      }
      ssize_t n = ::read(term_.InFd(), buf.data(), buf.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        eof = true;
        break;
      }
      for (KeyMsg& k : dec.Feed(std::string_view(buf.data(), n))) in_->Post(std::move(k));
    }
    // The terminal went away (hang-up): nobody can press q any more.
    in_->Post(QuitRequestMsg{});
  }

  void readSignals() {
    bool quitSent = false;
    for (;;) {
      pollfd fd{sigPipe_[0], POLLIN, 0};
      if (::poll(&fd, 1, -1) < 0 && errno != EINTR) return;
      unsigned char b = 0;
      // The pipe is non-blocking, so this empties it and then goes back to poll.
      while (::read(sigPipe_[0], &b, 1) == 1) {
        if (b == 0) return;  // shutdown
        if (b == SIGWINCH) {
          auto [w, h] = term_.Size();
          in_->Post(WindowSizeMsg{w, h});
        } else if (!quitSent) {
          quitSent = true;
          in_->Post(QuitRequestMsg{});
        }
      }
    }
  }

  void installSignals() {
    gSigFd = sigPipe_[1];
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    // poll is interrupted by a handler even with this flag, hence the EINTR checks in both reading
    // threads.
    sa.sa_flags = SA_RESTART;
    for (size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &sa, &previous_[i]);
    installed_ = true;
  }

  void shutdown() {
    release();
    if (installed_) {
      // The old handlers must be back before the pipe is closed, or a late signal would write to a
      // closed or reused descriptor.
      for (size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
      installed_ = false;
    }
    if (sigThread_.joinable()) {
      unsigned char b = 0;
      [[maybe_unused]] ssize_t n = ::write(sigPipe_[1], &b, 1);
      sigThread_.join();
    }
    for (int fd : {stopPipe_[0], stopPipe_[1], sigPipe_[0], sigPipe_[1]}) {
      if (fd >= 0) ::close(fd);
    }
    stopPipe_ = {-1, -1};
    sigPipe_ = {-1, -1};
    gSigFd = -1;
  }

  Model& model_;
  Terminal& term_;
  // Shared with the detached tasks, since one left behind may still post after the Runner is gone.
  // It must stay declared before timer_, which is built from it.
  std::shared_ptr<Inbox> in_;
  std::shared_ptr<InFlight> inFlight_;
  Timer timer_;
  Renderer renderer_;
  std::array<int, 2> stopPipe_{-1, -1};
  std::array<int, 2> sigPipe_{-1, -1};
  std::array<struct sigaction, kSignals.size()> previous_{};
  bool installed_ = false;
  std::thread input_;
  std::thread sigThread_;
  bool quit_ = false;
  bool released_ = false;
  std::optional<std::string> failure_;
};

}  // namespace

base::Status RunProgram(Model& model, const ProgramOptions& opts) {
  auto term = Terminal::Open(opts.OutFd);
  if (!term) return term.error();
  // The Runner keeps references to the model and the terminal; declared after term, it is
  // destroyed first.
  Runner r(model, **term);
  return r.Run(opts);
}

}  // namespace hovrel::uikit
