/*
 * Converts between bytes and base64 or hex text, with the strictness and the error texts of Go's
 * decoders. Lookup tables made at compile time map each possible byte to its digit value or to -1,
 * so a bad character shows as a negative number. The functions ending in To do the work into a
 * caller's string and reuse its buffer; the others wrap them. Input must not view the output
 * string, which is resized first, and after a failed decode the output holds leftovers.
 */
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/gitea/secretcrypto/internal.hpp"

namespace hovrel::secretcrypto {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Filled with -1 first, so that all bytes outside the alphabet, including '=', CR and LF, read as
// negative.
constexpr std::array<int8_t, 256> decodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<uint8_t>(kAlphabet[i])] = int8_t(i);
  return t;
}
constexpr std::array<int8_t, 256> kDecode = decodeTable();

// Both letter cases are accepted: 'a' and 'A' give 10, 'f' and 'F' give 15.
constexpr std::array<int8_t, 256> hexTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 10; ++i) t['0' + i] = int8_t(i);
  for (int i = 0; i < 6; ++i) {
    t['a' + i] = int8_t(10 + i);
    t['A' + i] = int8_t(10 + i);
  }
  return t;
}
constexpr std::array<int8_t, 256> kHex = hexTable();

base::Error corrupt(size_t at) { return base::Errorf("illegal base64 data at input byte {}", at); }

// The cast matters: where char is signed, a byte from 0x80 up would otherwise index before the
// table.
int hexValue(char c) { return kHex[static_cast<unsigned char>(c)]; }

// Printable ASCII is shown as itself too: 'g' gives U+0067 'g', while a line feed gives just
// U+000A.
base::Error invalidHexByte(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return base::Errorf("encoding/hex: invalid byte: U+{:04X} '{}'", u, c);
  return base::Errorf("encoding/hex: invalid byte: U+{:04X}", u);
}

}  // namespace

std::string encodeBase64(std::string_view data) {
  std::string out;
  encodeBase64To(data, out);
  return out;
}

void encodeBase64To(std::string_view data, std::string& out) {
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.resize((data.size() + 2) / 3 * 4);
  const auto* in = reinterpret_cast<const uint8_t*>(data.data());
  char* o = out.data();
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
    *o++ = kAlphabet[v >> 18 & 63];
    *o++ = kAlphabet[v >> 12 & 63];
    *o++ = kAlphabet[v >> 6 & 63];
    *o++ = kAlphabet[v & 63];
  }
  // One or two bytes are left over. One byte gives two characters and "==", two bytes give three
  // and "="; "M" becomes "TQ==" and "Ma" becomes "TWE=".
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t(in[i]) << 16;
    if (rest == 2) v |= uint32_t(in[i + 1]) << 8;
    *o++ = kAlphabet[v >> 18 & 63];
    *o++ = kAlphabet[v >> 12 & 63];
    *o++ = rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    *o++ = '=';
  }
}

