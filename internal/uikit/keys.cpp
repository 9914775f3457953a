/*
 * Decodes terminal input one key at a time from the front of a buffer that survives between reads.
 * Feed appends bytes and calls decodeOne until it returns 0, meaning that the rest must wait for
 * more; Flush makes the same calls but forces a decision on what is held. decodeOne returns the
 * bytes used, which may be more than 0 with no key produced, and its callers erase them. An open
 * paste is state too: until its end marker comes, bytes are collected as text instead of being
 * decoded.
 */
#include "internal/uikit/keys.hpp"

#include <map>

#include "internal/uikit/width.hpp"

namespace hovrel::uikit {

namespace {

constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";

// Keys leave out the leading ESC. The transparent comparator lets decodeOne look up a string_view
// without building a string.
const std::map<std::string, std::string, std::less<>>& sequences() {
  static const std::map<std::string, std::string, std::less<>> m{
      {"[A", "up"},      {"[B", "down"},     {"[C", "right"},    {"[D", "left"},
      {"OA", "up"},      {"OB", "down"},     {"OC", "right"},    {"OD", "left"},
      {"[H", "home"},    {"[F", "end"},      {"OH", "home"},     {"OF", "end"},
      {"[1~", "home"},   {"[4~", "end"},     {"[7~", "home"},    {"[8~", "end"},
      {"[2~", "insert"}, {"[3~", "delete"},  {"[5~", "pgup"},    {"[6~", "pgdown"},
      {"[Z", "shift+tab"},
      {"[1;5A", "ctrl+up"}, {"[1;5B", "ctrl+down"}, {"[1;5C", "ctrl+right"}, {"[1;5D", "ctrl+left"},
      {"[1;2A", "shift+up"}, {"[1;2B", "shift+down"}, {"[1;2C", "shift+right"}, {"[1;2D", "shift+left"},
  };
  return m;
}

KeyMsg named(std::string name) { return KeyMsg{.Name = std::move(name)}; }

KeyMsg control(unsigned char b) {
  switch (b) {
    case '\r':
    case '\n':
      return named("enter");
    case '\t':
      return named("tab");
    case 0x7F:
    case 0x08:
      return named("backspace");
    case 0x00:
      return named("ctrl+@");
    default:
      // Maps 1 to "ctrl+a" and so on: 0x03 gives 'a' + 3 - 1, which is "ctrl+c". Tab, enter and
      // backspace share this range, so their cases must come first.
      return named(std::string("ctrl+") + static_cast<char>('a' + b - 1));
  }
}

}  // namespace

std::vector<KeyMsg> KeyDecoder::Feed(std::string_view bytes) {
  buf_.append(bytes);
  std::vector<KeyMsg> out;
  while (!buf_.empty()) {
    size_t n = decodeOne(out, false);
    if (n == 0) break;
    buf_.erase(0, n);
  }
  return out;
}

std::vector<KeyMsg> KeyDecoder::Flush() {
  std::vector<KeyMsg> out;
  if (inPaste_) return out;
  while (!buf_.empty()) {
    size_t n = decodeOne(out, true);
    // Clearing the buffer on 0 guarantees that the loop ends.
    buf_.erase(0, n == 0 ? buf_.size() : n);
  }
  return out;
}

size_t KeyDecoder::decodeOne(std::vector<KeyMsg>& out, bool flushing) {
  std::string_view b(buf_);
  if (inPaste_) {
    size_t end = b.find(kPasteEnd);
    if (end == std::string_view::npos) {
      // Keep a tail that may be the start of the end marker.
      size_t keep = std::min(b.size(), kPasteEnd.size() - 1);
      // Up to 5 bytes stay back, one less than the marker's 6. With "abc", ESC and "[2" buffered,
      // "a" moves to paste_ and the other 5 bytes wait; when "01~" arrives, the marker is found
      // and the paste is "abc".
      paste_.append(b.substr(0, b.size() - keep));
      return b.size() - keep == 0 ? 0 : b.size() - keep;
    }
    paste_.append(b.substr(0, end));
    out.push_back(KeyMsg{.Paste = true, .Text = std::move(paste_)});
    // A moved-from string has unspecified contents, so it is cleared before the next paste.
    paste_.clear();
    inPaste_ = false;
    return end + kPasteEnd.size();
  }
  auto c = static_cast<unsigned char>(b[0]);
  if (c == 0x1b) {
    if (b.size() == 1) {
      if (!flushing) return 0;
      out.push_back(named("esc"));
      return 1;
    }
    // Must come before the general sequence lookup, which would drop the marker as unknown and let
    // the pasted text through as keys.
    if (b.starts_with(kPasteStart)) {
      inPaste_ = true;
      return kPasteStart.size();
    }
    if (kPasteStart.starts_with(b) && !flushing) return 0;
    char k = b[1];
    if (k == '[' || k == 'O') {
      size_t j = 2;
      if (k == '[') {
        while (j < b.size() && !(b[j] >= 0x40 && b[j] <= 0x7E)) ++j;
      }
      if (j >= b.size()) return flushing ? b.size() : 0;
      // Here j is the index of the final byte, so seq runs from the byte after ESC through it. For
      // ESC "[5~", j is 3, seq is "[5~" and 4 bytes are used.
      std::string_view seq = b.substr(1, j);
      auto it = sequences().find(seq);
      if (it != sequences().end()) out.push_back(named(it->second));
      return j + 1;
    }
    if (k == 0x1b) {  // ESC ESC: the first was a lone escape
      out.push_back(named("esc"));
      return 1;
    }
    // ESC and a key: that key with alt held.
    std::vector<KeyMsg> inner;
    // Takes ESC off so that the recursive call finds the next key at the front, then puts it back
    // so that n + 1 counts from the buffer's real start. The view b is invalid from here on. For
    // ESC "x", n is 1, the key is "alt+x" and 2 bytes are used.
    buf_.erase(0, 1);
    size_t n = decodeOne(inner, flushing);
    buf_.insert(0, 1, '\x1b');
    if (n == 0) return 0;
    for (KeyMsg& m : inner) out.push_back(named("alt+" + m.Name));
    return n + 1;
  }
  if (c < 0x20 || c == 0x7F) {
    out.push_back(control(c));
    return 1;
  }
  if (c == ' ') {
    out.push_back(KeyMsg{.Name = "space", .Text = " "});
    return 1;
  }
  // The lead byte tells the length: 0xE4 matches the 0xE0 pattern and needs 3 bytes.
  size_t need = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (need == 0) return 1;  // a stray continuation byte
  if (b.size() < need) return flushing ? b.size() : 0;
  size_t n = 0;
  char32_t r = DecodeRune(b, 0, n);
  // Bytes that don't decode are skipped one at a time. A real U+FFFD in the input is 3 bytes long,
  // so n tells the two apart.
  if (r == 0xFFFD && n == 1) return 1;
  std::string ch(b.substr(0, n));
  out.push_back(KeyMsg{.Name = ch, .Text = ch});
  return n;
}

}  // namespace hovrel::uikit
