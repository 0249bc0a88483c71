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

// Whether a new listener may share its port with the one in use while it takes over from it.
enum class PortSharing {
  None,       // the port must be free
  WithInUse,  // SO_REUSEPORT on both, so that an address overlapping the one in use binds
};

// An acceptor on `context`, not yet open. Asio throws when the reactor behind it cannot be made
// (no descriptor left for its epoll set): that comes back as the error.
std::expected<boost::asio::ip::tcp::acceptor, boost::system::error_code> NewAcceptor(
    boost::asio::io_context& context);

// Opens, binds (with SO_REUSEADDR) and listens on address; empty address means ":80", and an
// empty host means every interface, IPv6 and IPv4 together where the system allows. Fails with
// "listen tcp ADDRESS: REASON", where REASON names the failing step ("bind: address already in
// use", "missing port in address", "lookup HOST: ..."). With PortSharing::WithInUse, `inUse` (a
// listening socket's descriptor) is made to share its port too, until StopSharing.
std::expected<boost::asio::ip::tcp::acceptor, errors::Error> OpenListener(
    boost::asio::io_context& context, std::string_view address,
    PortSharing sharing = PortSharing::None, int inUse = -1);

// Ends a port's sharing once the listener it was shared with is closed, so that no other
// process can bind it beside `fd`.
void StopSharing(int fd);

// Stops `fd` listening, for every process that holds a copy of it (the service manager's store
// among them), so that its address is free at once; connections still waiting in its queue are
// reset. The descriptor stays open.
void StopListening(int fd);

// Takes `fd`, a listening socket handed over by the service manager, when it is a listening TCP
// socket bound where `address` says: the same address family, address and port, and for an empty
// host, every interface of IPv6 and IPv4 together (or of IPv4 alone on a host without IPv6).
// Otherwise leaves `fd` open and says where it is bound ("127.0.0.1:8080"), or what it is
// instead.
std::expected<boost::asio::ip::tcp::acceptor, std::string> AdoptListener(
    boost::asio::io_context& context, std::string_view address, int fd);

}  // namespace httpserver
