/*
 * Formats values the way Go prints them, such as quoted strings, lists, durations, file modes and
 * HTTP status lines, and trims white space. Quote and the rune-based trimming functions share
 * decode, which takes one rune at a time and reports an invalid byte with width 1, so their loops
 * move on by the width returned. The trimmed views point into the argument, whose storage must
 * stay alive; TrimSpace returns a copy. EqualFold and TrimASCII work on bytes and do not decode.
 */
#include "internal/base/gotext.hpp"

#include <algorithm>
#include <cctype>

#include <array>
#include <cstdint>
#include <utility>

#include <sys/stat.h>

#include <fmt/format.h>

namespace hovrel::base {

namespace {

// Lies above U+10FFFF, so no decoded rune can equal it.
constexpr char32_t kInvalid = 0xFFFFFFFF;

struct Decoded {
  char32_t rune;  // kInvalid for a byte that does not start valid UTF-8
  std::size_t width;
};

// Decodes like Go's utf8.DecodeRuneInString: overlong forms, surrogates and
// code points past U+10FFFF are invalid, and an invalid sequence is one byte.
Decoded decode(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // i must be less than s.size(), as the first byte is read unchecked.
  const unsigned char b0 = b(0);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n = 0;
  // Bounds for the second byte, narrowed by some first bytes: after E0 a value below A0 would be
  // overlong, after ED one above 9F a surrogate, and after F4 one above 8F would pass U+10FFFF.
  // Later bytes use the full range.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kInvalid, 1};
  }
  // A sequence cut off by the end of the string counts as one invalid byte, and the bytes after it
  // are decoded afresh.
  if (s.size() - i < n) return {kInvalid, 1};
  if (b(1) < lo || b(1) > hi) return {kInvalid, 1};
  for (std::size_t k = 2; k < n; ++k) {
    if (b(k) < 0x80 || b(k) > 0xBF) return {kInvalid, 1};
  }
  // The shift leaves the payload bits of the first byte: 0x1F, 0x0F or 0x07 for widths 2, 3 and 4.
  // The bytes C2 B5 give 2, then (2 << 6) | 0x35 = 0xB5.
  char32_t r = b0 & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) r = (r << 6) | (b(k) & 0x3F);
  return {r, n};
}

// Sorted ranges Go prints escaped: spaces other than U+0020, line and
// paragraph separators, format characters, surrogates and private use, and
// the unassigned stretch from the end of plane 3 into plane 14.
constexpr std::array<std::pair<char32_t, char32_t>, 24> kUnprintable{{
    {0x00A0, 0x00A0}, {0x00AD, 0x00AD}, {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD}, {0x070F, 0x070F}, {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x1680, 0x1680}, {0x180E, 0x180E}, {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x206F}, {0x3000, 0x3000}, {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},
    {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0x323B0, 0xE00FF},
}};

bool isPrint(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
  if (r < 0xA0) return true;
  // Noncharacters at the end of every plane, the private-use planes and the
  // unassigned tail of plane 14 (past the variation selectors).
  if ((r & 0xFFFE) == 0xFFFE || r >= 0xE01F0) return false;
  for (const auto& [lo, hi] : kUnprintable) {
    // Stopping early relies on kUnprintable being sorted: U+00E9 passes the first two ranges, lies
    // below 0x0600 and is printable.
    if (r < lo) return true;
    if (r <= hi) return false;
  }
  return true;
}

bool isSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // U+200B, one past this range, is not white space here, though isPrint refuses it.
      return r >= 0x2000 && r <= 0x200A;
  }
}

void appendEscaped(std::string& out, char32_t r) {
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
  } else if (r < 0x10000) {
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
  } else {
    out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
  }
}

std::string_view statusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // An empty text marks an unknown code, which StatusLine tests for.
    default: return "";
  }
}

// Puts the last prec digits of v in front of buf as a fraction, trailing
// zeros dropped; returns what is left of v.
std::uint64_t prependFrac(std::string& buf, std::uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  // Zeros are skipped until a digit other than 0 appears and kept from then on: 1050 with prec 3
  // puts ".05" in front and returns 1, while 2000 adds nothing, not even the dot.
  for (int i = 0; i < prec; ++i) {
    const auto digit = v % 10;
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) buf.insert(0, "." + digits);
  return v;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto [r, width] = decode(s, i);
    // Tested first, because kInvalid would otherwise be escaped as a rune, \Uffffffff, instead of
    // showing the byte.
    if (r == kInvalid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrint(r)) {
      out.append(s.substr(i, width));
    } else {
      appendEscaped(out, r);
    }
    i += width;
  }
  out += '"';
  return out;
}

