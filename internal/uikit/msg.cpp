/*
 * Builds the command values that the loop later carries out; nothing runs here, the functions are
 * only stored.
 */
#include "internal/uikit/msg.hpp"

namespace hovrel::uikit {

Cmd Batch(std::vector<Cmd> cmds) {
  std::vector<Cmd> kept;
  for (Cmd& c : cmds) {
    if (c.kind == Cmd::Kind::Batch) {
      // Inner commands are taken over unchecked and one level deep, which is enough for a batch
      // made here: it is already flat and holds no empty command.
      for (Cmd& inner : c.cmds) kept.push_back(std::move(inner));
    } else if (c) {
      kept.push_back(std::move(c));
    }
  }
  if (kept.empty()) return None();
  if (kept.size() == 1) return std::move(kept.front());
  return Cmd{.kind = Cmd::Kind::Batch, .cmds = std::move(kept)};
}

Cmd Tick(std::chrono::milliseconds after, std::function<Msg()> fn) {
  return Cmd{.kind = Cmd::Kind::Tick, .after = after, .fn = std::move(fn)};
}

Cmd Task(std::function<Msg()> fn, std::function<bool()> ready) {
  return Cmd{.kind = Cmd::Kind::Task, .fn = std::move(fn), .ready = std::move(ready)};
}

Cmd Send(Msg msg) { return Cmd{.kind = Cmd::Kind::Send, .msg = std::move(msg)}; }

}  // namespace hovrel::uikit
