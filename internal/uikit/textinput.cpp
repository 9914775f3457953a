/*
 * Edits a line held as one string per decoded code point, so the cursor and the limit count
 * characters, not bytes. Update maps keys to edits, and typed text, pastes and SetValue all go
 * through insert, which filters and limits them. View draws from the same vector and does not
 * change it. The cursor index pos_ stays between 0 and chars_.size(), where the upper end means
 * after the last character.
 */
#include "internal/uikit/textinput.hpp"

#include "internal/uikit/width.hpp"

namespace hovrel::uikit {

std::string TextInput::Value() const {
  std::string v;
  for (const std::string& c : chars_) v += c;
  return v;
}

// Works without focus and leaves the cursor after the inserted text.
void TextInput::SetValue(const std::string& v) {
  chars_.clear();
  pos_ = 0;
  insert(v);
}

void TextInput::insert(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    size_t n = 0;
    char32_t r = DecodeRune(text, i, n);
    std::string ch = text.substr(i, n);
    i += n;
    // Drops C0 and C1 controls and DEL, which could disturb the screen when drawn, and U+FFFD,
    // which DecodeRune returns for malformed bytes.
    if (r < 0x20 || r == 0x7F || (r >= 0x80 && r < 0xA0) || r == 0xFFFD) continue;
    // At the limit the rest of the text is dropped, but what was inserted before it stays.
    if (CharLimit && chars_.size() >= CharLimit) return;
    chars_.insert(chars_.begin() + pos_, ch);
    ++pos_;
  }
}

void TextInput::Update(const Msg& msg) {
  if (!focused_) return;
  const KeyMsg* k = As<KeyMsg>(msg);
  if (!k) return;
  // A paste is handled before key names are looked at, so it can only insert.
  if (k->Paste) {
    insert(k->Text);
    return;
  }
  const std::string& n = k->Name;
  if (n == "backspace" || n == "ctrl+h") {
    if (pos_ > 0) chars_.erase(chars_.begin() + --pos_);
  } else if (n == "delete" || n == "ctrl+d") {
    if (pos_ < chars_.size()) chars_.erase(chars_.begin() + pos_);
  } else if (n == "left" || n == "ctrl+b") {
    if (pos_ > 0) --pos_;
  } else if (n == "right" || n == "ctrl+f") {
    if (pos_ < chars_.size()) ++pos_;
  } else if (n == "home" || n == "ctrl+a") {
    pos_ = 0;
  } else if (n == "end" || n == "ctrl+e") {
    pos_ = chars_.size();
  } else if (n == "ctrl+u") {
    chars_.erase(chars_.begin(), chars_.begin() + pos_);
    pos_ = 0;
  } else if (n == "ctrl+k") {
    chars_.resize(pos_);
  } else if (!k->Text.empty()) {
    insert(k->Text);
  }
}

std::string TextInput::View() const {
  const bool pw = EchoMode == Echo::Password;
  auto shown = [&](size_t i) { return pw ? Mask : chars_[i]; };
  if (chars_.empty()) {
    std::string ph = Placeholder;
    if (focused_) {
      // The cursor sits on the placeholder's first character.
      if (ph.empty()) return Prompt + "\x1b[7m \x1b[0m";
      size_t n = 0;
      DecodeRune(ph, 0, n);
      return Prompt + "\x1b[7m" + ph.substr(0, n) + "\x1b[0m\x1b[90m" + ph.substr(n) + "\x1b[0m";
    }
    return ph.empty() ? Prompt : Prompt + "\x1b[90m" + ph + "\x1b[0m";
  }
  // A window around the cursor when the text is wider than the field.
  size_t first = 0;
  if (Width > 0) {
    int cols = 1;  // the cursor cell at the end
    // Walks back from the cursor while characters fit. With Width 5 and the cursor after ten
    // narrow characters, first becomes 6: four characters and the cursor cell.
    first = pos_;
    while (first > 0) {
      int cw = uikit::Width(shown(first - 1));
      if (cols + cw > Width) break;
      cols += cw;
      --first;
    }
  }
  std::string out = Prompt;
  int cols = 0;
  // Runs one step past the last character, so a focused cursor at the end has a blank to sit on.
  for (size_t i = first; i <= chars_.size(); ++i) {
    std::string c = i < chars_.size() ? shown(i) : " ";
    int cw = uikit::Width(c);
    // Only characters after the cursor are dropped for lack of room; the cursor itself is drawn in
    // any case.
    if (Width > 0 && cols + cw > Width && i > pos_) break;
    cols += cw;
    if (i == pos_ && focused_) out += "\x1b[7m" + c + "\x1b[0m";
    else if (i < chars_.size()) out += c;
  }
  return out;
}

}  // namespace hovrel::uikit
