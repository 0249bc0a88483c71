/*
 * Judges a request by its framing: each refusal check returns 0 to accept or the HTTP status to
 * refuse with. HeaderRefusal turns a parser's error into such a status, while RequestRefusal runs
 * the checks over a parsed header and stops at the first refusal. Afterwards decides whether the
 * connection can carry another request. No state is kept between calls.
 */
#include "framing.hpp"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <boost/container/small_vector.hpp>
#include <vector>

#include "text.hpp"

namespace httpserver::framing {
namespace {

bool AllOf(std::string_view text, bool (*allowed)(char)) {
  return std::all_of(text.begin(), text.end(), allowed);
}

// A host's name or IPv4 address: unreserved characters, percent escapes and sub-delimiters.
bool IsNameChar(char c) {
  return text::IsAlpha(c) || text::IsDigit(c) ||
         std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool IsLiteralChar(char c) { return text::HexValue(c) >= 0 || c == ':' || c == '.'; }

bool IsPort(std::string_view port) { return AllOf(port, text::IsDigit); }

// For [::1]:8080 the bracket closes at 4, ::1 is checked as the literal and 8080 as the port. An
// empty name or port passes, since AllOf is true of empty text.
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
  // Split at the first colon: in a:1:2 the port is 1:2, which fails.
  return AllOf(value.substr(0, colon), IsNameChar) && IsPort(value.substr(colon + 1));
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::size_t LeadingEmptyLines(std::string_view data) {
  std::size_t skipped = 0;
  for (;;) {
    const std::string_view rest = data.substr(skipped);
    if (rest.starts_with("\r\n")) {
      skipped += 2;
    } else if (rest.starts_with('\n') || rest == "\r") {
      // A lone carriage return counts only as the last byte, when its line feed may still be on
      // the way; a line feed arriving later counts by itself.
      skipped += 1;
    } else {
      return skipped;
    }
  }
}

unsigned MethodRefusal(std::string_view method, const RequestLimits& limits) {
  return method.size() > limits.Method ? 501 : 0;
}

unsigned TargetRefusal(std::string_view target, const RequestLimits& limits) {
  return target.size() > limits.Line ? 414 : 0;
}

unsigned FieldRefusal(std::string_view name, std::string_view value, const RequestLimits& limits) {
  return name.size() + value.size() > limits.Line ? 431 : 0;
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
                          text::IsDigit(version[5]) && version[6] == '.' &&
                          text::IsDigit(version[7]);
  // HTTP/2.0 gives 505; HTTP/1.7, or anything malformed such as HTTP/2, gives 400.
  return wellFormed && version[5] != '1' ? 505 : 400;
}

unsigned HostRefusal(unsigned version, std::span<const std::string_view> hosts) {
  // 11 stands for HTTP/1.1, which requires Host; HTTP/1.0 may leave it out, but neither may repeat
  // it.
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
      // Without a comma the count is huge and substr stops at the end. From "gzip, chunked" come
      // gzip, then chunked from position 5 with its space trimmed.
      const std::string_view coding = Trim(value.substr(start, comma - start));
      if (!coding.empty()) codings.push_back(coding);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  const auto chunked = [](std::string_view coding) {
    return text::EqualIgnoringCase(coding, "chunked");
  };
  // The body's end can only be found when chunked is applied last; a field of nothing but commas
  // leaves no coding and is refused too.
  if (codings.empty() || !chunked(codings.back())) return 400;
  return std::count_if(codings.begin(), codings.end(), chunked) == 1 ? 0 : 400;
}

unsigned HeaderRefusal(const boost::system::error_code& ec, std::string_view buffered) {
  namespace http = boost::beast::http;
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return 431;
  // bad_method only lends its category here. Errors from elsewhere, such as the socket's, and a
  // client that stopped sending get 0: no status to reply with.
  if (ec.category() != http::make_error_code(http::error::bad_method).category() ||
      ec == http::error::end_of_stream || ec == http::error::partial_message) {
    return 0;
  }
  if (ec == http::error::bad_version) {
    return VersionRefusal(buffered.substr(0, buffered.find("\r\n")));
  }
  return 400;
}

unsigned RequestRefusal(const RequestHeader& header, bool chunked, const RequestLimits& limits) {
  namespace http = boost::beast::http;
  if (const unsigned s = MethodRefusal(header.method_string(), limits)) return s;
  if (const unsigned s = TargetRefusal(header.target(), limits)) return s;
  // Each Host and Transfer-Encoding field is gathered, since a repeated one matters to the checks
  // below; the views point into header.
  boost::container::small_vector<std::string_view, 2> hosts;
  boost::container::small_vector<std::string_view, 2> codings;
  for (const auto& field : header) {
    if (const unsigned s = FieldRefusal(field.name_string(), field.value(), limits)) return s;
    if (field.name() == http::field::host) hosts.push_back(field.value());
    if (field.name() == http::field::transfer_encoding) codings.push_back(field.value());
  }
  const unsigned version = header.version();
  if (const unsigned s = HostRefusal(version, hosts)) return s;
  if (const unsigned s = TransferEncodingRefusal(version, codings)) return s;
  // The parser frames the body by its own reading of the codings; the two must agree.
  return !codings.empty() && !chunked ? 400 : 0;
}

AfterReply Afterwards(const RequestEnd& end, std::size_t dropLimit) {
  if (!end.KeepAlive) return AfterReply::Close;
  if (end.BodyRead) return AfterReply::Continue;
  // A client expecting 100 Continue may never send the body, and without a length its size is
  // unknown, so both close. With a dropLimit of 1000, a length of 1000 is dropped and 1001 closes.
  if (!end.ExpectsContinue && end.ContentLength && *end.ContentLength <= dropLimit) {
    return AfterReply::DropBodyThenContinue;
  }
  return AfterReply::Close;
}

}  // namespace httpserver::framing
