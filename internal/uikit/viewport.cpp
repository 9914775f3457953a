/*
 * Keeps a scroll offset into lines that the owner draws on demand. Changes of size or line count
 * pull the offset back into range, and Update moves it by keys through scroll, within the same
 * limit. View then asks for the visible lines and pads them to the full width, so old text is
 * covered.
 */
#include "internal/uikit/viewport.hpp"

#include <algorithm>

#include "internal/uikit/width.hpp"

namespace hovrel::uikit {

void Viewport::SetSize(int width, int height) {
  width_ = width;
  height_ = std::max(0, height);
  y_ = std::min(y_, maxOffset());
}

void Viewport::SetContent(size_t lines, LineFunc line) {
  line_ = std::move(line);
  SetLineCount(lines);
}

// Keeps the position when lines are added; an owner that wants to follow the end calls GotoBottom
// afterwards.
void Viewport::SetLineCount(size_t lines) {
  lines_ = lines;
  y_ = std::min(y_, maxOffset());
}

size_t Viewport::maxOffset() const {
  // 100 lines at height 3 give 97. The comparison comes first because an unsigned subtraction
  // would wrap when the lines fit.
  return lines_ > static_cast<size_t>(height_) ? lines_ - height_ : 0;
}

void Viewport::GotoBottom() { y_ = maxOffset(); }

void Viewport::scroll(long delta) {
  // Signed, so that moving up from 0 gives a negative number to clamp rather than a huge offset.
  long y = static_cast<long>(y_) + delta;
  y_ = static_cast<size_t>(std::clamp(y, 0L, static_cast<long>(maxOffset())));
}

void Viewport::Update(const Msg& msg) {
  const std::string k = KeyName(msg);
  const long page = std::max(1, height_);
  if (k == "up" || k == "k") scroll(-1);
  else if (k == "down" || k == "j") scroll(1);
  else if (k == "pgup" || k == "b") scroll(-page);
  else if (k == "pgdown" || k == "f" || k == "space") scroll(page);
  else if (k == "ctrl+u") scroll(-std::max(1L, page / 2));
  else if (k == "ctrl+d") scroll(std::max(1L, page / 2));
  else if (k == "home" || k == "g") y_ = 0;
  else if (k == "end" || k == "G") GotoBottom();
}

std::string Viewport::View() const {
  std::string out;
  for (int i = 0; i < height_; ++i) {
    if (i) out += '\n';
    size_t idx = y_ + i;
    // Rows past the last line, or without a line function, become blank.
    std::string l = idx < lines_ && line_ ? Cut(line_(idx), width_) : std::string();
    int pad = width_ - uikit::Width(l);
    out += l;
    if (pad > 0) out.append(pad, ' ');
  }
  return out;
}

}  // namespace hovrel::uikit
