/*
 * Cycles through a fixed set of frames driven by timed messages: Tick captures the current id and
 * tag, and Advance accepts a message only if both still match, then raises the tag so that other
 * ticks already requested go stale.
 */
#include "internal/uikit/spinner.hpp"

#include <array>
#include <atomic>

namespace hovrel::uikit {

namespace {

const std::array<std::string, 8> kFrames{"⣾ ", "⣽ ", "⣻ ", "⢿ ", "⡿ ", "⣟ ", "⣯ ", "⣷ "};
// Ids start at 1, so a default SpinnerTickMsg, whose Id is 0, does not match the first spinners.
std::atomic<int> gNextId{1};

}  // namespace

Spinner::Spinner() : id_(gNextId++) {}

const std::string& Spinner::Frame() const { return kFrames[frame_]; }

Cmd Spinner::Tick() const {
  SpinnerTickMsg m{id_, tag_};
  return uikit::Tick(kInterval, [m] { return Msg(m); });
}

bool Spinner::Advance(const Msg& msg) {
  const auto* t = As<SpinnerTickMsg>(msg);
  if (!t || t->Id != id_ || t->Tag != tag_) return false;
  ++tag_;
  frame_ = (frame_ + 1) % kFrames.size();
  return true;
}

}  // namespace hovrel::uikit
