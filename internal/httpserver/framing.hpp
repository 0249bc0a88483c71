// The rules that decide whether a request can be read unambiguously and is worth handling, as
// pure functions over its parts. Each returns the status to refuse the request with, or 0.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "options.hpp"
#include "requestmemory.hpp"

namespace httpserver::framing {

// How many bytes of empty lines ("\r\n" or a bare "\n") begin data: what a client may send before
// a request line (a stray line end after a body), to be skipped. A lone '\r' at the end counts
// too, as its '\n' may be on the way.
std::size_t LeadingEmptyLines(std::string_view data);

// 501 for a method longer than limits.Method.
unsigned MethodRefusal(std::string_view method, const RequestLimits& limits);
// 414 for a target longer than limits.Line.
unsigned TargetRefusal(std::string_view target, const RequestLimits& limits);
// 431 for a field whose name and value together are longer than limits.Line.
unsigned FieldRefusal(std::string_view name, std::string_view value, const RequestLimits& limits);

// For a request line the parser refused as a bad version: 505 when the line is well formed but for
// a major version other than 1 ("HTTP/2.0", "HTTP/0.9"), else 400 (the line up to its end given).
unsigned VersionRefusal(std::string_view requestLine);

// 400 unless the Host fields fit the version (HTTP/1.1: exactly one; HTTP/1.0: at most one), and
// each value is an empty text or a host ("example.org", "192.0.2.1", "[2001:db8::1]") with an
// optional ":port".
unsigned HostRefusal(unsigned version, std::span<const std::string_view> hosts);

// 400 when Transfer-Encoding fields are present but their codings do not end in one "chunked", or
// the request is HTTP/1.0: the body's end would then be unknown, or known differently to the
// parser and to a proxy in front of it.
unsigned TransferEncodingRefusal(unsigned version, std::span<const std::string_view> values);

// The status to refuse a request with whose header could not be read (the parser's or the
// socket's error, and what had been read), or 0 when the connection just ends: a client that sent
// no whole request (closed, cut off, timed out) gets no reply.
unsigned HeaderRefusal(const boost::system::error_code& ec, std::string_view buffered);

// The status to refuse a whole header with by the rules above, or 0. `chunked` is the parser's own
// reading of the body's framing, which must agree with the Transfer-Encoding fields.
unsigned RequestRefusal(const RequestHeader& header, bool chunked, const RequestLimits& limits);

// What becomes of a connection once its reply is out.
enum class AfterReply {
  Continue,              // the request's body has been read: on to the next request
  DropBodyThenContinue,  // the rest of a body of known, small length is read and dropped first
  Close,                 // the reply says Connection: close, and the connection closes
};

// What is known of a request once its handler has returned.
struct RequestEnd {
  bool KeepAlive;        // the request allows it and the server is not stopping
  bool BodyRead;         // the body, if any, has been read whole
  bool ExpectsContinue;  // the client waits to be asked for its body
  std::optional<std::uint64_t> ContentLength;  // as announced, if it was
};

// A body that waits to be asked for, or whose end is unknown and not in yet, or that is longer
// than dropLimit, closes the connection.
AfterReply Afterwards(const RequestEnd& end, std::size_t dropLimit);

}  // namespace httpserver::framing
