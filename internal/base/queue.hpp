#pragma once
// A bounded, closable queue between an operation's worker and its consumer,
// in the manner of a buffered Go channel. The worker blocks while the queue is
// full, so a slow consumer slows the worker down instead of growing memory;
// and once every Receiver is gone the queue is abandoned, so a worker never
// hangs on a consumer that has left.
//
// Sender and Receiver are both copyable; copies share the queue. Close() on
// any Sender closes the queue for all of them, and the queue also closes when
// the last Sender goes. A moved-from handle is empty: Send returns false and
// Recv returns nothing.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace hovrel::base {

template <class T>
class Sender;
template <class T>
class Receiver;

// The calls blocked on a queue right now: Sends waiting for room, Recvs
// waiting for a value. For a test that must know a call is blocked before it
// acts, instead of sleeping and hoping.
struct Waiters {
  std::size_t Senders = 0;
  std::size_t Receivers = 0;
  friend bool operator==(const Waiters&, const Waiters&) = default;
};

namespace detail {

template <class T>
struct QueueState {
  explicit QueueState(std::size_t cap) : capacity(cap) {}

  std::mutex mu;
  std::condition_variable_any notEmpty;
  std::condition_variable notFull;
  std::deque<T> items;
  const std::size_t capacity;
  bool closed = false;
  std::size_t senders = 0;
  std::size_t receivers = 0;
  Waiters waiting;

  Waiters Waiting() {
    std::lock_guard lock(mu);
    return waiting;
  }

  void close() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    notEmpty.notify_all();
    notFull.notify_all();
  }

  std::optional<T> popLocked() {
    std::optional<T> v(std::move(items.front()));
    items.pop_front();
    notFull.notify_one();
    return v;
  }
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : s_(o.s_) { attach(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { detach(); }

  // Blocks while the queue is full. False, with v dropped, when the queue is
  // closed or no Receiver is left.
  bool Send(T v) {
    if (!s_) return false;
    std::unique_lock lock(s_->mu);
    ++s_->waiting.Senders;
    s_->notFull.wait(lock, [&] {
      return s_->closed || s_->receivers == 0 || s_->items.size() < s_->capacity;
    });
    --s_->waiting.Senders;
    if (s_->closed || s_->receivers == 0) return false;
    s_->items.push_back(std::move(v));
    lock.unlock();
    s_->notEmpty.notify_one();
    return true;
  }

  // Receivers still get what was sent before; further Sends fail. Idempotent.
  void Close() {
    if (s_) s_->close();
  }

  Waiters Waiting() const { return s_ ? s_->Waiting() : Waiters{}; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> MakeQueue(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) { attach(); }

  void attach() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    ++s_->senders;
  }
  void detach() {
    if (!s_) return;
    bool last = false;
    {
      std::lock_guard lock(s_->mu);
      last = --s_->senders == 0;
    }
    if (last) s_->close();
    s_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver& o) : s_(o.s_) { attach(); }
  Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
  Receiver& operator=(Receiver o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Receiver() { detach(); }

  // Blocks until a value arrives; nothing once the queue is closed and drained.
  std::optional<T> Recv() {
    if (!s_) return std::nullopt;
    std::unique_lock lock(s_->mu);
    ++s_->waiting.Receivers;
    s_->notEmpty.wait(lock, [&] { return !s_->items.empty() || s_->closed; });
    --s_->waiting.Receivers;
    if (s_->items.empty()) return std::nullopt;
    return s_->popLocked();
  }

  // As Recv, but also gives up, leaving queued values in place, as soon as a
  // stop is requested: a consumer told to stop must not keep draining a
  // worker that keeps producing.
  std::optional<T> Recv(std::stop_token stop) {
    if (!s_) return std::nullopt;
    std::unique_lock lock(s_->mu);
    ++s_->waiting.Receivers;
    s_->notEmpty.wait(lock, stop, [&] { return !s_->items.empty() || s_->closed; });
    --s_->waiting.Receivers;
    if (stop.stop_requested() || s_->items.empty()) return std::nullopt;
    return s_->popLocked();
  }

  std::optional<T> TryRecv() {
    if (!s_) return std::nullopt;
    std::lock_guard lock(s_->mu);
    if (s_->items.empty()) return std::nullopt;
    return s_->popLocked();
  }

  // Nothing on time-out or once the queue is closed and drained.
  template <class Rep, class Period>
  std::optional<T> RecvFor(std::chrono::duration<Rep, Period> timeout) {
    if (!s_) return std::nullopt;
    std::unique_lock lock(s_->mu);
    ++s_->waiting.Receivers;
    s_->notEmpty.wait_for(lock, timeout, [&] { return !s_->items.empty() || s_->closed; });
    --s_->waiting.Receivers;
    if (s_->items.empty()) return std::nullopt;
    return s_->popLocked();
  }

  // Closed and drained: Recv would return nothing.
  bool Closed() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mu);
    return s_->closed && s_->items.empty();
  }

  std::size_t Capacity() const { return s_ ? s_->capacity : 0; }

  Waiters Waiting() const { return s_ ? s_->Waiting() : Waiters{}; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> MakeQueue(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) { attach(); }

  void attach() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    ++s_->receivers;
  }
  void detach() {
    if (!s_) return;
    bool last = false;
    // Nobody will read what is queued: free it now rather than when the
    // worker's Sender goes, and outside the lock in case a value's destructor
    // is slow.
    std::deque<T> dropped;
    {
      std::lock_guard lock(s_->mu);
      last = --s_->receivers == 0;
      if (last) dropped.swap(s_->items);
    }
    if (last) s_->notFull.notify_all();
    s_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> s_;
};

// A capacity of 0 is taken as 1: there is no rendezvous hand-off as with an
// unbuffered Go channel.
template <class T>
std::pair<Sender<T>, Receiver<T>> MakeQueue(std::size_t capacity) {
  auto s = std::make_shared<detail::QueueState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace hovrel::base
