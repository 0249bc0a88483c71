/*
 * Turns what a handler collected in a ResponseWriter into the header bytes to send. ReplyProblem
 * belongs before ReplyHeader, which copies field values as they are, so a line end in one would
 * split the header. The body is not part of the result and is left to the caller to send.
 */
#include "reply.hpp"

#include <boost/beast/http/status.hpp>
#include <ctime>
#include <string_view>

#include "text.hpp"

namespace httpserver {
namespace {

namespace http = boost::beast::http;

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

// The Date header changes once a second: formatted once a second and thread, it costs a reply
// about 1,500 instructions less, a ninth of a 404 (bench/RESULTS.md).
std::string_view HttpDate() {
  thread_local text::PerSecond date;
  return date.Get(std::time(nullptr), [](std::time_t now, char* text, std::size_t size) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    return std::strftime(text, size, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  });
}

// A status unknown to Beast gives its placeholder text, not an empty one.
std::string_view Reason(unsigned status) {
  return http::obsolete_reason(static_cast<http::status>(status));
}

}  // namespace

std::string ReplyProblem(const ResponseWriter& w) {
  if (w.Status() < 100 || w.Status() > 999) {
    return "status " + std::to_string(w.Status()) + " out of range";
  }
  for (const auto& field : w.Headers()) {
    const std::string_view value = field.value();
    // The length is given because the literal holds a NUL, at which a plain conversion would stop.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      return "header " + std::string(field.name_string()) + " holds a line end or NUL";
    }
  }
  return {};
}

std::string ReplyHeader(const ResponseWriter& w, const ReplyTo& to) {
  std::string out;
  out.reserve(256);
  out.append("HTTP/1.1 ").append(std::to_string(w.Status())).append(" ");
  out.append(Reason(w.Status())).append("\r\n");
  bool typed = false;
  for (const auto& field : w.Headers()) {
    // Here continue drops the field, while break just leaves the switch, so a Content-Type is
    // noted and still copied.
    switch (field.name()) {
      case http::field::date:
      case http::field::content_length:
      case http::field::transfer_encoding:
      case http::field::connection:
        continue;
      case http::field::content_type:
        typed = true;
        break;
      default:
        break;
    }
    out.append(field.name_string()).append(": ").append(field.value()).append("\r\n");
  }
  out.append("Date: ").append(HttpDate()).append("\r\n");
  if (!w.Body().empty() && !typed) out.append("Content-Type: ").append(kTextPlain).append("\r\n");
  // A HEAD reply without a body gets no length, as 0 might be untrue for the matching GET.
  if (!to.Head || !w.Body().empty()) {
    out.append("Content-Length: ").append(std::to_string(w.Body().size())).append("\r\n");
  }
  if (!to.KeepAlive) {
    out.append("Connection: close\r\n");
  } else if (to.RequestVersion == 10) {
    out.append("Connection: keep-alive\r\n");
  }
  return out.append("\r\n");
}

ResponseWriter Plain(unsigned status) {
  ResponseWriter w;
  w.WriteHeader(status);
  // For 404 the body is "404 Not Found". Write's own default of 200 has no effect, as the status
  // is already set.
  w.Write(std::to_string(status) + " " + std::string(Reason(status)));
  return w;
}

}  // namespace httpserver
