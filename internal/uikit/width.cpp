/*
 * Measures, cuts and wraps UTF-8 text in terminal columns, treating escape sequences as zero wide.
 * Width and Cut walk the string the same way: EscapeLen skips a sequence, otherwise DecodeRune
 * reads a character and RuneWidth looks it up in two range tables. Wrap builds on these and on
 * SplitLines. Both step functions report at least one byte, so the walks end even on malformed
 * input.
 */
#include "internal/uikit/width.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace hovrel::uikit {

namespace {

using Range = std::pair<char32_t, char32_t>;

// Both tables must stay sorted with no overlaps, because the lookup is a binary search.
constexpr std::array kZero{
    Range{0x0300, 0x036F}, Range{0x0483, 0x0489}, Range{0x0591, 0x05BD}, Range{0x0610, 0x061A},
    Range{0x064B, 0x065F}, Range{0x0E31, 0x0E31}, Range{0x0E34, 0x0E3A}, Range{0x0E47, 0x0E4E},
    Range{0x1AB0, 0x1AFF}, Range{0x1DC0, 0x1DFF}, Range{0x200B, 0x200F}, Range{0x202A, 0x202E},
    Range{0x2060, 0x2064}, Range{0x20D0, 0x20FF}, Range{0x302A, 0x302D}, Range{0x3099, 0x309A},
    Range{0xFE00, 0xFE0F}, Range{0xFE20, 0xFE2F}, Range{0xFEFF, 0xFEFF}, Range{0xE0100, 0xE01EF},
};

constexpr std::array kWide{
    Range{0x1100, 0x115F},   Range{0x231A, 0x231B},   Range{0x2329, 0x232A},   Range{0x23E9, 0x23EC},
    Range{0x2E80, 0x303E},   Range{0x3041, 0x33FF},   Range{0x3400, 0x4DBF},   Range{0x4E00, 0x9FFF},
    Range{0xA000, 0xA4CF},   Range{0xA960, 0xA97F},   Range{0xAC00, 0xD7A3},   Range{0xF900, 0xFAFF},
    Range{0xFE10, 0xFE19},   Range{0xFE30, 0xFE6F},   Range{0xFF00, 0xFF60},   Range{0xFFE0, 0xFFE6},
    Range{0x1F300, 0x1F64F}, Range{0x1F900, 0x1F9FF}, Range{0x20000, 0x2FFFD}, Range{0x30000, 0x3FFFD},
};

// Finds the first range that starts after r; only the one before it can hold r. For 0x0E33 that is
// 0x0E31 to 0x0E31, which ends too early, so the answer is false.
template <size_t N>
bool in(const std::array<Range, N>& table, char32_t r) {
  auto it = std::upper_bound(table.begin(), table.end(), r,
                             [](char32_t v, const Range& x) { return v < x.first; });
  return it != table.begin() && r <= std::prev(it)->second;
}

}  // namespace

int RuneWidth(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return 0;
  // Checked before the wide table, since 0x302A and 0x3099 lie in both and must count as 0.
  if (in(kZero, r)) return 0;
  if (in(kWide, r)) return 2;
  return 1;
}

// Needs i < s.size(). On a bad or truncated sequence it returns U+FFFD with n left at 1, so
// decoding resumes at the next byte.
char32_t DecodeRune(std::string_view s, size_t i, size_t& n) {
  auto b = static_cast<unsigned char>(s[i]);
  n = 1;
  if (b < 0x80) return b;
  int len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0xFFFD;
  // The mask keeps the lead byte's payload bits. For 中, bytes E4 B8 AD, len is 3 and the mask
  // 0x0F: 4, then 0x138, then 0x4E2D.
  char32_t r = b & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0xFFFD;
    r = (r << 6) | (c & 0x3F);
  }
  n = len;
  return r;
}

