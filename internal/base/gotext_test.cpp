/*
 * Pins the Go-style text helpers down to exact output strings, so a change in formatting shows up
 * as a mismatch. Most tests walk a table of inputs and wanted texts through one helper and attach
 * the case's name or input to a failure. The tests share no state and can run in any order;
 * covering another input usually means adding a row.
 */
#include "internal/base/gotext.hpp"

#include <climits>
#include <cstdint>
#include <limits>

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace hovrel::base {
namespace {

using namespace std::chrono_literals;

TEST(GoTextTest, Quote) {
  struct Case {
    const char* name;
    // A string_view can carry an explicit length, which the "nul" row needs: built from the bare
    // literal, its input would end at the first zero byte and be just "a".
    std::string_view in;
    std::string_view want;
  };
  // Raw literals spell out the backslashes that must appear in the output. Malformed UTF-8 is
  // escaped byte by byte, so the three bytes of an encoded surrogate give three \x escapes, while
  // a properly encoded U+FFFD passes through unchanged.
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"plain", "abc def", R"("abc def")"},
      {"nul", std::string_view("a\0b", 3), R"("a\x00b")"},
      {"del", "\x7f", R"("\x7f")"},
      {"escape sequence", "\x1b[0m", R"("\x1b[0m")"},
      {"named escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"quotes and backslash", "say \"hi\" \\ 'x'", R"("say \"hi\" \\ 'x'")"},
      {"latin", "é", R"("é")"},
      {"cjk", "日本語", R"("日本語")"},
      {"emoji", "\U0001F600", "\"\U0001F600\""},
      {"valid replacement char", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"invalid byte", "\xff", R"("\xff")"},
      {"truncated sequence", "a\xe2\x82", R"("a\xe2\x82")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"C1 control", "\u0085", R"("\u0085")"},
      {"no-break space", "\u00a0", R"("\u00a0")"},
      {"soft hyphen", "\u00ad", R"("\u00ad")"},
      {"zero width space", "\u200b", R"("\u200b")"},
      {"line separator", "\u2028", R"("\u2028")"},
      {"byte order mark", "\ufeff", R"("\ufeff")"},
      {"ideographic space", "\u3000", R"("\u3000")"},
      {"noncharacter", "\uffff", R"("\uffff")"},
      {"private use", "\ue000", R"("\ue000")"},
      {"supplementary private use", "\U000f0000", R"("\U000f0000")"},
      {"tag character", "\U000e0041", R"("\U000e0041")"},
      {"variation selector", "\U000e0100", "\"\U000e0100\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.name;
  }
}

TEST(GoTextTest, ListV) {
  EXPECT_EQ(ListV({}), "[]");
  EXPECT_EQ(ListV({"a"}), "[a]");
  // Items are joined without quoting, so "b c" reads like two items and the empty last one shows
  // only as the space before the bracket.
  EXPECT_EQ(ListV({"a", "b c", ""}), "[a b c ]");
}

TEST(GoTextTest, Duration) {
  struct Case {
    std::chrono::nanoseconds in;
    std::string_view want;
  };
  // Below one second a single unit is used, with a fraction: 1100ns is 1.1µs. From a minute up,
  // smaller units stay even when zero, as in 1h30m0s. The int64 minimum has no positive
  // counterpart in that type, so its last digit is 8 where the maximum ends in 7.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {100ns, "100ns"},
      {1100ns, "1.1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {200ms, "200ms"},
      {2200us, "2.2ms"},
      {1500ms, "1.5s"},
      {30s, "30s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {90min, "1h30m0s"},
      {4min + 5001ms, "4m5.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max()),
       "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min()),
       "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GoDuration(c.in), c.want) << c.in.count() << "ns";
  }
}

TEST(GoTextTest, OctalMode) {
  EXPECT_EQ(OctalMode(0640), "640");
  EXPECT_EQ(OctalMode(0755), "755");
  EXPECT_EQ(OctalMode(04755), "4755");
  EXPECT_EQ(OctalMode(0), "0");
}

TEST(GoTextTest, ModeString) {
  struct Case {
    mode_t in;
    std::string_view want;
  };
  // Type and special bits are letters in front of the nine permission characters, so the width
  // varies. The leading dash appears only when there is no such letter: set-uid turns it into "u"
  // and leaves the x columns alone.
  const Case cases[] = {
      {S_IFREG | 0600, "-rw-------"},
      {S_IFREG | 0644, "-rw-r--r--"},
      {S_IFDIR | 0755, "drwxr-xr-x"},
      {S_IFLNK | 0777, "Lrwxrwxrwx"},
      {S_IFBLK | 0660, "Drw-rw----"},
      {S_IFCHR | 0666, "Dcrw-rw-rw-"},
      {S_IFIFO | 0644, "prw-r--r--"},
      {S_IFSOCK | 0755, "Srwxr-xr-x"},
      {S_IFREG | S_ISUID | 0755, "urwxr-xr-x"},
      {S_IFREG | S_ISUID | S_ISGID | 0755, "ugrwxr-xr-x"},
      {S_IFDIR | S_ISGID | 0750, "dgrwxr-x---"},
      {S_IFDIR | S_ISVTX | 0777, "dtrwxrwxrwx"},
      {S_IFREG, "----------"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ModeString(c.in), c.want) << std::oct << c.in;
  }
}

TEST(GoTextTest, StatusLine) {
  struct Case {
    int code;
    std::string_view want;
  };
  // Without a known text, as for 599, the code stands alone with no trailing space.
  const Case cases[] = {
      {200, "200 OK"},
      {206, "206 Partial Content"},
      {302, "302 Found"},
      {404, "404 Not Found"},
      {416, "416 Requested Range Not Satisfiable"},
      {418, "418 I'm a teapot"},
      {425, "425 Too Early"},
      {503, "503 Service Unavailable"},
      {599, "599"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StatusLine(c.code), c.want) << c.code;
  }
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(306), "");
}

TEST(GoTextTest, TrimSpace) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  exit status 1\n", "exit status 1"},
      {"a b", "a b"},
      {"\u00a0x\u3000", "x"},
      {"\u2028 a \u0085", "a"},
      {"\xff x \xff", "\xff x \xff"},
  };
  for (const auto& c : cases) {
    // Quote makes blanks and invalid bytes in the input visible in the failure message.
    EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
  }
  EXPECT_EQ(TrimLeftSpace("\u00a0 x \u3000"), "x \u3000");
  EXPECT_EQ(TrimRightSpace("\u00a0 x \u3000"), "\u00a0 x");
  EXPECT_EQ(TrimRightSpace("x \xe2\x80"), "x \xe2\x80");  // a cut-off rune is no blank
}

TEST(GoTextTest, ParseDecimal) {
  EXPECT_EQ(ParseDecimal<int>("1001"), 1001);
  EXPECT_EQ(ParseDecimal<int>("-5"), -5);
  EXPECT_EQ(ParseDecimal<unsigned>("-5"), std::nullopt);
  // This is 2^32, one above the largest uint32_t; it must be rejected, not wrapped to 0.
  EXPECT_EQ(ParseDecimal<uint32_t>("4294967296"), std::nullopt);
  // "1 ", "1x" and "0x10" start with a valid number and fail only because characters are left
  // over; " 1" and "+1" fail at once, since from_chars skips no blanks and accepts no plus sign.
  for (std::string_view bad : {"", " 1", "1 ", "1x", "0x10", "+1"}) {
    EXPECT_EQ(ParseDecimal<int>(bad), std::nullopt) << Quote(bad);
  }
}

}  // namespace
}  // namespace hovrel::base
