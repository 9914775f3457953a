#pragma once
// Cancellation: a copyable handle over a std::stop_source, with an optional
// deadline and the reason it ended (cancelled or deadline exceeded). Children
// end when their parent ends; ending a child leaves the parent alone.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "internal/base/error.hpp"

namespace hovrel::base {

using Clock = std::chrono::steady_clock;

class Context {
 public:
  // A context that never ends.
  static Context Background();

  std::stop_token Token() const;
  bool Done() const;
  // Why the context ended: an error carrying kCancelled or kDeadlineExceeded;
  // an empty optional while it runs.
  std::optional<Error> Err() const;
  // Err() as a Status, for the common early return.
  Status Check() const;
  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline, if there is one (never negative).
  std::optional<Clock::duration> Remaining() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  friend struct ContextFactory;
  std::shared_ptr<State> state_;
};

// Ends the context it was made with, as cancelled. Calling it again, or after
// the deadline, changes nothing.
using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);

// Sleeps for d, waking early when ctx ends: then it returns ctx's error.
Status SleepFor(const Context& ctx, Clock::duration d);

}  // namespace hovrel::base
