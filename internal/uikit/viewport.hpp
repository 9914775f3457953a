#pragma once
// A window of fixed height over a list of lines that it does not copy: the
// owner hands it the line count and a function drawing line i, and View
// draws only the lines that show. So a log that grows by one line per event
// costs one line of work per event, however long it is.

#include <functional>
#include <string>

#include "internal/uikit/msg.hpp"

namespace hovrel::uikit {

class Viewport {
 public:
  using LineFunc = std::function<std::string(size_t)>;

  Viewport(int width, int height) : width_(width), height_(height) {}

  void SetSize(int width, int height);
  void SetContent(size_t lines, LineFunc line);
  void SetLineCount(size_t lines);
  void GotoBottom();
  // Scrolls by the usual keys: up/k, down/j, pgup/b, pgdown/f/space,
  // ctrl+u/ctrl+d half a page, home/g, end/G.
  void Update(const Msg& msg);
  // Exactly Height lines, each cut to Width, joined by line ends.
  std::string View() const;

  int Width() const { return width_; }
  int Height() const { return height_; }
  size_t YOffset() const { return y_; }

 private:
  size_t maxOffset() const;
  void scroll(long delta);

  int width_;
  int height_;
  size_t lines_ = 0;
  size_t y_ = 0;
  LineFunc line_;
};

}  // namespace hovrel::uikit
