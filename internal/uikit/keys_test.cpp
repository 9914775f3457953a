/*
 * Checks the key decoder by feeding it raw bytes and comparing the names that come out. A table
 * covers single reads, input cut at awkward places and bytes that must vanish; two further tests
 * look at the pending state around a lone ESC and at how a paste appears to key bindings.
 */
#include "internal/uikit/keys.hpp"

#include <gtest/gtest.h>

namespace hovrel::uikit {
namespace {

std::vector<std::string> names(const std::vector<KeyMsg>& keys) {
  std::vector<std::string> out;
  // The prefix keeps a pasted "q" distinct from the q key, since a paste has no name of its own.
  for (const KeyMsg& k : keys) out.push_back(k.Paste ? "paste:" + k.Text : k.Name);
  return out;
}

TEST(KeyDecoder, NamesKeysAndSequences) {
  struct Case {
    std::string name;
    std::vector<std::string> reads;
    std::vector<std::string> want;
    // Set where the input ends in an ESC, which Feed alone keeps back.
    bool flush = false;
  };
  // Each string in the first list is one read. Literals such as "\x80" "a" are split because a hex
  // escape would otherwise take the "a" as another digit.
  const std::vector<Case> cases = {
      {"letters and digits", {"aQ?7"}, {"a", "Q", "?", "7"}},
      {"enter tab space backspace", {"\r\t \x7f"}, {"enter", "tab", "space", "backspace"}},
      {"ctrl+c and ctrl+a", {"\x03\x01"}, {"ctrl+c", "ctrl+a"}},
      {"arrows", {"\x1b[A\x1b[B\x1b[C\x1b[D"}, {"up", "down", "right", "left"}},
      {"application-mode arrows", {"\x1bOA\x1bOB"}, {"up", "down"}},
      {"paging home end delete", {"\x1b[5~\x1b[6~\x1b[H\x1b[F\x1b[1~\x1b[4~\x1b[3~"},
       {"pgup", "pgdown", "home", "end", "home", "end", "delete"}},
      {"shift+tab", {"\x1b[Z"}, {"shift+tab"}},
      {"sequence split across reads", {"\x1b", "[", "A", "\x1b[6", "~"}, {"up", "pgdown"}},
      {"UTF-8 split across reads", {"\xc3", "\xa9", "\xe4\xb8", "\xad"}, {"é", "中"}},
      {"lone esc after a quiet spell", {"\x1b"}, {"esc"}, true},
      {"esc esc", {"\x1b\x1b"}, {"esc", "esc"}, true},
      {"alt and a letter", {"\x1b" "x"}, {"alt+x"}},
      {"unknown sequence dropped", {"\x1b[99;99Xz"}, {"z"}},
      {"paste holding q fires no binding", {"\x1b[200~quit?\x1b[201~q"}, {"paste:quit?", "q"}},
      {"paste split across reads", {"\x1b[20", "0~ab", "c\x1b[2", "01~"}, {"paste:abc"}},
      {"stray continuation byte dropped", {"\x80" "a"}, {"a"}},
  };
  for (const Case& c : cases) {
    // A new decoder for each case keeps held bytes or an open paste from leaking into the next.
    KeyDecoder d;
    std::vector<std::string> got;
    for (const std::string& r : c.reads) {
      auto n = names(d.Feed(r));
      // Keys from all reads are joined, so a case checks their order but not which read completed
      // them.
      got.insert(got.end(), n.begin(), n.end());
    }
    if (c.flush) {
      auto n = names(d.Flush());
      got.insert(got.end(), n.begin(), n.end());
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(KeyDecoder, LoneEscWaitsForFlush) {
  KeyDecoder d;
  EXPECT_TRUE(d.Feed("\x1b").empty());
  // Pending is how a caller learns that Flush still has something to settle.
  EXPECT_TRUE(d.Pending());
  EXPECT_EQ(names(d.Flush()), std::vector<std::string>{"esc"});
  EXPECT_FALSE(d.Pending());
}

TEST(KeyDecoder, PasteIsNotAKeyName) {
  KeyDecoder d;
  auto keys = d.Feed("\x1b[200~q\x1b[201~");
  ASSERT_EQ(keys.size(), 1u);
  // The empty name is what stops a pasted "q" from quitting, as Binding::Matches rejects it, while
  // the text stays available.
  EXPECT_EQ(KeyName(Msg(keys[0])), "");
  EXPECT_EQ(keys[0].Text, "q");
}

}  // namespace
}  // namespace hovrel::uikit
