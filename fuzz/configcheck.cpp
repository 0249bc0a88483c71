/*
 * Checks the configuration decoder against itself on arbitrary input, with no second decoder to
 * compare with. CheckConfig decodes the input and takes one of two ways. A refusal must name a
 * place in the input, and the input cut just after that place must be refused in the same words.
 * An accepted record is written out again by WriteConfigJson and must decode to an equal record
 * without warnings. Nothing is kept between calls.
 */
#include <charconv>
#include <cstddef>
#include <cstdio>

#include "checks.hpp"

namespace fuzz {
namespace {

// Appends text as a quoted JSON string. The quote, the backslash and control bytes are escaped, as
// JSON allows none of them bare inside a string.
void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        // Without the cast, where char is signed, bytes from 0x80 up would be negative, count as
        // below 0x20 and be escaped one by one, which would break up UTF-8 sequences.
        if (static_cast<unsigned char>(c) < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(c));
          out += escape;
        } else {
          // Bytes from 0x80 up pass as they are: the decoder only gives valid UTF-8.
          out += c;
        }
    }
  }
  out += '"';
}

// CheckConfig compares two results by this text, so whatever is to count as a difference (message,
// record, warnings and their order) has to appear in it.
std::string Describe(const std::expected<config::LoadedConfig, errors::Error>& result) {
  if (!result) return "error \"" + result.error().Message() + "\"";
  std::string text = "record " + WriteConfigJson(result->Config);
  for (const std::string& warning : result->Warnings) text += ", warning \"" + warning + "\"";
  return text;
}

// The offset of the byte that an error's "line N, column M: " names, both counted from 1; nothing
// when the message does not begin so or names no byte of input (the end is one past the last).
std::optional<std::size_t> NamedOffset(std::string_view input, std::string_view message) {
  // This and word below take what they match off the front of message, so the calls further down
  // must follow the order of the text.
  const auto number = [&message]() -> std::optional<std::size_t> {
    std::size_t value = 0;
    const auto [end, err] = std::from_chars(message.data(), message.data() + message.size(), value);
    // A leading 0 rules out both the number 0, as counting starts at 1, and padded forms such as
    // 07. The error is tested first: an empty message has no message[0].
    if (err != std::errc() || message[0] == '0') return std::nullopt;
    message.remove_prefix(end - message.data());
    return value;
  };
  const auto word = [&message](std::string_view text) {
    if (!message.starts_with(text)) return false;
    message.remove_prefix(text.size());
    return true;
  };
  if (!word("line ")) return std::nullopt;
  const auto line = number();
  if (!line || !word(", column ")) return std::nullopt;
  const auto column = number();
  if (!column || !word(": ") || message.empty()) return std::nullopt;
  std::size_t lineStart = 0;
  for (std::size_t n = 1; n < *line; ++n) {
    lineStart = input.find('\n', lineStart);
    if (lineStart == std::string_view::npos) return std::nullopt;
    ++lineStart;
  }
  const std::size_t offset = lineStart + *column - 1;
  const std::size_t lineEnd = input.find('\n', lineStart);
  // An offset equal to lineEnd names the line end itself and is allowed, as is one equal to the
  // input's size, which stands for the end of input. Beyond either, the column does not exist on
  // that line.
  if (offset > input.size() || (lineEnd != std::string_view::npos && offset > lineEnd)) {
    return std::nullopt;
  }
  return offset;
}

}  // namespace

// Writes the five fields and nothing else, with the numbers unquoted. A field added to
// BrokerConfig has to be added here too, or a record that sets it will not survive the round trip.
std::string WriteConfigJson(const config::BrokerConfig& record) {
  std::string out = "{\"Address\":";
  AppendJsonString(out, record.Address);
  out += ",\"ReadTimeout\":" + std::to_string(record.ReadTimeout);
  out += ",\"WriteTimeout\":" + std::to_string(record.WriteTimeout);
  out += ",\"Uri\":";
  AppendJsonString(out, record.Uri);
  out += ",\"ZoneName\":";
  AppendJsonString(out, record.ZoneName);
  out += "}";
  return out;
}

std::optional<std::string> CheckConfig(std::string_view input) {
  const auto whole = config::DecodeBrokerConfig(input);
  if (!whole) {
    const std::string& message = whole.error().Message();
    const auto offset = NamedOffset(input, message);
    if (!offset) return "error without the line and column of a byte of the input: " + message;
    // The fault shows at the byte named, so the bytes after it play no part.
    if (*offset < input.size()) {
      // The + 1 keeps the named byte itself in the cut input, as that byte is what shows the
      // fault.
      const auto cut = config::DecodeBrokerConfig(input.substr(0, *offset + 1));
      if (Describe(cut) != Describe(whole)) {
        return "input cut after the byte named gave " + Describe(cut) + ", whole " +
               Describe(whole);
      }
    }
    return std::nullopt;
  }
  const std::string written = WriteConfigJson(whole->Config);
  const auto again = config::DecodeBrokerConfig(written);
  if (!again) return "written record " + written + " does not decode: " + again.error().Message();
  // Warnings about the original input are no failure; a record written from the decoded fields
  // alone must raise none.
  if (!(again->Config == whole->Config) || !again->Warnings.empty()) {
    return "written record " + written + " decodes to " + Describe(again);
  }
  return std::nullopt;
}

}  // namespace fuzz
