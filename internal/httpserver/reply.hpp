// A reply's bytes as the server sends them: the header it completes for what a handler wrote, and
// the replies of its own.
#pragma once

#include <string>

#include "handler.hpp"

namespace httpserver {

// Why the server cannot send what the handler wrote (a status outside 100-999, a header value
// holding a line end or NUL), or empty text when it can.
std::string ReplyProblem(const ResponseWriter& w);

// What the reply's header depends on beyond what the handler wrote.
struct ReplyTo {
  bool Head;                // the request was HEAD: the body is not sent
  bool KeepAlive;           // the connection carries on after the reply
  unsigned RequestVersion;  // 10 or 11, as the request said
};

// The reply's header: the status line, the handler's fields but those the server sets itself,
// Date, a text/plain Content-Type when the handler set none and there is a body, Content-Length
// and Connection. A reply to HEAD gets the length its body would have had, when it would have had
// one.
std::string ReplyHeader(const ResponseWriter& w, const ReplyTo& to);

// A reply of the server's own: the status and "STATUS REASON" as its body.
ResponseWriter Plain(unsigned status);

}  // namespace httpserver
