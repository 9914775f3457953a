#pragma once
// Messages and commands of the model/update/view loop. A command is data: the
// loop (or the headless driver in tests) decides how to run it, so a model
// never starts a thread and its tests never wait for one. Only a Task runs
// off the loop: a core call or a receive from an operation's queue.

#include <any>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace hovrel::uikit {

using Msg = std::any;

// One key press. Name is the key's name ("enter", "esc", "up", "ctrl+c", "a",
// "é"); a paste carries its text and the empty name, so it fires no binding.
struct KeyMsg {
  std::string Name;
  bool Paste = false;
  std::string Text;  // a paste's text; for a typed character, the character
};

struct WindowSizeMsg {
  int Width = 0;
  int Height = 0;
};

// The first SIGTERM or SIGHUP, or the root context ending: leave as on a quit.
struct QuitRequestMsg {};

struct Cmd {
  enum class Kind { None, Quit, Batch, Tick, Task, Send, Release };
  Kind kind = Kind::None;
  std::vector<Cmd> cmds;                // Batch, in order
  std::chrono::milliseconds after{0};   // Tick
  std::function<Msg()> fn;              // Task, Tick: makes the message
  // Task: true when fn would answer without blocking. The headless driver
  // runs only ready tasks; the real loop ignores it.
  std::function<bool()> ready;
  Msg msg;                              // Send

  explicit operator bool() const { return kind != Kind::None; }
};

inline Cmd None() { return {}; }
inline Cmd Quit() { return Cmd{.kind = Cmd::Kind::Quit}; }
// Drops empty commands; nothing left gives None, one left gives itself.
Cmd Batch(std::vector<Cmd> cmds);
Cmd Tick(std::chrono::milliseconds after, std::function<Msg()> fn);
Cmd Task(std::function<Msg()> fn, std::function<bool()> ready = {});
// Puts msg into the loop's inbox behind what is already there.
Cmd Send(Msg msg);
// Gives the terminal back (screen, modes, keys) while the loop goes on:
// whatever follows may print plain lines to standard output.
inline Cmd Release() { return Cmd{.kind = Cmd::Kind::Release}; }

template <class T>
const T* As(const Msg& m) {
  return std::any_cast<T>(&m);
}

// The key's name, or empty for anything that is not a key or is a paste.
inline std::string KeyName(const Msg& m) {
  const KeyMsg* k = As<KeyMsg>(m);
  return k && !k->Paste ? k->Name : std::string();
}

}  // namespace hovrel::uikit
