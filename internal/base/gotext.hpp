#pragma once
// Texts formatted the way the Go tools around us print them, so that messages
// read the same whichever side produced them: quoted strings (%q), string
// lists (%v), durations, file modes and HTTP status lines.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace hovrel::base {

// strconv.Quote: a double-quoted literal with Go escapes. Invalid UTF-8 bytes
// come out as \xNN; code points Go does not consider printable as \uNNNN or
// \UNNNNNNNN. Printability follows unicode.IsPrint without carrying a full
// Unicode table: controls, format characters, spaces other than U+0020,
// private use, noncharacters and the unassigned planes are escaped, but
// unassigned code points scattered through planes 0-2 are kept as is.
std::string Quote(std::string_view s);

// %v of a []string: "[a b]", "[]" when empty.
std::string ListV(const std::vector<std::string>& items);

// time.Duration.String(): "0s", "1.5s", "1h30m0s", "200ms", "1.5µs", "-1.5s".
std::string GoDuration(std::chrono::nanoseconds d);

// %o of a permission mode: 0640 -> "640".
std::string OctalMode(unsigned mode);

// fs.FileMode.String() of the mode os.Stat would report for st_mode:
// "-rw-------", "drwxr-xr-x", "Lrwxrwxrwx", "Dcrw-rw-rw-", "dtrwxrwxrwx".
std::string ModeString(mode_t st_mode);

// http.StatusText: "Not Found" for 404; "" for a code Go does not know.
std::string StatusText(int code);
// The Status of a Go http.Response: "404 Not Found"; just "599" when the code
// has no text.
std::string StatusLine(int code);

// strings.EqualFold for ASCII: compares header names and similar tokens.
bool EqualFold(std::string_view a, std::string_view b);

// Strips ASCII blanks, tabs and line ends; a view into s, for protocol parsing.
std::string_view TrimASCII(std::string_view s);

// strings.TrimSpace: strips leading and trailing Unicode white space.
std::string TrimSpace(std::string_view s);

}  // namespace hovrel::base
