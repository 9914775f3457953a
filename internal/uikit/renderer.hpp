#pragma once
// Draws frames by lines: only a line that differs from the one on the screen
// is written again. A frame taller than the terminal keeps its first line
// (the title) and its last lines; a line wider than the terminal is cut on a
// character boundary, so nothing wraps and the row count stays true.

#include <string>
#include <string_view>
#include <vector>

namespace hovrel::uikit {

class Renderer {
 public:
  void Resize(int width, int height);
  // The bytes that turn the screen from the last frame into this one.
  std::string Frame(std::string_view view);
  // Forget what is on screen: the next frame is drawn whole.
  void Invalidate() { prev_.clear(); clear_ = true; }

  // The lines of view as they would be drawn.
  std::vector<std::string> Fit(std::string_view view) const;

 private:
  int width_ = 80;
  int height_ = 24;
  bool clear_ = true;
  std::vector<std::string> prev_;
};

}  // namespace hovrel::uikit
