// Small text helpers shared by the service and its libraries: ASCII character classes and letter
// case, hexadecimal digits, percent-encoding, UTF-8 checks and quoting for log lines. None of them
// depends on the locale, so a byte means the same on every host.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace text {

// Whether c is an ASCII digit, '0' to '9'.
bool IsDigit(char c);

// Whether c is an ASCII letter, 'A' to 'Z' or 'a' to 'z'.
bool IsAlpha(char c);

// c with an ASCII capital made small; every other byte as it is.
char ToLower(char c);

// Whether a and b hold the same bytes but for the letter case of ASCII letters.
bool EqualIgnoringCase(std::string_view a, std::string_view b);

// The value of the hexadecimal digit c, 0 to 15, in either letter case; -1 when c is none.
int HexValue(char c);

// The byte as two lower-case hexadecimal digits: "0a", "ff".
std::string Hex(char byte);

// text with each byte for which keep returns false written as "%XX", digits upper-case.
std::string PercentEncode(std::string_view text, bool (*keep)(char));

// The offset of the first byte of text that begins no UTF-8 character, or npos when text is
// UTF-8 throughout. Overlong forms, surrogates, code points above U+10FFFF and sequences cut off
// by the end of text are not UTF-8.
std::size_t FirstNonUtf8(std::string_view text);

// text in double quotes for a log line, one line whatever it holds: UTF-8 characters as they are;
// '"' and '\' escaped with a backslash; line feed, tab and carriage return as \n, \t, \r; other
// control characters (C1 ones written in UTF-8 too) as \u00XX; the line and paragraph separators
// (U+2028, U+2029) and the bidirectional controls (U+202A to U+202E, U+2066 to U+2069), which a
// viewer takes for a line end or shows in another order, as \u20XX; bytes that are not UTF-8 as
// \xXX.
std::string Quote(std::string_view text);

// text for a log line without quotes, in at most `limit` bytes: escaped as Quote escapes it, but
// for '"', which stays as it is, so that whatever text holds, it can neither start a line, move a
// terminal's cursor nor reorder what a viewer shows. As much of text as fits, whole characters and
// escapes only, and how many of its bytes that took.
struct Escaped {
  std::string Text;
  std::size_t Taken = 0;
};
Escaped EscapeUpTo(std::string_view text, std::size_t limit);

// text with its first letter made small, as the service's messages read, unless it begins an
// acronym (its second letter a capital too): "No such file" gives "no such file", "TCP" stays.
std::string LowerFirst(std::string text);

// Text that changes once a second (a time stamp), made at most once a second: one per thread, as
// `thread_local text::PerSecond cache;`.
class PerSecond {
 public:
  // The text for second `now`, made by make(now, buffer, size) -> length when `now` is new.
  template <typename Make>
  std::string_view Get(std::time_t now, Make make) {
    if (now != second_) {
      length_ = make(now, text_, sizeof text_);
      second_ = now;
    }
    return {text_, length_};
  }

 private:
  std::time_t second_ = -1;
  char text_[64];
  std::size_t length_ = 0;
};

}  // namespace text
