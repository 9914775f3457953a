/*
 * Renders text in a fixed order: break it into lines, find the widest, add blank rows for top and
 * bottom padding, style each padded row, then frame the rows if a border is set. Widths are
 * measured in columns, not bytes, because text may hold multi-byte characters and escapes. Row
 * padding and border edges share one inner width, which keeps the box straight.
 */
#include "internal/uikit/style.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "internal/uikit/width.hpp"

namespace hovrel::uikit {

// Expects 0 to 15: colour 1 gives 31, colour 9 gives 91.
int ForegroundCode(int colour) { return colour < 8 ? 30 + colour : 90 + (colour - 8); }

std::string Style::sgr() const {
  std::string params;
  if (bold_) params = "1";
  if (fg_) params += fmt::format("{}{}", params.empty() ? "" : ";", ForegroundCode(*fg_));
  return params.empty() ? std::string() : fmt::format("\x1b[{}m", params);
}

std::string Style::Render(std::string_view text) const {
  std::vector<std::string> lines;
  if (width_ > 0) {
    // The fixed width includes the side padding but not the border: width 10 with 1 column of
    // padding on each side leaves 8 for text, and a border makes the box 12 wide.
    int inner = std::max(1, width_ - padLeft_ - padRight_);
    lines = Wrap(text, inner);
  } else {
    lines = SplitLines(text);
  }
  int inner = 0;
  for (const std::string& l : lines) inner = std::max(inner, uikit::Width(l));
  if (width_ > 0) inner = std::max(inner, width_ - padLeft_ - padRight_);
  // With no width, border or padding set, lines keep their own lengths and get no trailing spaces.
  bool pad = width_ > 0 || border_ || padLeft_ || padRight_ || padTop_ || padBottom_;
  std::vector<std::string> body;
  for (int i = 0; i < padTop_; ++i) lines.insert(lines.begin(), std::string());
  for (int i = 0; i < padBottom_; ++i) lines.emplace_back();

  const std::string on = sgr();
  for (const std::string& l : lines) {
    std::string cell = l;
    // inner is at least the width of every line, so the count is not negative: inner 5, a line of
    // 3 and padRight_ 1 give 3 spaces.
    if (pad) cell = std::string(padLeft_, ' ') + cell + std::string(inner - uikit::Width(l) + padRight_, ' ');
    body.push_back(on.empty() || cell.empty() ? cell : on + cell + "\x1b[0m");
  }
  if (!border_) {
    std::string out;
    for (size_t i = 0; i < body.size(); ++i) {
      if (i) out += '\n';
      out += body[i];
    }
    return out;
  }
  std::string bOn = borderFg_ ? fmt::format("\x1b[{}m", ForegroundCode(*borderFg_)) : std::string();
  std::string bOff = borderFg_ ? "\x1b[0m" : "";
  auto edge = [&](std::string_view l, std::string_view r) {
    std::string s;
    for (int i = 0; i < inner + padLeft_ + padRight_; ++i) s += "─";
    return bOn + std::string(l) + s + std::string(r) + bOff;
  };
  std::string out = edge("╭", "╮");
  for (const std::string& b : body) out += "\n" + bOn + "│" + bOff + b + bOn + "│" + bOff;
  out += "\n" + edge("╰", "╯");
  return out;
}

}  // namespace hovrel::uikit
