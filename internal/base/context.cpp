/*
 * Builds a tree of contexts in which each derived state holds its parent and listens to the
 * parent's stop source. A context ends through State::end, called by its cancel function, its
 * timer thread or the parent's callback; the first reason stays. Stop callbacks run on the thread
 * that ends the context, so descendants have ended too when a first cancel returns.
 */
#include "internal/base/context.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace hovrel::base {

enum class EndReason : int { None = 0, Cancelled = 1, Deadline = 2 };

struct Context::State {
  std::stop_source source;
  std::atomic<int> reason{0};
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;
  // Propagates the parent's end into this context.
  std::optional<std::stop_callback<std::function<void()>>> onParentStop;
  // Declared last so it is stopped and joined before anything it touches goes.
  std::jthread timer;

  // The reason is stored before the stop is requested, so whoever sees the context as done also
  // finds a reason. The exchange succeeds only from 0: a cancel after the deadline leaves Deadline
  // in place.
  void end(EndReason r) {
    int expected = 0;
    reason.compare_exchange_strong(expected, static_cast<int>(r));
    source.request_stop();
  }
};

struct ContextFactory {
  static Context make(std::shared_ptr<Context::State> s) { return Context(std::move(s)); }
  static const std::shared_ptr<Context::State>& state(const Context& c) { return c.state_; }
};

namespace {

// One state shared by all background contexts; nothing here calls end() on it.
std::shared_ptr<Context::State> background() {
  static const auto s = std::make_shared<Context::State>();
  return s;
}

std::pair<Context, CancelFunc> derive(const Context& parent,
                                      std::optional<Clock::time_point> deadline) {
  const auto& p = ContextFactory::state(parent);
  auto s = std::make_shared<Context::State>();
  s->parent = p;
  s->deadline = p->deadline;
  if (deadline && (!s->deadline || *deadline < *s->deadline)) s->deadline = deadline;

  Context::State* raw = s.get();
  // If the parent has already ended, the callback runs right here, before emplace returns. The raw
  // pointers hold because this member is destroyed before `parent` and while its State still
  // exists.
  s->onParentStop.emplace(p->source.get_token(), std::function<void()>([raw, pp = p.get()] {
                            raw->end(static_cast<EndReason>(pp->reason.load()));
                          }));
  // Only a context given its own deadline gets a thread. An inherited deadline arrives through the
  // parent, and a context that has already ended needs no timer.
  if (deadline && !s->source.stop_requested()) {
    auto when = *deadline;
    s->timer = std::jthread([raw, when](std::stop_token own) {
      std::mutex m;
      std::condition_variable_any cv;
      std::stop_token ctxToken = raw->source.get_token();
      // Wake on our own shutdown or on the context ending for another reason.
      std::stop_callback wake(ctxToken, [&] {
        std::lock_guard g(m);
        cv.notify_all();
      });
      // Locked only after `wake` is registered: on a context that has already ended, `wake` runs
      // at once on this thread and takes m itself.
      std::unique_lock lock(m);
      if (!cv.wait_until(lock, own, when, [&] { return ctxToken.stop_requested(); })) {
        // end() runs the stop callbacks on this thread, `wake` among them,
        // and that one takes m.
        lock.unlock();
        // The wait also returns false when the timer is being shut down, which must not count as a
        // deadline.
        if (!own.stop_requested()) raw->end(EndReason::Deadline);
      }
    });
  }
  // Weak, so a stored cancel function does not keep the context and its timer alive.
  std::weak_ptr<Context::State> weak = s;
  CancelFunc cancel = [weak] {
    if (auto st = weak.lock()) st->end(EndReason::Cancelled);
  };
  return {ContextFactory::make(std::move(s)), std::move(cancel)};
}

}  // namespace

Context Context::Background() { return ContextFactory::make(background()); }

std::stop_token Context::Token() const { return state_->source.get_token(); }

bool Context::Done() const { return state_->source.stop_requested(); }

std::optional<Error> Context::Err() const {
  if (!Done()) return std::nullopt;
  if (static_cast<EndReason>(state_->reason.load()) == EndReason::Deadline) {
    return Error::FromSentinel(kDeadlineExceeded);
  }
  return Error::FromSentinel(kCancelled);
}

Status Context::Check() const {
  if (auto e = Err()) return Fail(*e);
  return Ok();
}

std::optional<Clock::time_point> Context::Deadline() const { return state_->deadline; }

std::optional<Clock::duration> Context::Remaining() const {
  if (!state_->deadline) return std::nullopt;
  auto left = *state_->deadline - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return derive(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return derive(parent, Clock::now() + timeout);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  return derive(parent, deadline);
}

Status SleepFor(const Context& ctx, Clock::duration d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate is constantly false, so a spurious wakeup goes back to waiting; only the time or
  // the token ends it.
  cv.wait_for(lock, ctx.Token(), d, [] { return false; });
  return ctx.Check();
}

}  // namespace hovrel::base