// Items are neither quoted nor escaped, so {"a b", "c"} and {"a", "b c"} both give [a b c]; an
// empty list gives [].
std::string ListV(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

std::string GoDuration(std::chrono::nanoseconds d) {
  const std::int64_t n = d.count();
  // Negating in unsigned arithmetic keeps the most negative value exact.
  std::uint64_t u = static_cast<std::uint64_t>(n);
  if (n < 0) u = ~u + 1;
  constexpr std::uint64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli;

  std::string buf;
  if (u < kSecond) {
    if (u == 0) return "0s";
    int prec = 0;
    if (u < kMicro) {
      buf = "ns";
    } else if (u < kMilli) {
      prec = 3;
      buf = "\u00b5s";
    } else {
      prec = 6;
      buf = "ms";
    }
    u = prependFrac(buf, u, prec);
    buf.insert(0, std::to_string(u));
  } else {
    // 3661.5 seconds in steps: the fraction gives .5s, 3661 % 60 gives 1.5s, and the remaining 61
    // minutes give 1m1.5s and then 1h1m1.5s. Zero parts stay once a larger unit follows, so an
    // hour is 1h0m0s.
    buf = "s";
    u = prependFrac(buf, u, 9);
    buf.insert(0, std::to_string(u % 60));
    u /= 60;
    if (u > 0) {
      buf.insert(0, std::to_string(u % 60) + "m");
      u /= 60;
      if (u > 0) buf.insert(0, std::to_string(u) + "h");
    }
  }
  if (n < 0) buf.insert(0, "-");
  return buf;
}

std::string OctalMode(unsigned mode) { return fmt::format("{:o}", mode); }

std::string ModeString(mode_t st_mode) {
  // The type and special bits in the order Go prints them ("dalTLDpSugct?");
  // append-only, exclusive, temporary and irregular have no st_mode bit.
  bool dir = false, symlink = false, device = false, pipe = false, socket = false, chr = false;
  switch (st_mode & S_IFMT) {
    case S_IFDIR: dir = true; break;
    case S_IFLNK: symlink = true; break;
    case S_IFBLK: device = true; break;
    // A character device prints both letters, as in Dcrw-rw-rw-.
    case S_IFCHR: device = chr = true; break;
    case S_IFIFO: pipe = true; break;
    case S_IFSOCK: socket = true; break;
    default: break;
  }
  const std::pair<bool, char> flags[] = {
      {dir, 'd'},  {symlink, 'L'},
      {device, 'D'}, {pipe, 'p'},
      {socket, 'S'}, {(st_mode & S_ISUID) != 0, 'u'},
      {(st_mode & S_ISGID) != 0, 'g'}, {chr, 'c'},
      {(st_mode & S_ISVTX) != 0, 't'},
  };
  std::string out;
  for (const auto& [set, letter] : flags) {
    if (set) out += letter;
  }
  // The dash stands in only when no letter was set: a regular file with mode 0644 gives
  // -rw-r--r--, but one with 04755 has the setuid bit and gives urwxr-xr-x.
  if (out.empty()) out = "-";
  static constexpr std::string_view kRwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    out += (st_mode & (1u << (8 - i))) != 0 ? kRwx[i] : '-';
  }
  return out;
}

std::string StatusText(int code) { return std::string(statusText(code)); }

std::string StatusLine(int code) {
  const auto text = statusText(code);
  if (text.empty()) return std::to_string(code);
  return fmt::format("{} {}", code, text);
}

std::string_view TrimLeftSpace(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto [r, width] = decode(s, i);
    // An invalid byte is not white space, so trimming stops there and the byte is kept.
    if (r == kInvalid || !isSpace(r)) return s.substr(i);
    i += width;
  }
  return {};
}

std::string_view TrimRightSpace(std::string_view s) {
  // Runes are decoded from the front, so end records the place behind the last rune that is not
  // white space. For "a b  " it moves to 1 and then 3, giving "a b"; if all is white space it
  // stays 0.
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto [r, width] = decode(s, i);
    if (r == kInvalid || !isSpace(r)) end = i + width;
    i += width;
  }
  return s.substr(0, end);
}

std::string TrimSpace(std::string_view s) { return std::string(TrimRightSpace(TrimLeftSpace(s))); }

bool EqualFold(std::string_view a, std::string_view b) {
  // Sizes are compared first because this form of std::equal reads as many bytes of b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           // The unsigned char parameters matter: tolower is undefined for the negative values a
           // plain char can have.
           return std::tolower(x) == std::tolower(y);
         });
}

std::string_view TrimASCII(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n";
  auto first = s.find_first_not_of(ws);
  // Without this return, substr would throw for a string that is empty or all white space, as
  // first would be npos.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

}  // namespace hovrel::base
