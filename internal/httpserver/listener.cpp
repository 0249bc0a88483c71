/*
 * Gets a listening TCP socket for a textual address, either by opening a new one or by adopting a
 * descriptor that already listens. Both ways read the address through Shown and Resolve, which
 * split it, look up the port and then the host, so the same text means the same place to both. To
 * take over from a listener in use, OpenListener marks both sockets as sharing the port, and
 * StopSharing clears the mark on the remaining one after the other is closed. Failures come back
 * as std::expected errors, with a socket opened here closed first.
 */
#include "listener.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <charconv>
#include <cstring>

#include "reactor.hpp"

namespace httpserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The last colon divides host and port, and a bracketed host must end right before it. In
// "[::1]:8080" the ']' is at 4 and the colon at 5, giving "::1" and "8080". A bare "::1" splits at
// its second colon, and the colon left in the host gives "too many colons in address".
std::expected<HostPort, errors::Error> SplitHostPort(std::string_view address) {
  auto fail = [](std::string reason) { return std::unexpected(errors::Error(std::move(reason))); };
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  if (!address.empty() && address.front() == '[') {
    std::size_t close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    // Has to come before the next test, which reads the character after ']'. It also catches
    // "[::1]", where the last colon found lies inside the brackets.
    if (close + 1 == address.size()) return fail("missing port in address");
    if (close + 1 != colon) {
      return fail(address[close + 1] == ':' ? "too many colons in address"
                                            : "missing port in address");
    }
    host = address.substr(1, close - 1);
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (std::size_t bracket = host.find_first_of("[]"); bracket != std::string_view::npos) {
    return fail(std::string("unexpected '") + host[bracket] + "' in address");
  }
  std::string_view port = address.substr(colon + 1);
  if (port.empty()) return fail("missing port in address");
  return HostPort{std::string(host), std::string(port)};
}

std::string ErrorText(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() ? errors::SystemText(ec.value())
                                                           : ec.message();
}

std::string JoinHostPort(const tcp::endpoint& endpoint) {
  const std::string host = endpoint.address().to_string();
  const std::string port = std::to_string(endpoint.port());
  return endpoint.address().is_v6() ? "[" + host + "]:" + port : host + ":" + port;
}

namespace {

// Tries a decimal number first, then a TCP service name. "70000" parses but exceeds 65535, and a
// number too big for unsigned is out of range: both are invalid ports and are not looked up as
// names. "80a" parses just in part, so it goes to the service lookup.
std::expected<unsigned short, std::string> ResolvePort(const std::string& port) {
  unsigned value = 0;
  auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (err == std::errc() && end == port.data() + port.size()) {
    if (value > 65535) return std::unexpected("invalid port");
    return static_cast<unsigned short>(value);
  }
  if (err == std::errc::result_out_of_range) return std::unexpected("invalid port");
  servent entry{};
  servent* found = nullptr;
  char scratch[1024];
  // A name that is not found can return 0 with a null result, so both are tested. The entry's
  // strings live in scratch, and its port is in network byte order.
  if (getservbyname_r(port.c_str(), "tcp", &entry, scratch, sizeof scratch, &found) != 0 ||
      found == nullptr) {
    return std::unexpected("unknown port");
  }
  return ntohs(static_cast<std::uint16_t>(found->s_port));
}

// A host name resolves to its first IPv4 address when it has one, as most clients try that first.
std::expected<asio::ip::address, std::string> ResolveHost(asio::io_context& context,
                                                          const std::string& host) {
  boost::system::error_code ec;
  // A literal address returns here without a lookup. Anything else goes to the resolver, which
  // blocks the calling thread until it answers.
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) return literal;
  tcp::resolver resolver(context);
  auto results = resolver.resolve(host, "", tcp::resolver::address_configured, ec);
  if (ec || results.empty()) {
    std::string reason = ec ? ec.message() : "no such host";
    if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again) {
      reason = "no such host";
    }
    return std::unexpected("lookup " + host + ": " + reason);
  }
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) return entry.endpoint().address();
  }
  // No IPv4 address was found, so the first result serves; the list is known not to be empty by
  // now.
  return results.begin()->endpoint().address();
}

std::string Reason(const char* step, const boost::system::error_code& ec) {
  return std::string(step) + ": " + ErrorText(ec);
}

// Where the listener for `address` is bound; an empty host means every interface, IPv6 and IPv4
// together where the system allows (dualStack).
struct Place {
  tcp::endpoint Endpoint;
  bool DualStack = false;
};

// The port is resolved before the host, so a bad port fails without waiting for a name lookup. An
// empty host becomes the unspecified IPv6 address with DualStack set; a given host binds just the
// one address it resolves to.
std::expected<Place, std::string> Resolve(asio::io_context& context, std::string_view shown) {
  auto hostPort = SplitHostPort(shown);
  if (!hostPort) return std::unexpected(hostPort.error().Message());
  auto port = ResolvePort(hostPort->Port);
  if (!port) return std::unexpected(port.error());
  if (hostPort->Host.empty()) return Place{tcp::endpoint(tcp::v6(), *port), true};
  auto host = ResolveHost(context, hostPort->Host);
  if (!host) return std::unexpected(host.error());
  return Place{tcp::endpoint(*host, *port), false};
}

