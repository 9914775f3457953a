#pragma once
// A one-line text field: UTF-8 aware editing, a character limit, a
// placeholder, and a password echo that draws one mask sign per character
// and never the value.

#include <string>
#include <vector>

#include "internal/uikit/msg.hpp"

namespace hovrel::uikit {

class TextInput {
 public:
  enum class Echo { Normal, Password };

  std::string Prompt = "> ";
  std::string Placeholder;
  int Width = 0;        // columns of text shown; 0: no limit
  size_t CharLimit = 0;  // characters; 0: no limit
  Echo EchoMode = Echo::Normal;
  std::string Mask = "•";  // drawn once per character under Password

  void Focus() { focused_ = true; }
  void Blur() { focused_ = false; }
  bool Focused() const { return focused_; }

  std::string Value() const;
  void SetValue(const std::string& v);
  size_t Cursor() const { return pos_; }

  // Edits on a key while focused: characters and pastes insert (control
  // characters dropped), backspace, delete, left, right, home, end, ctrl+a,
  // ctrl+e, ctrl+u, ctrl+k.
  void Update(const Msg& msg);
  std::string View() const;

 private:
  void insert(const std::string& text);

  std::vector<std::string> chars_;
  size_t pos_ = 0;
  bool focused_ = false;
};

}  // namespace hovrel::uikit
