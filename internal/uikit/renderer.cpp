/*
 * Turns a view into the bytes that update the screen, using the lines drawn last time as the
 * reference. Frame fits the view to the size set by Resize, compares it row by row with prev_, and
 * keeps the fitted lines for the next call. A changed size drops that memory, so the next frame
 * clears the screen and draws every line.
 */
#include "internal/uikit/renderer.hpp"

#include <fmt/format.h>

#include "internal/uikit/width.hpp"

namespace hovrel::uikit {

void Renderer::Resize(int width, int height) {
  if (width == width_ && height == height_) return;
  width_ = width > 0 ? width : 80;
  height_ = height > 0 ? height : 24;
  Invalidate();
}

std::vector<std::string> Renderer::Fit(std::string_view view) const {
  std::vector<std::string> lines = SplitLines(view);
  if (static_cast<int>(lines.size()) > height_) {
    // With height_ 3, the lines title, a, b, c, d become title, c, d: one from the front and
    // height_ - 1 from the end.
    std::vector<std::string> kept{lines.front()};
    kept.insert(kept.end(), lines.end() - (height_ - 1), lines.end());
    lines = std::move(kept);
  }
  for (std::string& l : lines) {
    if (Width(l) > width_) l = Cut(l, width_);
  }
  return lines;
}

std::string Renderer::Frame(std::string_view view) {
  std::vector<std::string> lines = Fit(view);
  std::string out;
  if (clear_) {
    out += "\x1b[2J";
    clear_ = false;
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i < prev_.size() && prev_[i] == lines[i]) continue;
    // Erase first, then write: erasing after a line that fills the last
    // column would take that column's character with it.
    out += fmt::format("\x1b[{};1H\x1b[2K{}\x1b[0m", i + 1, lines[i]);
  }
  // Rows that the last frame had and this one lacks are blanked, or their old text would stay on
  // screen.
  for (size_t i = lines.size(); i < prev_.size(); ++i) out += fmt::format("\x1b[{};1H\x1b[2K", i + 1);
  prev_ = std::move(lines);
  return out;
}

}  // namespace hovrel::uikit
