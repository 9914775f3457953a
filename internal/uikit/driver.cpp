/*
 * Carries out a model's commands on the calling thread, in a repeatable order. exec sorts each
 * command into a flag, the inbox, or the task and tick lists; Settle then feeds messages to the
 * model and passes the commands it returns back to exec. The public calls that give the model work
 * end in Settle, so the inbox is empty between them.
 */
#include "internal/uikit/driver.hpp"

#include "internal/uikit/width.hpp"

namespace hovrel::uikit {

void Driver::exec(Cmd c) {
  switch (c.kind) {
    case Cmd::Kind::None:
      return;
    case Cmd::Kind::Quit:
      // Just records the request; Settle goes on delivering what is queued.
      quit_ = true;
      return;
    case Cmd::Kind::Batch:
      for (Cmd& inner : c.cmds) exec(std::move(inner));
      return;
    case Cmd::Kind::Tick:
      ticks_.push_back(std::move(c));
      return;
    case Cmd::Kind::Task:
      tasks_.push_back(std::move(c));
      return;
    case Cmd::Kind::Send:
      // Queued rather than handled here, so Update is not entered again from within exec.
      inbox_.push_back(std::move(c.msg));
      return;
    case Cmd::Kind::Release:
      released_ = true;
      return;
  }
}

void Driver::Start() {
  exec(model_.Init());
  Settle();
}

void Driver::Send(const Msg& msg) {
  exec(model_.Update(msg));
  Settle();
}

void Driver::Run(Cmd c) {
  exec(std::move(c));
  Settle();
}

namespace {

KeyMsg keyNamed(const std::string& name) {
  // Text is set for a name one column wide and at most 4 bytes long, the longest UTF-8 character:
  // "a" carries "a", while "up" is two columns wide and carries none.
  return KeyMsg{.Name = name, .Text = name == "space" ? " " : (Width(name) == 1 && name.size() <= 4 ? name : "")};
}

}  // namespace

void Driver::Key(const std::string& name) { Send(keyNamed(name)); }

void Driver::SendTogether(std::vector<Msg> msgs) {
  for (Msg& m : msgs) inbox_.push_back(std::move(m));
  Settle();
}

void Driver::KeysTogether(const std::vector<std::string>& names) {
  std::vector<Msg> keys;
  for (const std::string& n : names) keys.emplace_back(keyNamed(n));
  SendTogether(std::move(keys));
}

void Driver::Type(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    size_t n = 0;
    DecodeRune(text, i, n);
    std::string ch = text.substr(i, n);
    // Advances by the character's byte length, so "é" moves i by 2 and arrives as one key.
    i += n;
    Key(ch == " " ? "space" : ch);
  }
}

// Messages go before tasks, and after one task the loop returns to the inbox, so the model sees
// its result before the next task runs. Tasks that are not ready stay listed for a later call.
void Driver::Settle() {
  for (;;) {
    if (!inbox_.empty()) {
      Msg m = std::move(inbox_.front());
      inbox_.pop_front();
      exec(model_.Update(m));
      continue;
    }
    bool ran = false;
    for (size_t i = 0; i < tasks_.size(); ++i) {
      // A task without a ready function counts as ready.
      if (tasks_[i].ready && !tasks_[i].ready()) continue;
      Cmd t = std::move(tasks_[i]);
      tasks_.erase(tasks_.begin() + i);
      inbox_.push_back(t.fn());
      ran = true;
      break;
    }
    if (!ran) return;
  }
}

void Driver::FireTicks() {
  std::vector<Cmd> due;
  // Swapping the list out first means that a tick armed while these are handled waits for the next
  // call.
  due.swap(ticks_);
  for (Cmd& t : due) inbox_.push_back(t.fn());
  Settle();
}

}  // namespace hovrel::uikit