std::string Shown(std::string_view address) {
  return address.empty() ? ":80" : std::string(address);
}

}  // namespace

std::expected<tcp::acceptor, boost::system::error_code> NewAcceptor(asio::io_context& context) {
  try {
    return tcp::acceptor(context);
  } catch (const boost::system::system_error& e) {
    return std::unexpected(e.code());
  }
}

std::expected<tcp::acceptor, errors::Error> OpenListener(asio::io_context& context,
                                                         std::string_view address,
                                                         PortSharing sharing, int inUse) {
  const std::string shown = Shown(address);
  // A system error keeps its code, so that a caller can tell a want of descriptors.
  auto fail = [&](const std::string& reason, boost::system::error_code ec = {}) {
    // On POSIX a system error's value is an errno, so under the generic category it compares with
    // std::errc. Without an error passed in, the value is 0, which means no code.
    const std::error_code code = ec.category() == boost::system::system_category()
                                     ? std::error_code(ec.value(), std::generic_category())
                                     : std::error_code();
    return std::unexpected(errors::Error("listen tcp " + shown + ": " + reason, code));
  };
  auto place = Resolve(context, shown);
  if (!place) return fail(place.error());
  tcp::endpoint endpoint = place->Endpoint;
  bool dualStack = place->DualStack;

  auto made = NewAcceptor(context);
  if (!made) return fail(Reason("socket", made.error()), made.error());
  tcp::acceptor acceptor = std::move(*made);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // Any failure to open the IPv6 socket leads here. If its cause was something else, such as a
  // lack of descriptors, the IPv4 attempt meets it too and that error is reported.
  if (ec && dualStack) {
    // No IPv6 on this host: every interface means every IPv4 interface.
    endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
    // Keeps the IPv6 option below from being set on what is now an IPv4 socket.
    dualStack = false;
    ec.clear();
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return fail(Reason("socket", ec), ec);
  // Open, the socket is in the reactor's set: one that fails is closed the way that leaves no
  // late event of it to the next object the reactor registers.
  auto failAndClose = [&](const char* step) {
    const std::string reason = Reason(step, ec);
    const boost::system::error_code code = ec;
    reactor::Close(acceptor);
    return fail(reason, code);
  };
  // This option and the ones after it must be set before bind, which is when the system applies
  // them to the address.
  if (dualStack) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  // The system lets two sockets bind overlapping addresses this way only if both carry the option,
  // so the one already listening is marked as well.
  if (sharing == PortSharing::WithInUse) {
    const int on = 1;
    ::setsockopt(inUse, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    ::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  }
  acceptor.bind(endpoint, ec);
  if (ec) return failAndClose("bind");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failAndClose("listen");
  return acceptor;
}

// A later bind to the port needs the option on both sockets, so clearing it on this one is enough
// to refuse it.
void StopSharing(int fd) {
  const int off = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &off, sizeof off);
}

// Shutdown acts on the socket itself, whereas close would merely drop this process's reference and
// leave other copies listening.
void StopListening(int fd) { ::shutdown(fd, SHUT_RDWR); }

namespace {

// Whether this host can open IPv6 sockets: OpenListener falls back to IPv4 alone without.
bool HasIpv6() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Starts from 1 and requires the call to succeed, so a failed query counts as IPv6 alone.
bool ListensOnBoth(int fd) {
  int v6only = 1;
  socklen_t size = sizeof v6only;
  return ::getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &size) == 0 && v6only == 0;
}

}  // namespace

std::expected<tcp::acceptor, std::string> AdoptListener(asio::io_context& context,
                                                        std::string_view address, int fd) {
  int type = 0;
  int listening = 0;
  socklen_t size = sizeof type;
  sockaddr_storage bound{};
  socklen_t boundSize = sizeof bound;
  // The size is both input and output, so it is set again for the second query. The address is
  // read last, once the descriptor is known to be a listening stream socket.
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM ||
      ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &(size = sizeof listening)) != 0 ||
      !listening || ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundSize) != 0 ||
      (bound.ss_family != AF_INET && bound.ss_family != AF_INET6)) {
    return std::unexpected("not a listening TCP socket");
  }
  tcp::endpoint endpoint;
  endpoint.resize(boundSize);
  std::memcpy(endpoint.data(), &bound, boundSize);
  // Worked out before the checks that follow, as their failures report it.
  const std::string where = JoinHostPort(endpoint);
  auto place = Resolve(context, Shown(address));
  if (!place) return std::unexpected(where);
  bool matches = endpoint == place->Endpoint;
  if (place->DualStack) {
    // Every interface: [::] taking IPv4 too, or 0.0.0.0 where the host has no IPv6.
    matches = endpoint.port() == place->Endpoint.port() && endpoint.address().is_unspecified() &&
              (endpoint.address().is_v6() ? ListensOnBoth(fd) : !HasIpv6());
  }
  if (!matches) return std::unexpected(where);
  auto made = NewAcceptor(context);
  if (!made) return std::unexpected(where);
  boost::system::error_code ec;
  // The acceptor owns the descriptor from here if this succeeds; on an error it stays with the
  // caller.
  made->assign(endpoint.protocol(), fd, ec);
  if (ec) return std::unexpected(where);
  return std::move(*made);
}

}  // namespace httpserver
