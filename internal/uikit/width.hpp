#pragma once
// Display width of UTF-8 text on a terminal, and cutting and wrapping that
// keeps escape sequences intact. East Asian wide characters take two
// columns, combining marks none; arrows, dashes, braille and box drawing one.

#include <string>
#include <string_view>
#include <vector>

namespace hovrel::uikit {

int RuneWidth(char32_t r);

// Decodes one UTF-8 character at s[i]; sets n to the bytes used (1 for an
// invalid byte, which decodes as U+FFFD).
char32_t DecodeRune(std::string_view s, size_t i, size_t& n);

// Columns s takes; escape sequences take none.
int Width(std::string_view s);

// The longest prefix of s no wider than cols, cut on a character boundary.
// Escape sequences before the cut are kept; a cut line that carried any gets
// a reset, so its style does not bleed into what follows it.
std::string Cut(std::string_view s, int cols);

// Plain text broken into lines no wider than cols: at blanks where it can,
// inside a word only when the word alone is wider.
std::vector<std::string> Wrap(std::string_view s, int cols);

std::vector<std::string> SplitLines(std::string_view s);

// Length of the escape sequence starting at s[i] (s[i] is ESC), at least 1.
size_t EscapeLen(std::string_view s, size_t i);

}  // namespace hovrel::uikit
