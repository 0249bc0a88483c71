/*
 * Checks the text helpers against tables of inputs and expected results, chosen at the edges where
 * a character class, an encoding or a size limit changes. The table loops name the current row
 * with SCOPED_TRACE and check with EXPECT, so a failure tells its row and the remaining rows still
 * run. Bytes outside ASCII are written as hexadecimal escapes, which keeps the tests independent
 * of the source file's encoding. The PerSecond test has no table: its calls share one cache, and
 * their order matters.
 */
#include "text.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

// Bytes on each side of every range the classes test, and one that is not ASCII.
TEST(Text, CharacterClasses) {
  struct Row {
    char c;
    bool digit;
    bool alpha;
    char lower;
    int hex;
  };
  // 'G' and 'g' are letters but no hexadecimal digits, so they tell the two ranges apart. 0xc1 is
  // 'A' (0x41) with the top bit set: a helper that looked at seven bits only would take it for a
  // letter.
  const Row rows[] = {
      {'/', false, false, '/', -1}, {'0', true, false, '0', 0},         {'9', true, false, '9', 9},
      {':', false, false, ':', -1}, {'@', false, false, '@', -1},       {'A', false, true, 'a', 10},
      {'F', false, true, 'f', 15},  {'G', false, true, 'g', -1},        {'Z', false, true, 'z', -1},
      {'[', false, false, '[', -1}, {'`', false, false, '`', -1},       {'a', false, true, 'a', 10},
      {'f', false, true, 'f', 15},  {'g', false, true, 'g', -1},        {'z', false, true, 'z', -1},
      {'{', false, false, '{', -1}, {'\xc1', false, false, '\xc1', -1},
  };
  for (const Row& row : rows) {
    // The byte is shown in hexadecimal because 0xc1 alone is not printable text.
    SCOPED_TRACE(std::string("byte ") + text::Hex(row.c));
    EXPECT_EQ(text::IsDigit(row.c), row.digit);
    EXPECT_EQ(text::IsAlpha(row.c), row.alpha);
    EXPECT_EQ(text::ToLower(row.c), row.lower);
    EXPECT_EQ(text::HexValue(row.c), row.hex);
  }
}

