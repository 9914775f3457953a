/*
 * Makes text printable on a terminal in one pass over its bytes. ASCII is judged byte by byte;
 * from 0x80 on, utf8At decides whether a valid sequence starts there, and escape then copies or
 * escapes it. The two public functions differ only in whether newline and tab are kept.
 */
#include "internal/base/terminaltext.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace hovrel::base {
namespace {

// The length of the valid UTF-8 sequence at s[i] and its code point, or 0.
size_t utf8At(std::string_view s, size_t i, uint32_t& cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  // 0x80 to 0xC1 cannot start a sequence: they are continuation bytes or leads of overlong
  // two-byte forms.
  const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (len == 0 || c > 0xF4 || i + len > s.size()) return 0;
  cp = len == 4 ? (c & 0x07) : len == 3 ? (c & 0x0F) : (c & 0x1F);
  for (size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past U+10FFFF. For example, E0 80 9B decodes to
  // 0x1B, below 0x800, and is rejected.
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 0;
  }
  return len;
}

std::string escape(std::string_view s, bool keepBreaks) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      if ((c >= 0x20 && c != 0x7F) || (keepBreaks && (c == '\n' || c == '\t'))) {
        out += static_cast<char>(c);
        continue;
      }
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default: out += fmt::format("\\x{:02x}", c);
      }
      continue;
    }
    uint32_t cp = 0;
    const size_t len = utf8At(s, i, cp);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", c);
      // Only one byte is consumed, so the next one is examined afresh and a valid character after
      // a broken lead survives.
      ++i;
    } else if (cp <= 0x9F) {
      out += fmt::format("\\u{:04x}", cp);
      i += len;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace

std::string TerminalText(std::string_view s) { return escape(s, true); }

std::string TerminalLine(std::string_view s) { return escape(s, false); }

}  // namespace hovrel::base
