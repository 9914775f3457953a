#pragma once
// Text that another account wrote (app.ini, units, the runner's files) or
// that its programs printed, on its way to root's terminal. A terminal
// obeys control characters wherever they come from: ESC and BEL sequences
// retitle the window, erase lines, move the cursor over what was printed,
// or (OSC 52) write the clipboard. Such text is shown with every control
// character escaped visibly; the rest, backslashes included, is left alone,
// so that text without controls reads exactly as it was written.

#include <string>
#include <string_view>

namespace hovrel::base {

// C0 controls (but newline and tab), DEL and C1 controls (U+0080-U+009F)
// escaped: "\a", "\b", "\f", "\r", "\v" by name, others as "\xNN" and
// "\u00NN"; a byte that is not part of valid UTF-8 as "\xNN", since a
// terminal not set to UTF-8 takes 0x80-0x9F for C1. For text whose line
// breaks are meant as line breaks: log lines, diffs, messages.
std::string TerminalText(std::string_view s);

// The same for text shown on one line (a value, a field, a version):
// newline and tab are escaped too, as "\n" and "\t".
std::string TerminalLine(std::string_view s);

}  // namespace hovrel::base