bool decodeBase64To(std::string_view text, std::string& out, base::Error* err) {
  auto fail = [&](size_t at) {
    if (err != nullptr) *err = corrupt(at);
    return false;
  };
  // An upper bound, trimmed to w on success: 8 characters reserve 9 bytes though they hold at most
  // 6. Line ends only make the result shorter.
  out.resize(text.size() / 4 * 3 + 3);
  size_t w = 0;
  size_t pos = 0;
  // Four characters at a time without line ends: the common case. Through
  // a local pointer: a store through out's char* could change out itself.
  char* o = out.data();
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  while (pos + 4 <= text.size()) {
    int a = kDecode[in[pos]];
    int b = kDecode[in[pos + 1]];
    int c = kDecode[in[pos + 2]];
    int d = kDecode[in[pos + 3]];
    // A single -1 makes the OR negative, so one test covers all four. Nothing is consumed here: a
    // line end, padding or a bad character leaves pos at this group for the careful loop below.
    if ((a | b | c | d) < 0) break;
    uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
    o[w++] = char(v >> 16 & 0xff);
    o[w++] = char(v >> 8 & 0xff);
    o[w++] = char(v & 0xff);
    pos += 4;
  }
  // The next character that is no line end, with its position in at; -2 at the end of the text,
  // where at is left alone.
  auto next = [&](size_t& at) -> int {
    while (pos < text.size() && (text[pos] == '\r' || text[pos] == '\n')) ++pos;
    if (pos == text.size()) return -2;
    at = pos;
    return static_cast<unsigned char>(text[pos++]);
  };
  while (true) {
    std::array<uint8_t, 4> q{};
    size_t n = 0;
    size_t at = 0;
    bool padded = false;
    // Collects one quantum, which may be split by line ends. The count n decides how many bytes it
    // yields: 4 give three, 3 give two, 2 give one.
    for (; n < 4; ++n) {
      int c = next(at);
      if (c == -2) {
        if (n == 0) {
          out.resize(w);
          return true;
        }
        // The text stops inside a quantum, as in "TWE" without its "=". The position reported is
        // the length of the text.
        return fail(text.size());
      }
      if (c == '=') {
        // Padding stands only in the last two places of a quantum, and one
        // "=" in the third place needs a second.
        if (n < 2) return fail(at);
        if (n == 2) {
          int d = next(at);
          if (d == -2) return fail(text.size());
          if (d != '=') return fail(at);
        }
        padded = true;
        break;
      }
      int8_t v = kDecode[static_cast<size_t>(c)];
      if (v < 0) return fail(at);
      q[n] = static_cast<uint8_t>(v);
    }
    if (w + 3 > out.size()) out.resize(w + 3);
    // Places not filled are zero in q. For "TQ==" the values 19 and 16 give 0x4D0000, whose top
    // byte is "M".
    uint32_t v = uint32_t(q[0]) << 18 | uint32_t(q[1]) << 12 | uint32_t(q[2]) << 6 | q[3];
    out[w++] = char(v >> 16 & 0xff);
    if (n >= 3) out[w++] = char(v >> 8 & 0xff);
    if (n == 4) out[w++] = char(v & 0xff);
    if (padded) {
      size_t trailing = 0;
      // Padding ends the data. Line ends may follow, but "TQ==TQ==" fails at byte 4.
      if (next(trailing) != -2) return fail(trailing);
      out.resize(w);
      return true;
    }
  }
}

base::Result<std::string> decodeBase64(std::string_view text) {
  std::string out;
  base::Error err;
  if (!decodeBase64To(text, out, &err)) return base::Fail(std::move(err));
  return out;
}

std::string encodeHex(std::string_view data) {
  std::string out;
  encodeHexTo(data, out);
  return out;
}

void encodeHexTo(std::string_view data, std::string& out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out.resize(data.size() * 2);
  char* o = out.data();
  for (size_t i = 0; i < data.size(); ++i) {
    auto b = static_cast<uint8_t>(data[i]);
    o[2 * i] = kDigits[b >> 4];
    o[2 * i + 1] = kDigits[b & 15];
  }
}

bool decodeHexTo(std::string_view text, std::string& out, base::Error* err) {
  auto fail = [&](base::Error e) {
    if (err != nullptr) *err = std::move(e);
    return false;
  };
  out.resize(text.size() / 2);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  // Every digit is converted before any is checked: an invalid one turns
  // the accumulated value negative, and only then is the first one looked
  // for, for its message.
  // Locals, not out's members: a store through char* could change those,
  // and the loop would read them again on every byte.
  char* o = out.data();
  const size_t n = out.size();
  int bad = 0;
  for (size_t i = 0; i < n; ++i) {
    int hi = kHex[in[2 * i]];
    int lo = kHex[in[2 * i + 1]];
    // Gathers the sign of every digit without a branch; what is written to o for a bad digit is
    // meaningless, and the call fails below.
    bad |= hi | lo;
    o[i] = static_cast<char>(hi << 4 | lo);
  }
  if (bad < 0) {
    for (size_t i = 0; i < n * 2; ++i) {
      if (hexValue(text[i]) < 0) return fail(invalidHexByte(text[i]));
    }
  }
  // The loop leaves out the last character of an odd-length text. It is judged first, so "abz"
  // reports the z and only "abc" reports the length.
  if (text.size() % 2 == 1) {
    if (hexValue(text.back()) < 0) return fail(invalidHexByte(text.back()));
    return fail(base::Error("encoding/hex: odd length hex string"));
  }
  return true;
}

base::Result<std::string> decodeHex(std::string_view text) {
  std::string out;
  base::Error err;
  if (!decodeHexTo(text, out, &err)) return base::Fail(std::move(err));
  return out;
}

}  // namespace hovrel::secretcrypto
