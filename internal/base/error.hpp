#pragma once
// Errors as values: a message, a kept cause, and an identity (an errno value or
// a sentinel) that callers can test anywhere down the chain without parsing
// text. `Errorf("core: acquiring lock: {}", err)` is the counterpart of
// wrapping with "%w": the first Error argument becomes the cause.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace hovrel::base {

// A sentinel is compared by address; its text is the error's message when it
// is raised on its own.
struct Sentinel {
  std::string_view text;
};

inline constexpr Sentinel kCancelled{"context canceled"};
inline constexpr Sentinel kDeadlineExceeded{"context deadline exceeded"};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  static Error FromSentinel(const Sentinel& s);
  // A sentinel with a message of its own ("state: another ... in progress").
  static Error FromSentinel(const Sentinel& s, std::string message);
  // The text of an OS failure on a path, as "op path: reason"
  // ("open /etc/x: no such file or directory").
  static Error FromErrno(int err, std::string_view op, std::string_view path);
  // A bare OS failure ("no such file or directory").
  static Error FromErrno(int err);

  const std::string& Message() const { return message_; }
  const Error* Cause() const { return cause_.get(); }
  int Errno() const { return errno_; }
  const Sentinel* SentinelId() const { return sentinel_; }

  // Identity tests walk the whole cause chain.
  bool Is(const Sentinel& s) const;
  bool HasErrno(int err) const;
  bool IsNotFound() const;  // ENOENT somewhere down the chain
  bool IsCancelled() const;  // cancelled or deadline exceeded
  // The innermost error; itself when there is no cause.
  const Error& Root() const;

  // Builds a new error whose cause is this one.
  Error Wrap(std::string message) const;
  // The same, the new error carrying s as its identity: for marking an
  // error found below with a sentinel only the layer above can tell.
  Error Wrap(const Sentinel& s, std::string message) const;
  // The same chain with every message passed through edit; identities
  // (errno, sentinel) stay. For scrubbing secrets out of a whole chain.
  Error MapMessages(const std::function<std::string(const std::string&)>& edit) const;

 private:
  friend struct ErrorAccess;
  std::string message_;
  std::shared_ptr<const Error> cause_;
  int errno_ = 0;
  const Sentinel* sentinel_ = nullptr;
};

// std::expected in libstdc++ 12 is not [[nodiscard]]; a dropped Status must
// not compile silently, so results are this thin subclass. An Error converts
// to a failed result, so a failure found by a callee returns in one line:
// `if (!st) return st.error();`.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
  Result(Error e) : Base(std::unexpect, std::move(e)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline Status Ok() { return {}; }

struct ErrorAccess {
  static void SetCause(Error& e, const Error& cause) {
    e.cause_ = std::make_shared<const Error>(cause);
  }
};

namespace detail {
template <class T>
inline constexpr bool kIsError = std::is_same_v<std::remove_cvref_t<T>, Error>;

template <class T>
void pickCause(Error& out, bool& found, const T& arg) {
  if constexpr (kIsError<T>) {
    if (!found) {
      ErrorAccess::SetCause(out, arg);
      found = true;
    }
  }
}
}  // namespace detail

// Formats a message; the first Error among the arguments is kept as the cause.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  Error e(fmt::format(f, std::forward<Args>(args)...));
  [[maybe_unused]] bool found = false;
  (detail::pickCause(e, found, args), ...);
  return e;
}

// Shorthand for `return Fail(Errorf(...))`.
template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return Fail(Errorf(f, std::forward<Args>(args)...));
}

}  // namespace hovrel::base

template <>
struct fmt::formatter<hovrel::base::Error> : fmt::formatter<std::string_view> {
  auto format(const hovrel::base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