// Needs s[i] to be the escape byte. A sequence that is cut off counts up to the end of the string.
size_t EscapeLen(std::string_view s, size_t i) {
  if (i + 1 >= s.size()) return 1;
  char k = s[i + 1];
  if (k == '[') {  // CSI: parameters, then one final byte
    size_t j = i + 2;
    while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7E)) ++j;
    // For "\x1b[0m" at 0, j stops on the m at 3 and the length is 4. The min covers a sequence
    // without a final byte.
    return std::min(j + 1, s.size()) - i;
  }
  if (k == ']') {  // OSC: up to BEL or ST
    size_t j = i + 2;
    while (j < s.size() && s[j] != '\a' && !(s[j] == '\x1b' && j + 1 < s.size() && s[j + 1] == '\\')) ++j;
    if (j >= s.size()) return s.size() - i;
    // BEL is one byte and ST is two, and the terminator belongs to the sequence.
    return (s[j] == '\a' ? j + 1 : j + 2) - i;
  }
  return 2;
}

int Width(std::string_view s) {
  int w = 0;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\x1b') {
      i += EscapeLen(s, i);
      continue;
    }
    size_t n = 0;
    w += RuneWidth(DecodeRune(s, i, n));
    i += n;
  }
  return w;
}

std::string Cut(std::string_view s, int cols) {
  std::string out;
  int w = 0;
  bool styled = false;
  size_t i = 0;
  for (; i < s.size();) {
    if (s[i] == '\x1b') {
      size_t n = EscapeLen(s, i);
      out.append(s.substr(i, n));
      styled = true;
      i += n;
      continue;
    }
    size_t n = 0;
    int rw = RuneWidth(DecodeRune(s, i, n));
    // Stops before a character that would cross the edge: 中文 cut to 3 gives 中, 2 columns wide.
    // Zero-width marks still fit in a full line, so they stay with their base character.
    if (w + rw > cols) break;
    w += rw;
    out.append(s.substr(i, n));
    i += n;
  }
  // The dropped tail may have held the closing reset, so one is added. Text that fits whole comes
  // back unchanged.
  if (i < s.size() && styled) out += "\x1b[0m";
  return out;
}

// Breaks at spaces, paragraph by paragraph. Two spaces in a row make an empty word, so spacing
// inside a line is kept, while a space at the end of a paragraph is lost.
std::vector<std::string> Wrap(std::string_view s, int cols) {
  std::vector<std::string> out;
  if (cols <= 0) cols = 1;
  for (const std::string& para : SplitLines(s)) {
    std::string line;
    int lineW = 0;
    size_t i = 0;
    // Tells whether a word has been placed, which an empty line cannot show, since a word may be
    // empty.
    bool any = false;
    while (i < para.size()) {
      size_t j = para.find(' ', i);
      if (j == std::string::npos) j = para.size();
      std::string_view word(para.data() + i, j - i);
      int ww = Width(word);
      if (any && lineW + 1 + ww <= cols) {
        line += ' ';
        line += word;
        lineW += 1 + ww;
      } else {
        if (any) out.push_back(std::move(line));
        // The string may have been moved from, so it is cleared before being used again.
        line.clear();
        lineW = 0;
        // A word wider than a line is broken where the width runs out.
        std::string_view rest = word;
        while (Width(rest) > cols) {
          std::string head = Cut(rest, cols);
          if (head.empty()) head = std::string(rest.substr(0, 1));
          out.push_back(head);
          rest.remove_prefix(head.size());
        }
        // The remainder stays open for the next word: abcdefg at 3 columns gives abc and def, and
        // g starts the current line.
        line = std::string(rest);
        lineW = Width(rest);
      }
      any = true;
      i = j + 1;
    }
    // Also runs for an empty paragraph, which keeps blank lines.
    out.push_back(std::move(line));
  }
  return out;
}

// Returns at least one line: an empty string gives one empty line, and a final line feed gives an
// extra empty one.
std::vector<std::string> SplitLines(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

}  // namespace hovrel::uikit
