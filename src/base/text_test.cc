/*
 * Pins the exact output of the text helpers with tables of input and expected text, then with
 * single checks for lists, trimming, case and splitting.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace vorel {
namespace {

// The explicit length in the NUL case keeps the bytes after the NUL, which a plain C string would
// lose. In the invalid UTF-8 case, \xff can start no sequence and \xc3 lacks its second byte, so
// each is escaped alone.
TEST(Text, Quote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"corp.example", "\"corp.example\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nnl\r", "\"tab\\there\\nnl\\r\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f\x1b", "\"\\x7f\\x1b\""},
      {"caf\xc3\xa9 — ok", "\"caf\xc3\xa9 — ok\""},
      {"bad\xff\xc3", "\"bad\\xff\\xc3\""},
      {"\xc2\x85", "\"\\u0085\""},             // C1 control NEL
      {"\xe2\x80\xae", "\"\\u202e\""},         // right-to-left override
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},  // language tag
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quote(c.in), c.want);
  }
}

TEST(Text, FormatDuration) {
  using namespace std::chrono;
  // The negative case covers the sign, put in front after the magnitude is formatted; 26h0m3s
  // shows that hours do not roll over into days.
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {seconds(0), "0s"},          {seconds(5), "5s"},
      {seconds(15), "15s"},        {seconds(90), "1m30s"},
      {hours(1), "1h0m0s"},        {milliseconds(1500), "1.5s"},
      {milliseconds(250), "250ms"}, {microseconds(2), "2µs"},
      {nanoseconds(7), "7ns"},     {milliseconds(-2500), "-2.5s"},
      {hours(26) + seconds(3), "26h0m3s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatDuration(c.d), c.want);
  }
}

TEST(Text, ListsAndTrimming) {
  EXPECT_EQ(formatList({"2001:db8::53", "192.0.2.53"}), "[2001:db8::53 192.0.2.53]");
  EXPECT_EQ(formatList({}), "[]");
  EXPECT_EQ(trimSpace("  Corp.Example.\t\n"), "Corp.Example.");
  EXPECT_EQ(toLower("Printer.LAN."), "printer.lan.");
}

}  // namespace
}  // namespace vorel

namespace vorel {
namespace {

TEST(Text, SplitLinesAndFields) {
  // The empty line between two breaks is kept.
  EXPECT_EQ(splitLines("a\n\nb c\nlast"), (std::vector<std::string_view>{"a", "", "b c", "last"}));
  EXPECT_EQ(splitLines("one\n"), (std::vector<std::string_view>{"one"}));
  EXPECT_TRUE(splitLines("").empty());
  EXPECT_EQ(splitFields("  nameserver\t10.0.0.1  x "), (std::vector<std::string_view>{"nameserver", "10.0.0.1", "x"}));
  EXPECT_TRUE(splitFields(" \t ").empty());
}

}  // namespace
}  // namespace vorel
