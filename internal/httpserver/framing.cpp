#include "framing.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

namespace httpserver::framing {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool AllOf(std::string_view text, bool (*allowed)(char)) {
  return std::all_of(text.begin(), text.end(), allowed);
}

// A host's name or IPv4 address: unreserved characters, percent escapes and sub-delimiters.
bool IsNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool IsLiteralChar(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
}

bool IsPort(std::string_view port) { return AllOf(port, IsDigit); }

bool IsHost(std::string_view value) {
  if (value.starts_with('[')) {
    const std::size_t close = value.find(']');
    if (close == std::string_view::npos || !AllOf(value.substr(1, close - 1), IsLiteralChar)) {
      return false;
    }
    const std::string_view after = value.substr(close + 1);
    return after.empty() || (after.front() == ':' && IsPort(after.substr(1)));
  }
  const std::size_t colon = value.find(':');
  if (colon == std::string_view::npos) return AllOf(value, IsNameChar);
  return AllOf(value.substr(0, colon), IsNameChar) && IsPort(value.substr(colon + 1));
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::size_t LeadingEmptyLines(std::string_view data) {
  std::size_t skipped = 0;
  for (;;) {
    const std::string_view rest = data.substr(skipped);
    if (rest.starts_with("\r\n")) {
      skipped += 2;
    } else if (rest.starts_with('\n') || rest == "\r") {
      skipped += 1;
    } else {
      return skipped;
    }
  }
}

unsigned MethodRefusal(std::string_view method) { return method.size() > kMethodLimit ? 501 : 0; }

unsigned TargetRefusal(std::string_view target) { return target.size() > kLineLimit ? 414 : 0; }

unsigned FieldRefusal(std::string_view name, std::string_view value) {
  return name.size() + value.size() > kLineLimit ? 431 : 0;
}

unsigned VersionRefusal(std::string_view requestLine) {
  // METHOD SP TARGET SP HTTP/D.D
  const std::size_t first = requestLine.find(' ');
  const std::size_t last = requestLine.rfind(' ');
  if (first == std::string_view::npos || first == 0 || last == first || last == first + 1) {
    return 400;
  }
  const std::string_view version = requestLine.substr(last + 1);
  const bool wellFormed = version.size() == 8 && version.starts_with("HTTP/") &&
                          IsDigit(version[5]) && version[6] == '.' && IsDigit(version[7]);
  return wellFormed && version[5] != '1' ? 505 : 400;
}

unsigned HostRefusal(unsigned version, std::span<const std::string_view> hosts) {
  if (hosts.size() > 1 || (hosts.empty() && version == 11)) return 400;
  for (std::string_view host : hosts) {
    if (!IsHost(host)) return 400;
  }
  return 0;
}

unsigned TransferEncodingRefusal(unsigned version, std::span<const std::string_view> values) {
  if (values.empty()) return 0;
  if (version < 11) return 400;
  std::vector<std::string_view> codings;
  for (std::string_view value : values) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = value.find(',', start);
      const std::string_view coding = Trim(value.substr(start, comma - start));
      if (!coding.empty()) codings.push_back(coding);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  const auto chunked = [](std::string_view coding) {
    return EqualsIgnoringCase(coding, "chunked");
  };
  if (codings.empty() || !chunked(codings.back())) return 400;
  return std::count_if(codings.begin(), codings.end(), chunked) == 1 ? 0 : 400;
}

}  // namespace httpserver::framing
