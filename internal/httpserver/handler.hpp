// What a request handler sees: the request as received and a writer for its reply.
// The server completes the reply (Date, Content-Length, a default Content-Type) and sends it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace httpserver {

// One request's line and headers, and when its reply is due. The body is not part of it: the
// server reads and drops what the handler does not need once the reply is out.
class Request {
 public:
  Request(std::string_view method, std::string_view target,
          std::chrono::steady_clock::time_point replyDue)
      : method_(method), target_(target), replyDue_(replyDue) {}

  // The method exactly as received, letter case included.
  std::string_view Method() const { return method_; }
  // The request target as received: path and query, not decoded.
  std::string_view Target() const { return target_; }
  // The write deadline: a handler that has not returned by then has its reply given up.
  std::chrono::steady_clock::time_point ReplyDue() const { return replyDue_; }

 private:
  std::string_view method_;
  std::string_view target_;
  std::chrono::steady_clock::time_point replyDue_;
};

// Collects a reply. The status is the first one written (200 when the handler only writes a
// body); headers set after that still go out, as the reply is sent only when the handler returns.
class ResponseWriter {
 public:
  void SetHeader(std::string_view name, std::string_view value);
  void WriteHeader(unsigned status);
  void Write(std::string_view data);

  unsigned Status() const { return status_ == 0 ? 200 : status_; }
  const std::string& Body() const { return body_; }
  const boost::beast::http::fields& Headers() const { return headers_; }

 private:
  unsigned status_ = 0;
  std::string body_;
  boost::beast::http::fields headers_;
};

// A request's handler. The server cancels what it waits for (per-operation cancellation, as Asio's
// operations understand it) once the reply can no longer be sent: the write timeout has passed,
// or the client has gone away.
using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter&, const Request&)>;

}  // namespace httpserver
