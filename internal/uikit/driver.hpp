#pragma once
// Runs a model without a terminal or threads, for tests and benchmarks:
// tasks run inline on Settle when ready, ticks wait until the test fires
// them, Release only sets a flag. What the model would show is View().

#include <deque>
#include <string>
#include <vector>

#include "internal/uikit/msg.hpp"
#include "internal/uikit/program.hpp"

namespace hovrel::uikit {

class Driver {
 public:
  explicit Driver(Model& m) : model_(m) {}

  // Init, then settle.
  void Start();
  // One message through Update, then settle.
  void Send(const Msg& msg);
  void Key(const std::string& name);
  // Messages that arrive together, as one read of the terminal may bring
  // several keys: all are queued before the first is handled; then settle.
  void SendTogether(std::vector<Msg> msgs);
  void KeysTogether(const std::vector<std::string>& names);
  // A command the test took from Update itself, run now; then settle.
  void Run(Cmd c);
  // Each character of text as its own key (blank as "space").
  void Type(const std::string& text);
  // Runs queued messages and ready tasks until neither is left.
  void Settle();
  // Delivers every tick waiting, once; then settles.
  void FireTicks();

  bool Quit() const { return quit_; }
  bool Released() const { return released_; }
  size_t PendingTasks() const { return tasks_.size(); }
  size_t PendingTicks() const { return ticks_.size(); }
  std::string View() const { return model_.View(); }

 private:
  void exec(Cmd c);

  Model& model_;
  std::deque<Msg> inbox_;
  std::vector<Cmd> tasks_;
  std::vector<Cmd> ticks_;
  bool quit_ = false;
  bool released_ = false;
};

}  // namespace hovrel::uikit
