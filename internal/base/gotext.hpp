#pragma once
// Texts formatted the way the Go tools around us print them, so that messages
// read the same whichever side produced them: quoted strings (%q), string
// lists (%v), durations, file modes and HTTP status lines.

#include <charconv>
#include <chrono>
#include <optional>
#include <system_error>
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

// strings.TrimSpace: strips leading and trailing Unicode white space (NEL,
// NBSP and the U+2000 block included, as Go and so Gitea count it).
std::string TrimSpace(std::string_view s);
std::string_view TrimLeftSpace(std::string_view s);
std::string_view TrimRightSpace(std::string_view s);

// The whole of s as a decimal number of type T (strconv.Atoi and friends,
// without Go's sign and underscore extras for unsigned types); nullopt for
// an empty text, a stray character or an overflow.
template <class T>
std::optional<T> ParseDecimal(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace hovrel::base
