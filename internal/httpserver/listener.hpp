// Opens the TCP listener for a "host:port" address.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <expected>
#include <string>
#include <string_view>

#include "errors.hpp"

namespace httpserver {

struct HostPort {
  std::string Host;  // without brackets; empty for all interfaces
  std::string Port;  // a number or a service name
};

// Splits "host:port", "[v6]:port" or ":port". Fails with "missing port in address",
// "too many colons in address", "missing ']' in address" or "unexpected '[' in address" (or ']'
// when that is the stray one).
std::expected<HostPort, errors::Error> SplitHostPort(std::string_view address);

// The text of an error from the system or Asio, in the lower case of the service's messages.
std::string ErrorText(const boost::system::error_code& ec);

// "host:port", the host in brackets when it is IPv6: "127.0.0.1:8080", "[::1]:8080".
std::string JoinHostPort(const boost::asio::ip::tcp::endpoint& endpoint);

// Opens, binds (with SO_REUSEADDR) and listens on address; empty address means ":80", and an
// empty host means every interface, IPv6 and IPv4 together where the system allows. Fails with
// "listen tcp ADDRESS: REASON", where REASON names the failing step ("bind: address already in
// use", "missing port in address", "lookup HOST: ...").
std::expected<boost::asio::ip::tcp::acceptor, errors::Error> OpenListener(
    boost::asio::io_context& context, std::string_view address);

// Takes `fd`, a listening socket handed over by the service manager, when it is a listening TCP
// socket bound where `address` says (for an empty host, any address on its port). Otherwise
// leaves `fd` open and says where it is bound ("127.0.0.1:8080"), or what it is instead.
std::expected<boost::asio::ip::tcp::acceptor, std::string> AdoptListener(
    boost::asio::io_context& context, std::string_view address, int fd);

}  // namespace httpserver
