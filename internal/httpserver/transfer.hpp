// Moving a request's and a reply's bytes over a connection, each wait bounded by the deadline of
// the connection's phase. Failures come back as error codes; nothing throws.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/error_code.hpp>
#include <string_view>

#include "timedsocket.hpp"

namespace httpserver {

using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// Reads what the socket holds into the buffer, waiting for it up to the deadline when it holds
// nothing yet (timed_out then). Input that had arrived by the deadline is still read: the
// deadline ends waits, not reads.
boost::asio::awaitable<boost::system::error_code> ReadMore(TimedSocket& c);

// Parses the request's header from what has been read and what comes, up to the deadline.
// Empty lines before the request line are skipped.
boost::asio::awaitable<boost::system::error_code> ReadHeader(TimedSocket& c, Parser& parser);

// Reads and drops the request's body, up to framing::kDropLimit bytes in all: what has arrived,
// and when `wait` is set what comes up to the deadline. True when the whole body has been read.
boost::asio::awaitable<bool> DropBody(TimedSocket& c, Parser& parser, bool wait);

// Writes head then body, waiting for room up to the deadline (timed_out then).
boost::asio::awaitable<boost::system::error_code> WriteAll(TimedSocket& c, std::string_view head,
                                                           std::string_view body);

// Closes the sending side, then drops what the client still sends for a short while before the
// socket closes, so the last reply reaches the client rather than a reset.
boost::asio::awaitable<void> CloseGently(TimedSocket& c);

}  // namespace httpserver
