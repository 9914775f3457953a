/*
 * Builds errors and walks their cause chains. Wrap puts a new error in front of a heap copy of the
 * old one, and the identity tests follow Cause from the outermost error inwards until one matches.
 * Causes are const and shared, so copying an error is shallow and changing a chain means
 * rebuilding it.
 */
#include "internal/base/error.hpp"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace hovrel::base {

namespace {
// Go prints OS errors in lower case ("no such file or directory"); glibc
// capitalises the first word.
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  // tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}
}  // namespace

Error Error::FromSentinel(const Sentinel& s) {
  Error e{std::string(s.text)};
  e.sentinel_ = &s;
  return e;
}

Error Error::FromSentinel(const Sentinel& s, std::string message) {
  Error e{std::move(message)};
  e.sentinel_ = &s;
  return e;
}

Error Error::FromErrno(int err, std::string_view op, std::string_view path) {
  Error e{fmt::format("{} {}: {}", op, path, errnoText(err))};
  e.errno_ = err;
  return e;
}

Error Error::FromErrno(int err) {
  Error e{errnoText(err)};
  e.errno_ = err;
  return e;
}

bool Error::Is(const Sentinel& s) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->sentinel_ == &s) return true;
  }
  return false;
}

bool Error::HasErrno(int err) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    // An error without an errno holds 0, so asking for 0 matches such a link.
    if (e->errno_ == err) return true;
  }
  return false;
}

bool Error::IsNotFound() const { return HasErrno(ENOENT); }

bool Error::IsCancelled() const { return Is(kCancelled) || Is(kDeadlineExceeded); }

const Error& Error::Root() const {
  const Error* e = this;
  while (e->Cause() != nullptr) e = e->Cause();
  return *e;
}

Error Error::Wrap(std::string message) const {
  Error e{std::move(message)};
  // Copies this one link; deeper causes stay shared.
  e.cause_ = std::make_shared<const Error>(*this);
  return e;
}

Error Error::Wrap(const Sentinel& s, std::string message) const {
  Error e = Wrap(std::move(message));
  e.sentinel_ = &s;
  return e;
}

Error Error::MapMessages(const std::function<std::string(const std::string&)>& edit) const {
  Error e = *this;
  e.message_ = edit(message_);
  // Recurses to build new causes, leaving other errors that share the old ones untouched.
  if (cause_) e.cause_ = std::make_shared<const Error>(cause_->MapMessages(edit));
  return e;
}

}  // namespace hovrel::base
