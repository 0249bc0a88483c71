#include <cstddef>
#include <cstdio>

#include "checks.hpp"

namespace fuzz {
namespace {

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

std::string Describe(const std::expected<config::LoadedConfig, errors::Error>& result) {
  if (!result) return "error \"" + result.error().Message() + "\"";
  std::string text = "record " + WriteConfigJson(result->Config);
  for (const std::string& warning : result->Warnings) text += ", warning \"" + warning + "\"";
  return text;
}

// Piece sizes taken from the input itself, so each input is split the same way every run.
std::expected<config::LoadedConfig, errors::Error> DecodeInPieces(std::string_view input) {
  std::size_t at = 0;
  return config::DecodeConfig([&]() -> std::expected<std::string_view, errors::Error> {
    if (at >= input.size()) return std::string_view();
    const std::size_t size = 1 + static_cast<unsigned char>(input[at]) % 7;
    std::string_view piece = input.substr(at, size);
    at += piece.size();
    return piece;
  });
}

// "line N, column M: " and some words; N and M count from 1.
bool NamesPosition(std::string_view message) {
  const auto number = [&message]() {
    std::size_t digits = 0;
    while (digits < message.size() && message[digits] >= '0' && message[digits] <= '9') ++digits;
    const bool counted = digits > 0 && message[0] != '0';
    message.remove_prefix(digits);
    return counted;
  };
  const auto word = [&message](std::string_view text) {
    if (!message.starts_with(text)) return false;
    message.remove_prefix(text.size());
    return true;
  };
  return word("line ") && number() && word(", column ") && number() && word(": ") &&
         !message.empty();
}

}  // namespace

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
  const auto whole = config::DecodeConfig(input);
  const auto pieces = DecodeInPieces(input);
  if (Describe(whole) != Describe(pieces)) {
    return "whole input gave " + Describe(whole) + ", in pieces " + Describe(pieces);
  }
  if (!whole) {
    if (!NamesPosition(whole.error().Message())) {
      return "error without line and column: " + whole.error().Message();
    }
    return std::nullopt;
  }
  const std::string written = WriteConfigJson(whole->Config);
  const auto again = config::DecodeConfig(written);
  if (!again) return "written record " + written + " does not decode: " + again.error().Message();
  if (!(again->Config == whole->Config) || !again->Warnings.empty()) {
    return "written record " + written + " decodes to " + Describe(again);
  }
  return std::nullopt;
}

}  // namespace fuzz