TEST(Text, EqualIgnoringCase) {
  struct Row {
    const char* name;
    std::string_view a, b;
    bool want;
  };
  // '@' and '`' (0x40, 0x60) differ by 0x20, just as 'A' and 'a' do, and so do the last bytes of
  // the 0xc3 pair (0x89, 0xa9): folding case by that bit alone would make them equal. A prefix is
  // tried on either side because the comparison loop runs over the first argument's length and
  // relies on the size check before it.
  const Row rows[] = {
      {"same", "ZoneName", "ZoneName", true},
      {"other case", "ZoneName", "zONENAME", true},
      {"both empty", "", "", true},
      {"longer", "Uri", "Uris", false},
      {"shorter", "Uris", "Uri", false},
      {"other letter", "Uri", "Url", false},
      {"0x40 and 0x60 are no letters", "@", "`", false},
      {"0x5b and 0x7b are no letters", "[", "{", false},
      {"bytes above 0x7f as they are", "\xc3\x89", "\xc3\xa9", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(text::EqualIgnoringCase(row.a, row.b), row.want);
  }
}

TEST(Text, HexAndPercentEncode) {
  struct Row {
    char byte;
    std::string hex;
  };
  // Bytes from 0x80 up are negative where char is signed, so they check the conversion to unsigned
  // before the digits are looked up: 0xa9 gives index 10, 'a', then 9. 0x0a checks that the
  // leading zero is kept.
  const Row rows[] = {
      {'\x00', "00"}, {'\x0a', "0a"}, {'\x7f', "7f"}, {'\xa9', "a9"}, {'\xff', "ff"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.hex);
    EXPECT_EQ(text::Hex(row.byte), row.hex);
  }
  // The length of 5 keeps the zero byte in the string, which would otherwise end after "a". Only
  // the letter passes IsAlpha; the digits are upper-case here, unlike those of Hex.
  EXPECT_EQ(text::PercentEncode(std::string("a\0/\x7f\xff", 5), text::IsAlpha), "a%00%2F%7F%FF");
  EXPECT_EQ(text::PercentEncode("", text::IsAlpha), "");
}

// One row per edge of the UTF-8 ranges: the first and last valid second byte after each lead
// byte with a range of its own, and the bytes just outside.
TEST(Text, FirstNonUtf8) {
  constexpr std::size_t kNone = std::string_view::npos;
  struct Row {
    const char* name;
    std::string_view text;
    std::size_t want;
  };
  // The offset wanted is that of the character's first byte, not of the byte that spoils it: in
  // "a\xe2\x82\x41" the fault is at 3 but the answer is 1. The leading "a" shows that the offset
  // counts from the start of the whole text.
  const Row rows[] = {
      {"empty", "", kNone},
      {"ASCII with a control byte", "a\x01\x7f", kNone},
      {"every length", "\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
       kNone},
      {"lone continuation byte", "a\x80", 1},
      {"overlong two bytes", "a\xc1\xbf", 1},
      {"overlong three bytes", "a\xe0\x9f\xbf", 1},
      {"last before the surrogates", "\xed\x9f\xbf", kNone},
      {"surrogate", "a\xed\xa0\x80", 1},
      {"overlong four bytes", "a\xf0\x8f\xbf\xbf", 1},
      {"past U+10FFFF", "a\xf4\x90\x80\x80", 1},
      {"lead byte past F4", "a\xf5\x80\x80\x80", 1},
      {"third byte not a continuation", "a\xe2\x82\x41", 1},
      {"third byte above the continuations", "a\xe2\x82\xc0", 1},
      {"fourth byte not a continuation", "a\xf0\x9f\x98\x41", 1},
      // The byte after the view would complete the character.
      {"cut off by the end", std::string_view("ab\xe2\x82\xac", 4), 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(text::FirstNonUtf8(row.text), row.want);
  }
}

TEST(Text, Quote) {
  struct Row {
    const char* name;
    std::string text;
    std::string want;
  };
  // Raw literals show the result as it reads in a log; results that keep UTF-8 bytes need ordinary
  // ones, where \x is an escape. Invalid input is escaped byte by byte, so the surrogate ED A0 80
  // gives three \x escapes. The literal after \x9b is split because the escape would otherwise
  // take in the digits "31" too.
  const Row rows[] = {
      {"empty", "", R"("")"},
      {"plain", "example.org ~", R"("example.org ~")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"line breaks and tab", "a\nb\r\tc", R"("a\nb\r\tc")"},
      {"other control characters", std::string("\0\x1b\x1f\x7f", 4),
       R"("\u0000\u001b\u001f\u007f")"},
      {"UTF-8 as it is", "b\xc3\xbcro \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"b\xc3\xbcro \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"bytes that are not UTF-8", "\xfc\xc0\xaf\xed\xa0\x80\xe2\x82",
       R"("\xfc\xc0\xaf\xed\xa0\x80\xe2\x82")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"C1 control characters in UTF-8",
       "\xc2\x9b"
       "31m\xc2\x85\xc2\xa0",
       "\"\\u009b31m\\u0085\xc2\xa0\""},
      // U+0080 and U+009F escaped, U+00A0 (no-break space) as it is.
      {"the ends of the C1 range and the first character past it", "\xc2\x80\xc2\x9f\xc2\xa0",
       "\"\\u0080\\u009f\xc2\xa0\""},
      {"line and paragraph separators", "a\xe2\x80\xa8z\xe2\x80\xa9", R"("a\u2028z\u2029")"},
      {"embeddings, overrides and their end",
       "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae",
       R"("\u202a\u202b\u202c\u202d\u202e")"},
      {"isolates and their end", "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
       R"("\u2066\u2067\u2068\u2069")"},
      // U+2027, U+202F, U+2065 and U+206A: beside the ranges, and not escaped.
      {"their neighbours as they are", "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "\"\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(text::Quote(row.text), row.want);
    // Escaped with no limit, it is Quote without the quotes, and leaves '"' as it is.
    std::string escaped = row.want.substr(1, row.want.size() - 2);
    // Removes the backslash before each quote, one a pass, until none is left. This needs rows
    // without a backslash directly before a quote, since the second half of an escaped backslash
    // would be removed as well.
    for (std::size_t at; (at = escaped.find("\\\"")) != std::string::npos;) escaped.erase(at, 1);
    EXPECT_EQ(text::EscapeUpTo(row.text, std::string::npos).Text, escaped);
  }
}

// What fits of the escaped text, whole escapes only, and how much of the text it took.
TEST(Text, EscapeUpTo) {
  struct Row {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string want;
    std::size_t taken;
  };
  // The limit counts bytes written, while the last column counts bytes read. For "ab\ncd" the line
  // feed brings the output from 2 to 4 bytes: too many for a limit of 3, just right for 4. With
  // 13, two escapes of six fill 12 and the last byte stays unused. In the separator row 1 + 6 = 7
  // fits but 13 passes 12, leaving 1 + 3 = 4 bytes read.
  const Row rows[] = {
      {"all of it fits", "ab\ncd", 100, "ab\\ncd", 5},
      {"cut before an escape that would pass the limit", "ab\ncd", 3, "ab", 2},
      {"an escape that just fits", "ab\ncd", 4, "ab\\n", 3},
      {"control bytes take six each", std::string("\x01\x02\x03", 3), 13, "\\u0001\\u0002", 2},
      {"a character is not split", "\xc3\xbc\xc3\xbc", 3, "\xc3\xbc", 2},
      {"an escaped separator takes six, for three bytes", "a\xe2\x80\xa8\xe2\x80\xa8", 12,
       "a\\u2028", 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const text::Escaped escaped = text::EscapeUpTo(row.text, row.limit);
    EXPECT_EQ(escaped.Text, row.want);
    EXPECT_EQ(escaped.Taken, row.taken);
  }
}

TEST(Text, LowerFirst) {
  struct Row {
    const char* name;
    std::string text;
    std::string want;
  };
  // "A" has no second letter to mark an acronym, so it is made small; the empty text checks that
  // no first letter is read.
  const Row rows[] = {
      {"a sentence", "No such file or directory", "no such file or directory"},
      {"an acronym", "TCP connection reset", "TCP connection reset"},
      {"one capital", "A", "a"},
      {"already small", "killed", "killed"},
      {"not a letter", "1 thing", "1 thing"},
      {"empty", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(text::LowerFirst(row.text), row.want);
  }
}

// The text is made once a second, whatever the number of calls.
TEST(Text, PerSecond) {
  text::PerSecond cache;
  int made = 0;
  // Get takes the callable by value, so the count is captured by reference to be shared by its
  // copies. snprintf returns the length without the final zero, which is the length Get expects.
  const auto make = [&made](std::time_t now, char* buffer, std::size_t size) {
    ++made;
    return static_cast<std::size_t>(
        std::snprintf(buffer, size, "%lld", static_cast<long long>(now)));
  };
  EXPECT_EQ(cache.Get(100, make), "100");
  EXPECT_EQ(cache.Get(100, make), "100");
  EXPECT_EQ(made, 1);
  // A new second overwrites the buffer that earlier views point into, so each view is compared
  // before the next call.
  EXPECT_EQ(cache.Get(101, make), "101");
  EXPECT_EQ(made, 2);
}

}  // namespace
