#pragma once
// The dot spinner: eight braille frames, 100 ms apart. A tick carries the
// spinner's id and a tag; a tick whose tag is stale is dropped, so asking for
// a tick while one is on its way never doubles the speed.

#include <chrono>
#include <string>

#include "internal/uikit/msg.hpp"

namespace hovrel::uikit {

struct SpinnerTickMsg {
  int Id = 0;
  int Tag = 0;
};

class Spinner {
 public:
  static constexpr std::chrono::milliseconds kInterval{100};

  Spinner();
  const std::string& Frame() const;
  // The command for the next frame.
  Cmd Tick() const;
  // Whether msg is this spinner's current tick; if so the frame advances.
  bool Advance(const Msg& msg);
  int Id() const { return id_; }

 private:
  int id_;
  int tag_ = 0;
  size_t frame_ = 0;
};

}  // namespace hovrel::uikit
