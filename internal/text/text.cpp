#include "text.hpp"

namespace text {
namespace {

void AppendHex(std::string& out, char byte, std::string_view digits) {
  const auto value = static_cast<unsigned char>(byte);
  out += digits[value >> 4];
  out += digits[value & 0xf];
}

constexpr std::string_view kLowerDigits = "0123456789abcdef";
constexpr std::string_view kUpperDigits = "0123456789ABCDEF";

// The length of the UTF-8 character text begins with, or 0 when it begins with none.
std::size_t Utf8Length(std::string_view text) {
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = byte(0);
  if (first < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
  if (first >= 0xc2 && first <= 0xdf) {
    length = 2;
  } else if (first >= 0xe0 && first <= 0xef) {
    length = 3;
    if (first == 0xe0) low = 0xa0;   // below: an overlong form
    if (first == 0xed) high = 0x9f;  // above: a surrogate
  } else if (first >= 0xf0 && first <= 0xf4) {
    length = 4;
    if (first == 0xf0) low = 0x90;   // below: an overlong form
    if (first == 0xf4) high = 0x8f;  // above: past U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  }
  return length;
}

}  // namespace

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char ToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLower(a[i]) != ToLower(b[i])) return false;
  }
  return true;
}

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Hex(char byte) {
  std::string out;
  AppendHex(out, byte, kLowerDigits);
  return out;
}

std::string PercentEncode(std::string_view text, bool (*keep)(char)) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (keep(c)) {
      out += c;
    } else {
      out += '%';
      AppendHex(out, c, kUpperDigits);
    }
  }
  return out;
}

std::size_t FirstNonUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = Utf8Length(text.substr(i));
    if (length == 0) return i;
    i += length;
  }
  return std::string_view::npos;
}

namespace {

// The code point of the UTF-8 character of `length` bytes that text begins with.
char32_t CodePoint(std::string_view text, std::size_t length) {
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  if (length == 1) return byte(0);
  char32_t point = byte(0) & (0x7f >> length);
  for (std::size_t i = 1; i < length; ++i) point = (point << 6) | (byte(i) & 0x3f);
  return point;
}

// Characters that are not control characters but that a viewer still reads as more than text:
// the line and paragraph separators, which editors and some terminals take for a line end, and
// the bidirectional embeddings, overrides and isolates, which make a viewer show what follows
// them in another order than it was written.
bool ReordersOrBreaks(char32_t point) {
  return point == 0x2028 || point == 0x2029 || (point >= 0x202a && point <= 0x202e) ||
         (point >= 0x2066 && point <= 0x2069);
}

// Appends text to out with every byte that could start a line, move a terminal's cursor or be
// read otherwise than as text written as an escape: line feed, tab and carriage return as \n, \t,
// \r; other control characters, C1 ones written in UTF-8 among them, as \u00XX; the line and
// paragraph separators and the bidirectional controls as \u20XX; bytes that are not UTF-8 as
// \xXX; a backslash, and `quote` when given, behind a backslash. Stops before a character whose
// writing would take `out` past `limit`; returns the bytes of text it took.
std::size_t AppendEscaped(std::string& out, std::string_view text, char quote,
                          std::size_t limit = std::string::npos) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t length = Utf8Length(text.substr(i));
    const char32_t point = length > 1 ? CodePoint(text.substr(i), length) : 0;
    const bool escaped = (point >= 0x80 && point < 0xa0) || ReordersOrBreaks(point);
    std::string piece;
    std::size_t taken = 1;
    if (length > 1 && !escaped) {
      piece = text.substr(i, length);
      taken = length;
    } else if (escaped) {
      piece = "\\u";
      AppendHex(piece, static_cast<char>(point >> 8), kLowerDigits);
      AppendHex(piece, static_cast<char>(point & 0xff), kLowerDigits);
      taken = length;
    } else {
      const char c = text[i];
      const auto byte = static_cast<unsigned char>(c);
      if (c == '\\' || (quote != '\0' && c == quote)) {
        piece = {'\\', c};
      } else if (c == '\n') {
        piece = "\\n";
      } else if (c == '\t') {
        piece = "\\t";
      } else if (c == '\r') {
        piece = "\\r";
      } else if (byte < 0x20 || byte == 0x7f) {
        piece = "\\u00";
        AppendHex(piece, c, kLowerDigits);
      } else if (byte >= 0x80) {
        piece = "\\x";
        AppendHex(piece, c, kLowerDigits);
      } else {
        piece = std::string(1, c);
      }
    }
    if (limit != std::string::npos && out.size() + piece.size() > limit) break;
    out += piece;
    i += taken;
  }
  return i;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  AppendEscaped(out, text, '"');
  out += '"';
  return out;
}

Escaped EscapeUpTo(std::string_view text, std::size_t limit) {
  Escaped escaped;
  escaped.Taken = AppendEscaped(escaped.Text, text, '\0', limit);
  return escaped;
}

std::string LowerFirst(std::string text) {
  const auto isCapital = [](char c) { return c >= 'A' && c <= 'Z'; };
  if (!text.empty() && isCapital(text[0]) && (text.size() < 2 || !isCapital(text[1]))) {
    text[0] = ToLower(text[0]);
  }
  return text;
}

}  // namespace text
