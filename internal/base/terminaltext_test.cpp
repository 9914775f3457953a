/*
 * Runs a table of inputs through TerminalText and TerminalLine and compares each with its expected
 * output. The two columns differ only in the row with line breaks, where newline and tab are kept
 * by one and escaped by the other.
 */
#include "internal/base/terminaltext.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace hovrel::base {
namespace {

TEST(TerminalText, EscapesEveryControlAndKeepsTheRest) {
  struct Case {
    std::string name;
    std::string in;
    std::string text;  // TerminalText
    std::string line;  // TerminalLine
  };
  // The C0 row gives its length, 7, because the string starts with a NUL that would otherwise end
  // it. In the raw byte row the literal is split after \x9b, since the 2 that follows would be
  // read as another hex digit.
  const std::vector<Case> cases = {
      {"plain text, backslashes and UTF-8 as they are", "Gitea — a\\b ünïcødé 日本 🙂", "Gitea — a\\b ünïcødé 日本 🙂",
       "Gitea — a\\b ünïcødé 日本 🙂"},
      {"OSC 52 writing the clipboard", "x\x1b]52;c;ZWNobyBoaQ==\x07y", "x\\x1b]52;c;ZWNobyBoaQ==\\ay",
       "x\\x1b]52;c;ZWNobyBoaQ==\\ay"},
      {"a window title and an erased line", "\x1b]0;pwned\x1b\\\x1b[2K\r", "\\x1b]0;pwned\\x1b\\\\x1b[2K\\r",
       "\\x1b]0;pwned\\x1b\\\\x1b[2K\\r"},
      {"line breaks meant as such", "a\n\tb\n", "a\n\tb\n", "a\\n\\tb\\n"},
      {"the other C0 controls and DEL", std::string("\0\x01\b\f\v\x1f\x7f", 7), "\\x00\\x01\\b\\f\\v\\x1f\\x7f",
       "\\x00\\x01\\b\\f\\v\\x1f\\x7f"},
      {"C1 controls as UTF-8: CSI, NEL, OSC, ST", "\u009b2J\u0085\u009d\u009c", "\\u009b2J\\u0085\\u009d\\u009c",
       "\\u009b2J\\u0085\\u009d\\u009c"},
      {"raw 8-bit C1 and other invalid bytes", "\x9b" "2J\xc3\xff\xe2\x82", "\\x9b2J\\xc3\\xff\\xe2\\x82",
       "\\x9b2J\\xc3\\xff\\xe2\\x82"},
      {"U+00A0 is past C1", "\u00a0", "\u00a0", "\u00a0"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, as all rows share the same two checks.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TerminalText(c.in), c.text);
    EXPECT_EQ(TerminalLine(c.in), c.line);
  }
}

}  // namespace
}  // namespace hovrel::base
