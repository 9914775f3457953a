#pragma once
// Styles as values that render straight to SGR: a foreground from the
// 16-colour palette (0-7 as 30-37, 8-15 as 90-97), bold, a fixed width
// (text wrapped to it and padded), inner spacing and a rounded border with a
// colour of its own. Every line is styled on its own, so a cut or a diff of
// one line never leaves a style open.

#include <optional>
#include <string>
#include <string_view>

namespace hovrel::uikit {

class Style {
 public:
  Style& Foreground(int colour) { fg_ = colour; return *this; }
  Style& Bold(bool on = true) { bold_ = on; return *this; }
  Style& Width(int cols) { width_ = cols; return *this; }
  Style& RoundedBorder(std::optional<int> colour = std::nullopt) {
    border_ = true;
    borderFg_ = colour;
    return *this;
  }
  Style& Padding(int top, int right, int bottom, int left) {
    padTop_ = top, padRight_ = right, padBottom_ = bottom, padLeft_ = left;
    return *this;
  }

  std::string Render(std::string_view text) const;

 private:
  std::string sgr() const;

  std::optional<int> fg_;
  bool bold_ = false;
  int width_ = 0;
  bool border_ = false;
  std::optional<int> borderFg_;
  int padTop_ = 0, padRight_ = 0, padBottom_ = 0, padLeft_ = 0;
};

// The SGR parameter of a palette colour as a foreground.
int ForegroundCode(int colour);

}  // namespace hovrel::uikit
